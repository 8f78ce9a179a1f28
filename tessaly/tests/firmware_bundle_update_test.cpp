// The carried images through the board updates, against the simulated synthesizer: each is
// taken by the procedure and stage it is made for.
#include <gtest/gtest.h>

#include <algorithm>

#include "kestrin_core/firmware_update.h"
#include "tessaly_firmware/firmware_bundle.h"
#include "testing/fake_clock.h"
#include "testing/recording_reporter.h"
#include "testing/scoped_simulated_orvane.h"
#include "testing/simulated_drive_system.h"

namespace {

using namespace std::chrono_literals;
using kestrin_core::SERIAL_TIMEOUT;
using testing_support::BootOperation;

// Counts the WriteMemory operations that the simulated boot loader recorded in one session.
std::size_t count_writes(const testing_support::Stm32BootLoader& session) {
    return static_cast<std::size_t>(std::ranges::count(
        session.operations(), BootOperation::Kind::WriteMemory, &BootOperation::kind));
}

TEST(FirmwareBundleUpdate, EveryImageIsTakenByItsBoardWithTheBlockCountsItsLengthGives) {
    testing_support::ScopedFakeClock clock;
    const std::vector<std::uint8_t> voice_update(tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.begin(),
                                                 tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.end());
    testing_support::ScopedSimulatedOrvane synth({.voice_update_image = voice_update});
    // The drive system is built on the synth, so it is declared after it and goes before it.
    testing_support::SimulatedDriveSystem drives(*synth);
    testing_support::ScopedDriveSystem drive_guard(drives);
    testing_support::RecordingReporter progress;

    // These are the worker's own 20 attempts and 1-second delay.
    ASSERT_TRUE(kestrin_core::update_usb(tessaly::USB_FIRMWARE_IMAGE, progress, 20, 1s));
    synth->poll();
    const auto usb = synth->usb_firmware();
    // On failure, the synth's last recorded UF2 error is printed.
    ASSERT_TRUE(usb.has_value()) << synth->last_uf2_error();
    EXPECT_EQ(usb->address, 0x10000000u);
    EXPECT_EQ(usb->block_count, 214u);
    // 214 blocks of 256 payload bytes make 54,784 bytes.
    EXPECT_EQ(usb->bytes.size(), 214u * 256);

    // The handler ignores every message, and the connection serves only the voice updates.
    auto midi = kestrin_core::open_midi_connection([](std::uint64_t, auto) {});
    ASSERT_TRUE(midi.has_value());
    auto serial = kestrin_core::open_serial_connection();
    ASSERT_TRUE(serial.has_value());

    ASSERT_TRUE(kestrin_core::update_voice(tessaly::VOICE_UPDATE_FIRMWARE_IMAGE, *midi, *serial,
                                           progress, SERIAL_TIMEOUT));
    const auto* first = synth->boot_loader_sessions().back();
    // The second recorded operation names page 0 only for the update image. For the full voice
    // image below, it names pages 0 to 3.
    EXPECT_EQ(first->operations()[1].pages, std::vector<std::uint16_t>{0});
    // 42,252 bytes in writes of at most 256 bytes: 165 full writes and one of 12 bytes.
    EXPECT_EQ(count_writes(*first), 166u);

    ASSERT_TRUE(
        kestrin_core::update_ui(tessaly::UI_FIRMWARE_IMAGE, *serial, progress, SERIAL_TIMEOUT));
    const auto* peer = synth->ui_peer_sessions().back();
    EXPECT_EQ(peer->announced_length(), 909'588u);
    // 909,588 bytes in 256-byte chunks: 3,553 full chunks and one of 20 bytes.
    EXPECT_EQ(peer->chunks_answered(), 3'554u);
    EXPECT_TRUE(peer->accepted(tessaly::UI_FIRMWARE_IMAGE));

    ASSERT_TRUE(kestrin_core::update_voice(tessaly::VOICE_FIRMWARE_IMAGE, *midi, *serial, progress,
                                           SERIAL_TIMEOUT));
    const auto* second = synth->boot_loader_sessions().back();
    EXPECT_EQ(second->operations()[1].pages, (std::vector<std::uint16_t>{0, 1, 2, 3}));
    // 511,581 bytes: 1,998 full writes of 256 bytes and one of 93 bytes.
    EXPECT_EQ(count_writes(*second), 1'999u);
    // The flash is read back over the image's length and must match it byte for byte.
    const auto flashed = synth->voice_flash().image(tessaly::VOICE_FIRMWARE_IMAGE.size());
    EXPECT_TRUE(std::ranges::equal(flashed, tessaly::VOICE_FIRMWARE_IMAGE));
}

} // namespace
