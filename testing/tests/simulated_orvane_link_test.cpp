// The simulated synthesizer reached through the engine's own MIDI and serial code, as the
// update procedures reach the real one.
#include <gtest/gtest.h>

#include "kestrin_core/midi_connection.h"
#include "kestrin_core/serial_connection.h"
#include "testing/fake_clock.h"
#include "testing/scoped_simulated_orvane.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using kestrin_core::LinkError;
using kestrin_core::LinkResult;
using kestrin_core::SerialConnection;
using kestrin_core::SysexCommand;
using kestrin_core::TimeLimit;

// The limit for each ordinary write and answer.
constexpr TimeLimit T{10, 0};
// Longer than the erases the fixture configures: 4 s per boot-loader page and 18 s for the UI
// peer.
constexpr TimeLimit ERASE_TIMEOUT{20, 0};

// The (i >> 8) term shifts each 256-byte block by one, so a block written at the wrong address
// does not match; with seed 1, byte 0 is 1 and byte 256 is 2.
Bytes image_of(std::size_t length, std::uint8_t seed) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = std::uint8_t(i * 31 + seed + (i >> 8));
    return out;
}

// The boot-loader exchange of a voice update, step by step over the engine's timed exchanges.
LinkResult<> write_voice(SerialConnection& serial, const Bytes& image) {
    // Each step returns its first failure unchanged, so the caller sees the error kind of the
    // exact step that failed.
    const Bytes sync{0x7F};
    if (auto r = kestrin_core::write_with_timeout(serial, sync, T); !r)
        return r;
    if (auto r = kestrin_core::wait_for_ack(serial, T); !r)
        return r;
    if (auto r = kestrin_core::send_bootloader_command(serial, 0x44, T); !r)
        return r;
    // Pages of 131,072 bytes, rounded up: 42,252 bytes need 1 page and 511,581 bytes need 4.
    const std::uint16_t pages = std::uint16_t((image.size() + 131'071) / 131'072);
    // The count goes as pages minus one, big-endian, and the check byte XORs it with every page
    // number; for one page all three values are zero.
    Bytes count{std::uint8_t((pages - 1) >> 8), std::uint8_t(pages - 1)};
    std::uint8_t checksum = count[0] ^ count[1];
    if (auto r = kestrin_core::write_with_timeout(serial, count, T); !r)
        return r;
    for (std::uint16_t page = 0; page < pages; ++page) {
        Bytes number{std::uint8_t(page >> 8), std::uint8_t(page)};
        checksum ^= number[0] ^ number[1];
        if (auto r = kestrin_core::write_with_timeout(serial, number, T); !r)
            return r;
    }
    if (auto r = kestrin_core::write_with_timeout(serial, Bytes{checksum}, T); !r)
        return r;
    // The erase answer comes only after the erase itself, so it gets the longer limit; four pages
    // at 4 s take 16 s.
    if (auto r = kestrin_core::wait_for_ack(serial, ERASE_TIMEOUT); !r)
        return r;
    for (std::size_t at = 0; at < image.size(); at += 256) {
        if (auto r = kestrin_core::send_bootloader_command(serial, 0x31, T); !r)
            return r;
        // Same framing as in the update: a big-endian address plus XOR byte, then the length minus
        // one, the data and their XOR.
        std::uint32_t address = 0x08000000 + static_cast<std::uint32_t>(at);
        Bytes frame{std::uint8_t(address >> 24), std::uint8_t(address >> 16),
                    std::uint8_t(address >> 8), std::uint8_t(address)};
        frame.push_back(frame[0] ^ frame[1] ^ frame[2] ^ frame[3]);
        if (auto r = kestrin_core::write_with_timeout(serial, frame, T); !r)
            return r;
        if (auto r = kestrin_core::wait_for_ack(serial, T); !r)
            return r;
        std::size_t n = std::min<std::size_t>(256, image.size() - at);
        Bytes data{std::uint8_t(n - 1)};
        data.insert(data.end(), image.begin() + static_cast<long>(at),
                    image.begin() + static_cast<long>(at + n));
        std::uint8_t sum = 0;
        for (std::uint8_t byte : data)
            sum ^= byte;
        data.push_back(sum);
        if (auto r = kestrin_core::write_with_timeout(serial, data, T); !r)
            return r;
        if (auto r = kestrin_core::wait_for_ack(serial, T); !r)
            return r;
    }
    return {};
}

// The UI board's chunk exchange over the engine's timed exchanges.
LinkResult<> write_ui(SerialConnection& serial, const Bytes& image) {
    // The UI peer announces itself before it takes the length.
    if (auto r = kestrin_core::wait_for_ready(serial, T); !r)
        return r;
    auto n = static_cast<std::uint32_t>(image.size());
    // The length goes little-endian, unlike the boot loader's big-endian fields.
    Bytes length{std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16),
                 std::uint8_t(n >> 24)};
    if (auto r = kestrin_core::write_with_timeout(serial, length, T); !r)
        return r;
    // The peer erases before it answers, 18 s in the fixture, hence the erase limit.
    if (auto r = kestrin_core::wait_for_ready(serial, ERASE_TIMEOUT); !r)
        return r;
    // 909,588 bytes make 3,553 full chunks and a last chunk of 20 bytes, each acknowledged with
    // ready.
    for (std::size_t at = 0; at < image.size(); at += 256) {
        std::size_t size = std::min<std::size_t>(256, image.size() - at);
        if (auto r = kestrin_core::write_with_timeout(
                serial, std::span<const std::uint8_t>(image).subspan(at, size), T);
            !r)
            return r;
        if (auto r = kestrin_core::wait_for_ready(serial, T); !r)
            return r;
    }
    return {};
}

