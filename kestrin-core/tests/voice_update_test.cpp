/*
 * Tests update_voice, which flashes the voice processor through its boot loader against a
 * simulated synthesizer, by checking the exact serial writes, the flash it leaves, the log lines
 * and the progress reports. Each update sends a sync, then an erase with its page list and
 * checksum, then six writes for every 256-byte block. BoardUpdate supplies the synthesizer, the
 * MIDI and serial connections, the recorder and the history helpers; connect() must come before
 * update_voice, and forget_history() clears what earlier updates recorded. FailingWriteBackend
 * sits between the synthesizer's serial back end and the updater so that one chosen write fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "board_update_fixture.h"
#include "kestrin_core/firmware_update.h"
#include "support/fatal.h"
#include "testing/forwarding_serial.h"
#include "testing/scoped_serial_backend.h"

namespace board_update_test {
namespace {

using namespace std::chrono_literals;
using kestrin_core::LinkError;
using kestrin_core::TimeLimit;
using kestrin_core::update_voice;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::BootOperation;
using testing_support::BootStep;
using testing_support::Fault;
using testing_support::SynthCommand;

// The deadline every test hands to update_voice; the silent-sync test expects a failure to take 11
// to 12 seconds of the fake clock with it.
constexpr TimeLimit T{10, 0};

// Builds a log record the way update_lines() returns it, so whole sequences of lines can be
// compared with ElementsAre.
std::string line(std::string_view level, std::string_view message) {
    return fmt::format("{} [kestrin_core::firmware_update] {}", level, message);
}

class VoiceUpdate : public BoardUpdate {
protected:
    // Forwards the synthesizer configuration to BoardUpdate; SlowErase passes a slower boot loader
    // this way.
    VoiceUpdate(testing_support::OrvaneConfig config = {}) : BoardUpdate(std::move(config)) {}

    // The boot-loader session the synthesizer recorded last; at least one session must exist, so
    // call it only after an update reached the boot loader.
    const testing_support::Stm32BootLoader& boot_loader() {
        return *synth->boot_loader_sessions().back();
    }
};

// XORs each byte into start and returns it, so an empty input gives start back; the data checksums
// fold in the "n - 1" byte by passing it as start.
std::uint8_t xor_of(const Bytes& bytes, std::uint8_t start = 0) {
    for (std::uint8_t byte : bytes)
        start ^= byte;
    return start;
}

TEST_F(VoiceUpdate, EachFieldOfTheExchangeGoesOutAsAWriteOfItsOwn) {
    // Two pages, so the page list takes two writes; 513 blocks, the last one a single byte.
    const Bytes image = image_of(131'073, 5);
    // The first 256 bytes of the image, sent as block 0.
    const Bytes first_block(image.begin(), image.begin() + 256);
    // 131,073 = 512 × 256 + 1, so the last block is the image's final byte alone.
    const Bytes last_block{image.back()};
    struct Row {
        std::string field;
        Bytes bytes;
    };
    // The writes expected before and in the first block; block 0's data checksum starts from 0xFF,
    // its "byte count - 1".
    const std::vector<Row> head{
        {"sync", {0x7F}},
        {"erase command", {0x44, 0xBB}},
        {"number of pages - 1", {0x00, 0x01}},
        {"page 0", {0x00, 0x00}},
        {"page 1", {0x00, 0x01}},
        {"erase checksum", {0x00}},
        {"block 0: write command", {0x31, 0xCE}},
        {"block 0: address", {0x08, 0x00, 0x00, 0x00}},
        {"block 0: address checksum", {0x08}},
        {"block 0: byte count - 1", {0xFF}},
        {"block 0: data", first_block},
        {"block 0: data checksum", {xor_of(first_block, 0xFF)}},
    };
    // The last block's six writes: its address is 0x08020000 = 512 × 256 past block 0's, and 0x08
    // ^ 0x02 = 0x0A is its address checksum.
    const std::vector<Row> tail{
        {"block 512: write command", {0x31, 0xCE}},
        {"block 512: address", {0x08, 0x02, 0x00, 0x00}},
        {"block 512: address checksum", {0x0A}},
        {"block 512: byte count - 1", {0x00}},
        {"block 512: data", last_block},
        {"block 512: data checksum", {xor_of(last_block)}},
    };
    connect();

    ASSERT_TRUE(update_voice(image, *midi, *serial, progress, T).has_value());

    const auto sent = writes();
    // The head's six rows before the blocks, then six rows for every block.
    ASSERT_EQ(sent.size(), 6 + 6 * 513u);
    // Each mismatch is reported with the row's field name.
    for (std::size_t i = 0; i < head.size(); ++i)
        EXPECT_EQ(sent[i], head[i].bytes) << head[i].field;
    // Compares the last six writes, counted back from the end, with the tail rows.
    for (std::size_t i = 0; i < tail.size(); ++i)
        EXPECT_EQ(sent[sent.size() - tail.size() + i], tail[i].bytes) << tail[i].field;
    // Reads back only as many bytes of the simulated flash as the image has.
    EXPECT_EQ(synth->voice_flash().image(image.size()), image);
}

TEST_F(VoiceUpdate, TheImageLandsInFlashWithTheBlocksPagesAndFramesItsLengthGives) {
    struct Case {
        std::size_t length;
        // Three writes for one page, six for four: the page count less one, one write per page,
        // then the checksum.
        std::vector<Bytes> erase_writes; // after 44 BB: P - 1, each page, the checksum
        std::size_t blocks;
        // The last block's writes: address, address checksum, n - 1.
        Bytes last_address;
        std::uint8_t last_address_checksum;
        std::uint8_t last_count_less_one;
    };
    // Block counts round up: 42,252 bytes are 165 full blocks plus 12 bytes, so 166 blocks and a
    // last "n - 1" of 0x0B. 131,072 bytes fill one page and 131,073 need two, so the page list
    // grows at that boundary.
    const Case cases[] = {
        {42'252, {{0x00, 0x00}, {0x00, 0x00}, {0x00}}, 166, {0x08, 0x00, 0xA5, 0x00}, 0xAD, 0x0B},
        {511'581,
         {{0x00, 0x03}, {0x00, 0x00}, {0x00, 0x01}, {0x00, 0x02}, {0x00, 0x03}, {0x03}},
         1'999,
         {0x08, 0x07, 0xCE, 0x00},
         0xC1,
         0x5C},
        {131'072, {{0x00, 0x00}, {0x00, 0x00}, {0x00}}, 512, {0x08, 0x01, 0xFF, 0x00}, 0xF6, 0xFF},
        {131'073,
         {{0x00, 0x01}, {0x00, 0x00}, {0x00, 0x01}, {0x00}},
         513,
         {0x08, 0x02, 0x00, 0x00},
         0x0A,
         0x00},
        // The shortest image taken: a full block and one byte.
        {257, {{0x00, 0x00}, {0x00, 0x00}, {0x00}}, 2, {0x08, 0x00, 0x01, 0x00}, 0x09, 0x00},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Seeds the image with the length's low byte so each case writes different data.
        const Bytes image = image_of(c.length, static_cast<std::uint8_t>(c.length));
        // Clears the previous case's writes, commands, lines and reports so that each case is
        // checked on its own history.
        forget_history();

        ASSERT_TRUE(update_voice(image, *midi, *serial, progress, T).has_value());

        EXPECT_EQ(synth->voice_flash().image(image.size()), image);
        EXPECT_THAT(commands(),
                    ElementsAre(SynthCommand::StartBootloader, SynthCommand::StartVoice));

        const auto sent = writes();
        // Guards the slice of erase writes below before the exact count is known.
        ASSERT_GE(sent.size(), 2 + c.erase_writes.size());
        EXPECT_EQ(sent[0], Bytes{0x7F});
        EXPECT_EQ(sent[1], (Bytes{0x44, 0xBB}));
        EXPECT_EQ(std::vector<Bytes>(sent.begin() + 2,
                                     sent.begin() + 2 + static_cast<long>(c.erase_writes.size())),
                  c.erase_writes);
        // Each block: 31 CE, address, checksum, n - 1, data, checksum.
        ASSERT_EQ(sent.size(), 2 + c.erase_writes.size() + 6 * c.blocks);
        // The final block's six writes.
        const auto last = sent.end() - 6;
        // The final block's byte count; for 42,252 it is 42,252 − 256 × 165 = 12.
        const std::size_t last_size = c.length - 256 * (c.blocks - 1);
        EXPECT_EQ(last[0], (Bytes{0x31, 0xCE}));
        EXPECT_EQ(last[1], c.last_address);
        EXPECT_EQ(last[2], Bytes{c.last_address_checksum});
        EXPECT_EQ(last[3], Bytes{c.last_count_less_one});
        EXPECT_EQ(last[4], Bytes(image.end() - static_cast<long>(last_size), image.end()));
        // The data checksum starts from the "n - 1" byte, as xor_of(first_block, 0xFF) does for a
        // full block.
        EXPECT_EQ(last[5], Bytes{xor_of(last[4], c.last_count_less_one)});

        const auto& operations = boot_loader().operations();
        // Two operations before the blocks, the second of them the erase, then one for each block;
        // each must have been acknowledged.
        ASSERT_EQ(operations.size(), 2 + c.blocks);
        EXPECT_EQ(operations[1].kind, BootOperation::Kind::Erase);
        for (const auto& operation : operations)
            EXPECT_TRUE(operation.acknowledged) << operation.refusal;

        // Removes the "pages - 1" and checksum writes from the erase writes; 6 − 2 = 4 pages for
        // 511,581 bytes.
        const std::size_t pages = c.erase_writes.size() - 2;
        EXPECT_THAT(
            update_lines(),
            ElementsAre(line("INFO", "Connecting to voice"), line("DEBUG", "Starting bootloader"),
                        line("DEBUG", "Connecting to bootloader"),
                        line("INFO", fmt::format("Erasing voice: {} pages", pages)),
                        line("DEBUG", "Sending checksum"), line("DEBUG", "Waiting for voice"),
                        line("INFO", "Programming voice"), line("DEBUG", "Starting voice")));

        const auto reports = progress.reports();
        // Only the first six reports are fixed; the fraction reports that follow are checked
        // through fractions().
        ASSERT_GE(reports.size(), 6u);
        EXPECT_EQ(
            std::vector<std::string>(reports.begin(), reports.begin() + 6),
            (std::vector<std::string>{"status Connecting...", "progress 0", "busy on",
                                      "status Erasing...", "status Programming...", "busy off"}));
        auto fractions = progress.fractions();
        // Removes the initial 0 so that the rest matches one fraction per block.
        fractions.erase(fractions.begin()); // the 0 of the start
        EXPECT_EQ(fractions, fractions_for(c.blocks));
    }
}

TEST_F(VoiceUpdate, ANackAfterABlocksAddressEndsTheUpdateBeforeItsDataAndStartVoice) {
    connect();
    // A NACK for the address step with index 3, which the expected writes show to be the fourth
    // block.
    synth->boot_loader_faults().at(BootStep::Address, 3, Fault::nack());
    const auto result = update_voice(image_of(42'252, 7), *midi, *serial, progress, T);

    ASSERT_FALSE(result.has_value());
    // A refused step is a connection error, unlike the I/O errors of failed writes.
    EXPECT_EQ(result.error().kind(), LinkError::Kind::ConnectionError);
    const auto sent = writes();
    // Sync, 44 BB, the 3 erase writes, 3 whole blocks, then the fourth's command, address and
    // address checksum.
    ASSERT_EQ(sent.size(), 5 + 3 * 6 + 3u);
    // The fourth block's address, 3 × 256 = 0x300 past the flash base.
    EXPECT_EQ(sent[sent.size() - 2], (Bytes{0x08, 0x00, 0x03, 0x00}));
    // No data or data checksum follows the refused address.
    EXPECT_EQ(sent.back(), Bytes{0x0B}) << "the address checksum is the last write";
    // StartVoice is never sent after the failure.
    EXPECT_THAT(commands(), ElementsAre(SynthCommand::StartBootloader));
    // The initial 0 plus one fraction for each of the three blocks that completed.
    EXPECT_EQ(progress.fractions().size(), 1u + 3);
    EXPECT_EQ(update_lines().back(), line("INFO", "Programming voice"));
}

// The simulated synthesizer's serial back end, whose ports fail one write call, counted from 0
// over the port's life, with an I/O error; that write reaches the device not at all.
class FailingWriteBackend final : public testing_support::ForwardingSerialBackend {
public:
    // failing_write is the index, counted from 0, of the write that each wrapped port fails.
    FailingWriteBackend(kestrin_core::SerialBackend& inner, std::size_t failing_write)
        : ForwardingSerialBackend(inner), failing_write_(failing_write) {}

protected:
    // Called for every port the inner back end opens, so each port has its own write counter.
    std::unique_ptr<kestrin_core::SerialPort>
    wrap(std::unique_ptr<kestrin_core::SerialPort> port) override {
        return std::make_unique<Port>(std::move(port), failing_write_);
    }

private:
    class Port final : public testing_support::ForwardingSerialPort {
    public:
        Port(std::unique_ptr<kestrin_core::SerialPort> inner, std::size_t failing_write)
            : ForwardingSerialPort(std::move(inner)), failing_write_(failing_write) {}
        // Counts every call, the failing one included, so only that one index fails and any later
        // write goes through. The failed write is not forwarded, so the device never sees it.
        kestrin_core::SerialResult<std::size_t>
        write(std::span<const std::uint8_t> bytes) override {
            if (writes_++ == failing_write_)
                return std::unexpected(support::OsError::from_errno(EIO));
            return ForwardingSerialPort::write(bytes);
        }

    private:
        std::size_t failing_write_;
        std::size_t writes_ = 0;
    };

    std::size_t failing_write_;
};

TEST_F(VoiceUpdate, AFailedWriteEndsTheUpdateThereWithNothingLoggedOrWrittenAfterIt) {
    // A one-page image: sync, erase command, P - 1, page 0, checksum, then the first block.
    struct Case {
        std::string field;
        std::size_t failing_write;
        std::string last_line;
    };
    const Case cases[] = {
        {"number of pages - 1", 2, "Erasing voice: 1 pages"},
        {"page 0", 3, "Erasing voice: 1 pages"},
        {"erase checksum", 4, "Sending checksum"},
        {"block 0: address", 6, "Programming voice"},
        {"block 0: data", 9, "Programming voice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // Installed before connect() so that the port connect opens is wrapped.
        FailingWriteBackend failing(synth.serial_backend(), c.failing_write);
        testing_support::ScopedSerialBackend installed(failing);
        connect();

        const auto result = update_voice(image_of(42'252, 3), *midi, *serial, progress, T);

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), LinkError::Kind::IoError);
        // writes() records only what reached the device, so it holds exactly the writes before the
        // failing index.
        EXPECT_EQ(writes().size(), c.failing_write) << "a write after the failed one";
        const auto lines = update_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.back(), ::testing::EndsWith(c.last_line));
        // A failure before the checksum write must stop the update before the checksum step is
        // logged.
        if (c.failing_write < 4) {
            EXPECT_THAT(lines, Not(Contains(line("DEBUG", "Sending checksum"))));
        }
        EXPECT_THAT(commands(), ElementsAre(SynthCommand::StartBootloader));
        // Drops the wrapped port before this case's backend is uninstalled; the next connect()
        // opens a fresh port whose counter starts at 0.
        serial.reset();
    }
}

TEST_F(VoiceUpdate, ABootLoaderThatNeverAnswersTheSyncTimesOutBeforeAnyErase) {
    connect();
    // The boot loader stays silent after every sync, so the update can get no further than the
    // sync.
    synth->boot_loader_faults().always(BootStep::Sync, Fault::silence());
    const auto start = clock->elapsed();
    const auto result = update_voice(image_of(42'252, 7), *midi, *serial, progress, T);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LinkError::Kind::Timeout);
    // The drain of the port (one port timeout), then the sync's wait of T plus at most one
    // port timeout.
    const auto took = clock->elapsed() - start;
    EXPECT_GE(took, 11s);
    EXPECT_LE(took, 12s);
    // The sync byte is not resent during the wait.
    EXPECT_THAT(writes(), ElementsAre(Bytes{0x7F}));
    EXPECT_THAT(update_lines(), ElementsAre(line("INFO", "Connecting to voice"),
                                            line("DEBUG", "Starting bootloader"),
                                            line("DEBUG", "Connecting to bootloader")));
    EXPECT_THAT(commands(), ElementsAre(SynthCommand::StartBootloader));
}

class SlowErase : public VoiceUpdate {
protected:
    // A boot loader that takes 19 s for each page erased, longer than T.
    SlowErase()
        : VoiceUpdate(testing_support::OrvaneConfig{.boot_loader = {.erase_time_per_page = 19s}}) {}
};

// A 42,252-byte image erases one page, so the answer comes after 19 s while T is 10; update_voice
// must not stop the erase's wait at T.
TEST_F(SlowErase, AnEraseAnsweredAfter19SecondsSucceedsWithADeadlineOf10) {
    connect();
    const Bytes image = image_of(42'252, 9);
    ASSERT_TRUE(update_voice(image, *midi, *serial, progress, T).has_value());
    EXPECT_EQ(synth->voice_flash().image(image.size()), image);
}

TEST_F(VoiceUpdate, ImagesOfOneBlockOrLessAreRefusedWithoutTouchingTheDevice) {
    connect();
    // Every length up to and including one full block is refused; 257 is the shortest case that
    // succeeds above.
    for (std::size_t length : {0u, 1u, 255u, 256u}) {
        SCOPED_TRACE(length);
        const auto result = update_voice(image_of(length, 1), *midi, *serial, progress, T);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), LinkError::Kind::IoError);
        // The refusal is an I/O error that carries an "InvalidInput" OS error, not a link failure.
        EXPECT_EQ(result.error().os_error()->kind(), "InvalidInput");
        EXPECT_THAT(result.error().os_error()->message, HasSubstr("too short"));
    }
    // Nothing was written, commanded, reported or logged for any of the refused lengths.
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(progress.reports().empty());
    EXPECT_TRUE(update_lines().empty());
}

TEST_F(VoiceUpdate, AStartBootloaderThatCannotBeSentEndsTheThread) {
    connect();
    // Every MIDI send fails with a driver error.
    synth.midi().fail_sends(
        kestrin_core::MidiError{kestrin_core::MidiError::Kind::DriverError, "gone"});
    // A StartBootloader that cannot be sent surfaces as support::FatalError thrown from
    // update_voice, not as a returned error. Its message names the command and the driver's
    // message.
    try {
        (void)update_voice(image_of(42'252, 1), *midi, *serial, progress, T);
        FAIL() << "no fatal error";
    } catch (const support::FatalError& error) {
        EXPECT_THAT(error.message(), HasSubstr("StartBootloader"));
        EXPECT_THAT(error.message(), HasSubstr("gone"));
    }
    EXPECT_TRUE(writes().empty());
}

} // namespace
} // namespace board_update_test
