// The simulated synthesizer behind a real pseudo-terminal, reached through the engine's real
// serial back end, in real time.
#include <gtest/gtest.h>

#include <optional>

#include "kestrin_core/midi_connection.h"
#include "kestrin_core/serial_connection.h"
#include "testing/fake_midi.h"
#include "testing/pty_serial_backend.h"
#include "testing/scoped_serial_backend.h"

namespace testing_support {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kestrin_core::SysexCommand;
using kestrin_core::TimeLimit;

// The single limit given to every timed write and answer wait in this test, which runs in real
// time over the pseudo-terminal.
constexpr TimeLimit T{10, 0};

TEST(PtyOrvane, TheEnginesRealPortCodeUpdatesTheSimulatedVoiceProcessorAndUiPeer) {
    // 3000 bytes make twelve blocks: eleven of 256 bytes and a last one of 184 bytes, whose length
    // byte is therefore 0xB7.
    Bytes update_image(3000);
    for (std::size_t i = 0; i < update_image.size(); ++i)
        update_image[i] = std::uint8_t(i * 13 + 5);
    ScopedFakeMidi midi;
    SimulatedOrvane synth(
        OrvaneConfig{.voice_update_image = update_image, .ui_peer = {.startup_text = "hello\r\n"}});
    synth.attach(*midi);
    // Held in an optional so the link can be torn down before the simulated boards are inspected.
    std::optional<PtyPairLink> link(std::in_place, synth.serial());
    PtySerialBackend backend(synth, link->port_name(), kestrin_core::serial_backend());
    testing_support::ScopedSerialBackend installed(backend);

    // MIDI carries only the mode commands here; the callback ignores incoming messages.
    auto connection = kestrin_core::open_midi_connection([](std::uint64_t, auto) {});
    ASSERT_TRUE(connection.has_value());
    auto opened = kestrin_core::open_serial_connection();
    ASSERT_TRUE(opened.has_value()) << kestrin_core::format_link_error(opened.error());
    std::optional<kestrin_core::SerialConnection> serial(std::move(*opened));

    ASSERT_TRUE(kestrin_core::send_sysex_command(*connection, SysexCommand::StartBootloader));
    // Drops whatever is already waiting on the port, so the first answer read belongs to the sync.
    kestrin_core::clear(*serial);
    // Each exchange is one timed write followed by one acknowledgement wait; a failed assertion
    // returns only from the lambda, so the test goes on but is marked failed.
    auto exchange = [&](Bytes bytes) {
        ASSERT_TRUE(kestrin_core::write_with_timeout(*serial, bytes, T).has_value());
        auto ack = kestrin_core::wait_for_ack(*serial, T);
        ASSERT_TRUE(ack.has_value()) << kestrin_core::format_link_error(ack.error());
    };
    // The sync byte, then command 0x44 with its complement, then an erase list of one page: count
    // 0, page 0 and their XOR 0.
    exchange({0x7F});
    exchange({0x44, 0xBB});
    exchange({0x00, 0x00, 0x00, 0x00, 0x00});
    for (std::size_t at = 0; at < update_image.size(); at += 256) {
        exchange({0x31, 0xCE});
        // Block address from the flash start, sent big-endian with an XOR check byte; at offset
        // 256 the frame is 08 00 01 00 09.
        std::uint32_t address = 0x08000000 + static_cast<std::uint32_t>(at);
        Bytes frame{std::uint8_t(address >> 24), std::uint8_t(address >> 16),
                    std::uint8_t(address >> 8), std::uint8_t(address)};
        frame.push_back(frame[0] ^ frame[1] ^ frame[2] ^ frame[3]);
        exchange(frame);
        std::size_t n = std::min<std::size_t>(256, update_image.size() - at);
        Bytes data;
        data.reserve(n + 2);
        // The length byte is the count minus one, so a full block sends 0xFF; the check byte XORs
        // it with every data byte.
        data.push_back(std::uint8_t(n - 1));
        data.insert(data.end(), update_image.begin() + static_cast<long>(at),
                    update_image.begin() + static_cast<long>(at + n));
        std::uint8_t sum = 0;
        for (std::uint8_t byte : data)
            sum ^= byte;
        data.push_back(sum);
        exchange(data);
    }

    ASSERT_TRUE(kestrin_core::send_sysex_command(*connection, SysexCommand::StartVoice));
    // After StartVoice the UI peer speaks first, and this waits for its ready answer before the
    // length is sent.
    ASSERT_TRUE(kestrin_core::wait_for_ready(*serial, T).has_value());
    const Bytes ui_image(600, 0xA5);
    // The image length 600 (0x0258) as four little-endian bytes.
    ASSERT_TRUE(kestrin_core::write_with_timeout(*serial, Bytes{0x58, 0x02, 0x00, 0x00}, T));
    ASSERT_TRUE(kestrin_core::wait_for_ready(*serial, T).has_value());
    // The 600 bytes go as chunks of 256, 256 and 88, each answered with ready.
    for (std::size_t at = 0; at < ui_image.size(); at += 256) {
        std::size_t n = std::min<std::size_t>(256, ui_image.size() - at);
        ASSERT_TRUE(kestrin_core::write_with_timeout(
            *serial, std::span<const std::uint8_t>(ui_image).subspan(at, n), T));
        ASSERT_TRUE(kestrin_core::wait_for_ready(*serial, T).has_value());
    }
    // The serial connection is closed first, while the link whose pseudo-terminal it uses is still
    // up.
    serial.reset();
    link.reset(); // its thread has ended: the simulated boards are ours to look at
    EXPECT_EQ(synth.voice_flash().image(update_image.size()), update_image);
    ASSERT_EQ(synth.ui_peer_sessions().size(), 1u);
    EXPECT_TRUE(synth.ui_peer_sessions()[0]->accepted(ui_image));
}

} // namespace
} // namespace testing_support
