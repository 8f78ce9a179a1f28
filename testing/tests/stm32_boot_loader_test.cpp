/*
 * Drives the simulated STM32 boot loader over a FlashModel one exchange at a time, on a fake
 * clock. Helpers build the framed bytes a host sends, and the fixture's send hands them to the
 * loader, moves the clock a minute ahead and takes every answer that is then due. A table of
 * malformed exchanges is replayed through AfterFault, which syncs a loader over flash with only
 * page 0 erased; three tests check the NACK with its recorded reason, the untouched flash, and
 * that commands work again. Other tests cover full updates, program-once bytes, global and legacy
 * erases, reads, Go, erase timing and injected faults.
 */
#include "testing/stm32_boot_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>

#include "testing/fake_clock.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using boot_loader::ACK;
using boot_loader::NACK;

// XOR of all the bytes, the check byte every frame ends with; empty input gives 0.
std::uint8_t xor_of(const Bytes& bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), std::uint8_t{0},
                           [](std::uint8_t a, std::uint8_t b) { return std::uint8_t(a ^ b); });
}

// A big-endian address plus its XOR: 0x08000100 gives 08 00 01 00 09.
Bytes address_frame(std::uint32_t address) {
    Bytes frame{std::uint8_t(address >> 24), std::uint8_t(address >> 16),
                std::uint8_t(address >> 8), std::uint8_t(address)};
    frame.push_back(xor_of(frame));
    return frame;
}

// The length byte is the size minus one, so 256 bytes send 0xFF; the data must hold 1 to 256 bytes
// to fit that byte.
Bytes data_frame(const Bytes& data) {
    Bytes frame{std::uint8_t(data.size() - 1)};
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(xor_of(frame));
    return frame;
}

// The page count minus one and each page as big-endian pairs, then the XOR: pages {0, 1} give 00
// 01 00 00 00 01 00.
Bytes extended_erase_frame(std::vector<std::uint16_t> pages) {
    Bytes frame{std::uint8_t((pages.size() - 1) >> 8), std::uint8_t(pages.size() - 1)};
    for (std::uint16_t page : pages) {
        frame.push_back(std::uint8_t(page >> 8));
        frame.push_back(std::uint8_t(page));
    }
    frame.push_back(xor_of(frame));
    return frame;
}

// The same seed always gives the same bytes, so a block can be resent exactly.
Bytes pattern(std::size_t length, unsigned seed = 1) {
    std::mt19937 random(seed);
    Bytes out(length);
    for (std::uint8_t& byte : out)
        byte = std::uint8_t(random());
    return out;
}

class BootLoaderTest : public ::testing::Test {
protected:
    // Sends `bytes` and returns everything the boot loader answers within a minute.
    Bytes send(const Bytes& bytes) {
        loader.receive(bytes);
        clock->advance(60s);
        return loader.output().take_due(support::clock().now());
    }
    // The command code followed by its complement, for example 0x31 then 0xCE.
    Bytes command(std::uint8_t code) { return send({code, std::uint8_t(code ^ 0xFF)}); }
    void sync() { ASSERT_EQ(send({0x7F}), Bytes{ACK}); }
    void erase_pages(std::vector<std::uint16_t> pages) {
        ASSERT_EQ(command(0x44), Bytes{ACK});
        ASSERT_EQ(send(extended_erase_frame(std::move(pages))), Bytes{ACK});
    }
    // Writes `data` with Write Memory and returns the three answers.
    Bytes write(std::uint32_t address, const Bytes& data) {
        Bytes answers = command(0x31);
        // Stops at the first answer that is not a lone ACK, so the number of answers shows which
        // frame was refused.
        if (answers != Bytes{ACK})
            return answers;
        Bytes more = send(address_frame(address));
        answers.insert(answers.end(), more.begin(), more.end());
        if (more != Bytes{ACK})
            return answers;
        more = send(data_frame(data));
        answers.insert(answers.end(), more.begin(), more.end());
        return answers;
    }

    // Declared before the loader, which is built over it.
    ScopedFakeClock clock;
    FlashModel flash;
    Stm32BootLoader loader{flash};
};

TEST_F(BootLoaderTest, AnswersNothingBeforeTheSyncByteAndAckAfterIt) {
    // Bytes sent before the sync get no answer, even a well-formed command.
    EXPECT_EQ(send({0x00, 0xFF, 0x31, 0xCE}), Bytes{});
    EXPECT_FALSE(loader.synchronised());
    EXPECT_EQ(send({0x7F}), Bytes{ACK});
    EXPECT_TRUE(loader.synchronised());
}