// Members are built in declaration order, so the fake clock exists before the simulated
// synthesizer and its timed answers.
class LinkTest : public ::testing::Test {
protected:
    void send(SysexCommand command) {
        ASSERT_TRUE(kestrin_core::send_sysex_command(*midi, command).has_value());
    }
    // Opens MIDI and then the serial port; both stay open for the rest of the test.
    void connect() {
        auto opened = kestrin_core::open_midi_connection([](std::uint64_t, auto) {});
        ASSERT_TRUE(opened.has_value());
        midi.emplace(std::move(*opened));
        auto port = kestrin_core::open_serial_connection();
        ASSERT_TRUE(port.has_value());
        serial.emplace(std::move(*port));
    }

    ScopedFakeClock clock;
    // Sizes chosen so the update fits one erase page while the voice image needs four.
    const Bytes update_image = image_of(42'252, 1);
    const Bytes ui_image = image_of(909'588, 2);
    const Bytes voice_image = image_of(511'581, 3);
    ScopedSimulatedOrvane synth{OrvaneConfig{
        .voice_update_image = update_image,
        .boot_loader = {.erase_time_per_page = 4s},
        .ui_peer = {.startup_text = "UI update\r\n", .erase_time = 18s},
    }};
    std::optional<kestrin_core::MidiConnection> midi;
    std::optional<SerialConnection> serial;
};

// Follows the real order: the update image through the boot loader, the UI image through the peer
// it brings up, the voice image over it, then the USB MIDI restore.
TEST_F(LinkTest, AWholeUpdateOverTheEngineLinksLandsEveryImage) {
    connect();
    send(SysexCommand::StartBootloader);
    kestrin_core::clear(*serial);
    ASSERT_EQ(write_voice(*serial, update_image), LinkResult<>{});
    send(SysexCommand::StartVoice);
    ASSERT_EQ(write_ui(*serial, ui_image), LinkResult<>{});
    send(SysexCommand::StartBootloader);
    kestrin_core::clear(*serial);
    ASSERT_EQ(write_voice(*serial, voice_image), LinkResult<>{});
    send(SysexCommand::StartVoice);
    send(SysexCommand::RestoreUsbMidi);

    ASSERT_EQ(synth->ui_peer_sessions().size(), 1u);
    EXPECT_TRUE(synth->ui_peer_sessions()[0]->accepted(ui_image));
    EXPECT_EQ(synth->voice_flash().image(voice_image.size()), voice_image);
    EXPECT_EQ(synth->restore_usb_midi_count(), 1u);
    // Over all three stages the serial port was opened exactly once, with the engine's standard
    // settings.
    EXPECT_EQ(synth.serial_backend().opens(),
              std::vector<kestrin_core::SerialSettings>{kestrin_core::SERIAL_PORT_SETTINGS});
}

// Each fault is set on one answer of one step, counted from zero: Address 3 hits the fourth
// address answer and Data 5 the sixth data answer.
TEST_F(LinkTest, BootLoaderFaultsSurfaceAsTheEnginesErrors) {
    struct Case {
        const char* name;
        BootStep step;
        unsigned occurrence;
        Fault fault;
        LinkError::Kind expected;
    };
    const std::vector<Case> cases = {
        {"NACK after a block's address", BootStep::Address, 3, Fault::nack(),
         LinkError::Kind::ConnectionError},
        {"no answer to the sync", BootStep::Sync, 0, Fault::silence(), LinkError::Kind::Timeout},
        {"the link drops during the erase", BootStep::Erase, 0, Fault::disconnect(),
         LinkError::Kind::IoError},
        {"noise instead of a data answer", BootStep::Data, 5, Fault::garbage({0x00, 0x42}),
         LinkError::Kind::Timeout},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults stay in place for later sessions, so each case clears the previous case's fault
        // before setting its own.
        synth->boot_loader_faults().clear();
        synth->boot_loader_faults().at(c.step, c.occurrence, c.fault);
        // Every case starts a new boot-loader session and clears the port of leftovers from the
        // last one.
        send(SysexCommand::StartBootloader);
        kestrin_core::clear(*serial);
        LinkResult<> result = write_voice(*serial, update_image);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.expected);
    }
}

} // namespace
} // namespace testing_support