TEST_F(BootLoaderTest, InformationCommandsAnswerTheirDocumentedFrames) {
    sync();
    // Each information answer is framed by an ACK before and after.
    EXPECT_EQ(command(0x00),
              (Bytes{ACK, 0x07, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44, ACK}));
    EXPECT_EQ(command(0x01), (Bytes{ACK, 0x31, 0x00, 0x00, ACK}));
    EXPECT_EQ(command(0x02), (Bytes{ACK, 0x01, 0x04, 0x50, ACK}));
}

TEST_F(BootLoaderTest, AnUpdateLikeTheVoiceImageEndsUpInFlashAndInTheRecord) {
    const Bytes image = pattern(42'252);
    sync();
    // One erased page is enough for 42,252 bytes.
    erase_pages({0});
    for (std::size_t offset = 0; offset < image.size(); offset += 256) {
        Bytes block(image.begin() + static_cast<long>(offset),
                    image.begin() + static_cast<long>(std::min(offset + 256, image.size())));
        ASSERT_EQ(write(FlashModel::BASE + static_cast<std::uint32_t>(offset), block),
                  (Bytes{ACK, ACK, ACK}))
            << "block at " << offset;
    }
    EXPECT_EQ(flash.image(image.size()), image);
    EXPECT_EQ(flash.page_state(0), FlashModel::PageState::Programmed);
    // Page 1 was never erased or written.
    EXPECT_EQ(flash.page_state(1), FlashModel::PageState::OldFirmware);

    const auto& ops = loader.operations();
    // Sync, erase and 166 writes: 165 full blocks, then a last one of 12 bytes at offset 0xA500.
    ASSERT_EQ(ops.size(), 2u + 166u);
    EXPECT_EQ(ops[0].kind, BootOperation::Kind::Sync);
    EXPECT_EQ(ops[1].kind, BootOperation::Kind::Erase);
    EXPECT_EQ(ops[1].pages, std::vector<std::uint16_t>{0});
    EXPECT_EQ(ops.back().kind, BootOperation::Kind::WriteMemory);
    EXPECT_EQ(ops.back().address, 0x0800A500u);
    EXPECT_EQ(ops.back().length, 12u);
    EXPECT_TRUE(ops.back().acknowledged);
}

// Each case: what the host sends after the sync, the answers it must get and the refusal the
// boot loader records.
struct RefusalCase {
    std::string name;
    // What is sent after the sync.
    Bytes exchange;
    // The answers expected after the sync's own ACK.
    Bytes answers;
    // The reason recorded on the last operation.
    std::string refusal;
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Each bad frame flips one bit of its check byte.
std::vector<RefusalCase> refusal_cases() {
    const Bytes block = pattern(256);
    Bytes bad_address = address_frame(FlashModel::BASE);
    bad_address.back() ^= 0x01;
    Bytes bad_data = data_frame(block);
    bad_data.back() ^= 0x80;
    Bytes bad_erase = extended_erase_frame({0, 1});
    bad_erase.back() ^= 0x01;

    // Flash runs from 0x08000000 to 0x08080000 in pages 0 to 3; 0x08020000 lies past page 0, which
    // is the only page AfterFault erases, and 256 bytes at 0x0807FF80 run 128 bytes past the end.
    // A read count of 0xFF needs the complement 0x00, so 0x01 is refused.
    return {
        {"a command whose complement is wrong", Bytes{0x31, 0xCF}, {NACK}, "bad complement"},
        {"a command the boot loader lacks", Bytes{0x63, 0x9C}, {NACK}, "unsupported command"},
        {"the plain Erase next to Extended Erase",
         Bytes{0x43, 0xBC},
         {NACK},
         "unsupported command"},
        {"an address with a wrong checksum",
         cat({{0x31, 0xCE}, bad_address}),
         {ACK, NACK},
         "bad address checksum"},
        {"an address below flash",
         cat({{0x31, 0xCE}, address_frame(0x07FFFF00)}),
         {ACK, NACK},
         "address outside flash"},
        {"an address past flash",
         cat({{0x31, 0xCE}, address_frame(0x08080000)}),
         {ACK, NACK},
         "address outside flash"},
        {"data with a wrong checksum",
         cat({{0x31, 0xCE}, address_frame(FlashModel::BASE), bad_data}),
         {ACK, ACK, NACK},
         "bad data checksum"},
        {"a write into flash that was never erased",
         cat({{0x31, 0xCE}, address_frame(0x08020000), data_frame(block)}),
         {ACK, ACK, NACK},
         "write into flash that is not erased"},
        {"a write that runs past the end of flash",
         cat({{0x31, 0xCE}, address_frame(0x0807FF80), data_frame(block)}),
         {ACK, ACK, NACK},
         "write outside flash"},
        {"an erase list with a wrong checksum",
         cat({{0x44, 0xBB}, bad_erase}),
         {ACK, NACK},
         "bad checksum"},
        {"an erase of a page that does not exist",
         cat({{0x44, 0xBB}, extended_erase_frame({4})}),
         {ACK, NACK},
         "page outside flash"},
        {"a bank erase",
         Bytes{0x44, 0xBB, 0xFF, 0xFE, 0x01},
         {ACK, NACK},
         "special erase not offered"},
        {"a read count with a wrong complement",
         cat({{0x11, 0xEE}, address_frame(FlashModel::BASE), {0xFF, 0x01}}),
         {ACK, ACK, NACK},
         "bad count complement"},
    };
}

// A boot loader over flash whose first page is erased, after the sync and one faulty exchange.
struct AfterFault {
    // Page 0 is erased so that a valid write there would program it; the unerased-page case aims
    // past it, and the flash test can see page 0 stay Erased.
    AfterFault(const RefusalCase& fault, ScopedFakeClock& clock) {
        flash.erase_page(0);
        loader.receive(Bytes{0x7F});
        loader.receive(fault.exchange);
        clock->advance(60s);
        // Includes the sync's ACK, which the tests put in front of each case's answers.
        answers = loader.output().take_due(support::clock().now());
    }

    FlashModel flash;
    Stm32BootLoader loader{flash};
    Bytes answers;
};

TEST_F(BootLoaderTest, EveryProtocolFaultIsAnsweredWithNackAndRecordedWithItsReason) {
    for (const RefusalCase& c : refusal_cases()) {
        SCOPED_TRACE(c.name);
        AfterFault after(c, clock);
        EXPECT_EQ(after.answers, cat({{ACK}, c.answers}));
        ASSERT_FALSE(after.loader.operations().empty());
        EXPECT_FALSE(after.loader.operations().back().acknowledged);
        EXPECT_EQ(after.loader.operations().back().refusal, c.refusal);
    }
}

TEST_F(BootLoaderTest, AProtocolFaultLeavesTheFlashAsItWas) {
    for (const RefusalCase& c : refusal_cases()) {
        SCOPED_TRACE(c.name);
        AfterFault after(c, clock);
        EXPECT_EQ(after.flash.page_state(0), FlashModel::PageState::Erased);
    }
}

TEST_F(BootLoaderTest, AfterAProtocolFaultTheBootLoaderTakesCommandsAgain) {
    for (const RefusalCase& c : refusal_cases()) {
        SCOPED_TRACE(c.name);
        AfterFault after(c, clock);
        // Command 0x01 must get its full answer after the fault.
        after.loader.receive(Bytes{0x01, 0xFE});
        clock->advance(1s);
        EXPECT_EQ(after.loader.output().take_due(support::clock().now()),
                  (Bytes{ACK, 0x31, 0x00, 0x00, ACK}));
    }
}

TEST_F(BootLoaderTest, AByteCanBeProgrammedOnlyOnceAfterItsPageWasErased) {
    sync();
    erase_pages({0});
    // Programs 0x08000100 through 0x080001FF.
    EXPECT_EQ(write(FlashModel::BASE + 256, pattern(256)), (Bytes{ACK, ACK, ACK}));
    // Overlapping the block just written, as an address computed without the block size would.
    EXPECT_EQ(write(FlashModel::BASE + 257, pattern(4)), (Bytes{ACK, ACK, NACK}));
    erase_pages({0});
    // A fresh erase makes the same bytes writable again.
    EXPECT_EQ(write(FlashModel::BASE + 257, pattern(4)), (Bytes{ACK, ACK, ACK}));
}

TEST_F(BootLoaderTest, GlobalErasesBlankEveryPage) {
    sync();
    // A count of 0xFFFF with check byte 0x00 asks for every page.
    EXPECT_EQ(send({0x44, 0xBB, 0xFF, 0xFF, 0x00}), (Bytes{ACK, ACK}));
    for (unsigned page = 0; page < FlashModel::PAGE_COUNT; ++page)
        EXPECT_EQ(flash.page_state(page), FlashModel::PageState::Erased);
    EXPECT_EQ(loader.operations().back().kind, BootOperation::Kind::GlobalErase);

    FlashModel legacy_flash;
    Stm32BootLoader legacy(legacy_flash, BootLoaderConfig{.erase_command = 0x43});
    // The legacy form: sync, then 0x43 with 0xFF 0x00 erasing everything, then 0x43 with count
    // byte 1 for pages 2 and 3 and checksum 0x00; page 2 is erased twice and page 1 once.
    legacy.receive(Bytes{0x7F, 0x43, 0xBC, 0xFF, 0x00, 0x43, 0xBC, 0x01, 0x02, 0x03, 0x00});
    clock->advance(1s);
    EXPECT_EQ(legacy.output().take_due(support::clock().now()), (Bytes{ACK, ACK, ACK, ACK, ACK}));
    EXPECT_EQ(legacy_flash.erase_count(2), 2u);
    EXPECT_EQ(legacy_flash.erase_count(1), 1u);
}

TEST_F(BootLoaderTest, ReadMemoryAnswersAckThenTheBytes) {
    sync();
    erase_pages({0});
    const Bytes data = pattern(16);
    ASSERT_EQ(write(FlashModel::BASE + 0x100, data), (Bytes{ACK, ACK, ACK}));
    Bytes answers = command(0x11);
    // The address, then the count minus one (0x0F) with its complement 0xF0, for 16 bytes.
    for (const Bytes& part : {address_frame(FlashModel::BASE + 0x100), Bytes{0x0F, 0xF0}}) {
        Bytes more = send(part);
        answers.insert(answers.end(), more.begin(), more.end());
    }
    // ACKs for the command, the address and the count, then the bytes.
    Bytes expected{ACK, ACK, ACK};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(answers, expected);
}

TEST_F(BootLoaderTest, GoJumpsAndTheBootLoaderFallsSilent) {
    sync();
    EXPECT_EQ(command(0x21), Bytes{ACK});
    // Go takes the address and jumps.
    EXPECT_EQ(send(address_frame(FlashModel::BASE)), Bytes{ACK});
    EXPECT_EQ(loader.jumped_to(), FlashModel::BASE);
    // After the jump, nothing answers.
    EXPECT_EQ(command(0x01), Bytes{});
}

TEST_F(BootLoaderTest, TheEraseAnswerTakesTheConfiguredTimePerPage) {
    // A second loader over the fixture's flash, taking 4 s per page.
    Stm32BootLoader slow(flash, BootLoaderConfig{.erase_time_per_page = 4s});
    slow.receive(Bytes{0x7F, 0x44, 0xBB});
    slow.receive(extended_erase_frame({0, 1, 2, 3}));
    clock->advance(1s);
    // The sync and command answers come at once.
    EXPECT_EQ(slow.output().take_due(support::clock().now()), (Bytes{ACK, ACK}));
    // At 15 s the erase of four pages, 16 s in all, is still running.
    clock->advance(14s);
    EXPECT_EQ(slow.output().take_due(support::clock().now()), Bytes{});
    clock->advance(1s);
    EXPECT_EQ(slow.output().take_due(support::clock().now()), Bytes{ACK});
}

TEST_F(BootLoaderTest, InjectedFaultsHitTheNamedAnswer) {
    // Occurrences count each step's answers from zero: the first sync, the second data answer, the
    // third address answer and the sixth command answer.
    loader.faults().at(BootStep::Sync, 0, Fault::silence());
    loader.faults().at(BootStep::Data, 1, Fault::nack());
    loader.faults().at(BootStep::Address, 2, Fault::garbage({0x00, 0x42}));
    loader.faults().at(BootStep::Command, 5, Fault::slow(30s));

    // The first sync gets silence; the next one is acknowledged.
    EXPECT_EQ(send({0x7F}), Bytes{});
    sync();
    erase_pages({0}); // command answer 0
    EXPECT_EQ(write(FlashModel::BASE, pattern(256)), (Bytes{ACK, ACK, ACK}));
    // A NACKed write never reaches the flash, so the same block can be sent again.
    EXPECT_EQ(write(FlashModel::BASE + 256, pattern(256, 2)), (Bytes{ACK, ACK, NACK}));
    // Garbage instead of the address answer; the command itself goes on.
    EXPECT_EQ(command(0x31), Bytes{ACK});
    EXPECT_EQ(send(address_frame(FlashModel::BASE + 256)), (Bytes{0x00, 0x42}));
    EXPECT_EQ(send(data_frame(pattern(256, 2))), Bytes{ACK});
    loader.receive(Bytes{0x01, 0xFE}); // command answer 4
    loader.receive(Bytes{0x01, 0xFE}); // command answer 5, late
    // At 29 s only command answer 4 is due; answer 5 arrives with its 30 s delay.
    clock->advance(29s);
    EXPECT_EQ(loader.output().take_due(support::clock().now()),
              (Bytes{ACK, 0x31, 0x00, 0x00, ACK}));
    clock->advance(1s);
    EXPECT_EQ(loader.output().take_due(support::clock().now()),
              (Bytes{ACK, 0x31, 0x00, 0x00, ACK}));

    // The seventh command answer drops the link instead.
    loader.faults().at(BootStep::Command, 6, Fault::disconnect());
    EXPECT_EQ(command(0x31), Bytes{});
    EXPECT_TRUE(loader.disconnected());
}

} // namespace
} // namespace testing_support
