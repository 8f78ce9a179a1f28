/*
 * Tests update_usb, which has a board reboot into its boot loader, then scans the drives up to a
 * given number of times with a pause after each miss. It copies the UF2 image onto the boot drive
 * it finds. One fixture has no synthesizer on MIDI and a fake drive system with a listing the test
 * sets. The other has a simulated synthesizer whose drive appears a set time after it is told to
 * enter mass storage, and which then checks the copied file. A fake clock records every pause, so
 * scan counts and waits are checked without real time passing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrin_core/backends/windows_drive_strings.h"
#include "kestrin_core/firmware_update.h"
#include "testing/fake_clock.h"
#include "testing/fake_drive_system.h"
#include "testing/fake_midi.h"
#include "testing/memory_logger.h"
#include "testing/recording_reporter.h"
#include "testing/scoped_simulated_orvane.h"
#include "testing/simulated_drive_system.h"
#include "testing/uf2.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using kestrin_core::LinkError;
using kestrin_core::ListedDrive;
using kestrin_core::update_usb;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_support::SynthCommand;

// Scan budget and pause used by the tests: at most 20 listings, 1 s apart.
constexpr unsigned SCANS = 20;
constexpr support::Duration PAUSE = 1s;

constexpr std::string_view BOOT_INFO = "UF2 Bootloader v3.0\n"
                                       "Model: Raspberry Pi RP2\n"
                                       "Board-ID: RPI-RP2\n";

// The update's own lines; the MIDI connection logs its attempt too.
std::vector<std::string> update_lines(testing_support::MemoryLogger& logger) {
    std::vector<std::string> out;
    for (const auto& record : logger.records()) {
        if (record.target == "kestrin_core::firmware_update")
            out.push_back(record.line());
    }
    return out;
}

std::string debug(std::string_view message) {
    return "DEBUG [kestrin_core::firmware_update] " + std::string(message);
}

Bytes uf2_image() {
    // 785 bytes: three full 256-byte blocks and 17 more. The XOR with the block index makes the
    // blocks differ; for example i = 256 gives 256 ^ 1 = 257, stored as 1.
    Bytes payload(3 * 256 + 17);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    return testing_support::uf2::make_uf2(payload);
}

// No synthesizer on MIDI (a board already in its boot loader has no ports), and drives that the
// test lists.
class UsbUpdateWithoutMidi : public ::testing::Test {
protected:
    // drives is declared before guard, so it is built first and outlives the guard that installs
    // it.
    UsbUpdateWithoutMidi() : guard(drives) {}

    testing_support::ScopedFakeClock clock;
    testing_support::ScopedMemoryLogger logger;
    testing_support::ScopedFakeMidi midi;
    testing_support::FakeDriveSystem drives;
    testing_support::ScopedDriveSystem guard;
    testing_support::RecordingReporter progress;
};

TEST_F(UsbUpdateWithoutMidi, TheBootDriveAfterAFixedDriveAndAnotherRemovableOneGetsTheImage) {
    // C:\ fixed, E:\ removable without information file, F:\ the boot drive, as Windows lists
    // them.
    std::vector<ListedDrive> listing;
    const std::u16string_view buffer(u"C:\\\0E:\\\0F:\\\0\0", 13);
    for (auto& piece : kestrin_core::split_logical_drive_strings({buffer.data(), buffer.size()})) {
        const bool removable = piece && (*piece == "E:\\" || *piece == "F:\\");
        listing.push_back(ListedDrive{std::move(piece), removable});
    }
    drives.set_drives(listing);
    drives.set_file("F:\\INFO_UF2.TXT", std::string(BOOT_INFO));
    // The longer old firmware file must be replaced entirely by the image.
    drives.set_file("F:\\firmware.uf2", std::string(200'000, 'x'));
    const Bytes image = uf2_image();

    ASSERT_TRUE(update_usb(image, progress, SCANS, PAUSE).has_value());

    EXPECT_EQ(drives.file("F:\\firmware.uf2"), std::string(image.begin(), image.end()));
    EXPECT_THAT(update_lines(*logger),
                ElementsAre("INFO [kestrin_core::firmware_update] Connecting to USB",
                            debug("Trying to copy USB firmware to mass storage"),
                            debug("Checking drive C:\\"), debug("Not a removable drive"),
                            debug("Checking drive E:\\"), debug("Looking for info file in E:\\"),
                            debug("Info file not found"), debug("Checking drive F:\\"),
                            debug("Looking for info file in F:\\")));
    EXPECT_THAT(progress.reports(), ElementsAre("status Connecting...", "progress 0", "busy on",
                                                "status Programming..."));
    // No pause: the boot drive is found on the first scan.
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(UsbUpdateWithoutMidi, TwentyScansWithoutABootDriveFailAfterTwentyPauses) {
    // Only a fixed drive is ever listed, so every scan misses.
    drives.set_drives({ListedDrive{std::string("/"), false}});
    const auto result = update_usb(uf2_image(), progress, SCANS, PAUSE);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LinkError::Kind::ConnectionError);
    EXPECT_EQ(drives.listings(), 20);
    // A pause follows every miss, the last one included: 20 listings and 20 pauses of 1 s.
    EXPECT_THAT(clock->sleeps(), ElementsAreArray(std::vector<support::Duration>(20, 1s)));
    std::size_t scans_logged = 0;
    for (const auto& text : logger->lines())
        scans_logged += text == debug("Trying to copy USB firmware to mass storage");
    EXPECT_EQ(scans_logged, 20u);
    // Progress stops after busy on; nothing reports programming.
    EXPECT_THAT(progress.reports(), ElementsAre("status Connecting...", "progress 0", "busy on"));
}

TEST_F(UsbUpdateWithoutMidi, NoScansMeansFailureAtOnce) {
    // A scan budget of 0 fails at once with a connection error, without listing drives or pausing.
    const auto result = update_usb(uf2_image(), progress, 0, PAUSE);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LinkError::Kind::ConnectionError);
    EXPECT_EQ(drives.listings(), 0);
    EXPECT_TRUE(clock->sleeps().empty());
}

// The synthesizer on MIDI: the USB board reboots into its boot loader on EnterMassStorage and
// its drive shows three seconds later.
class UsbUpdate : public ::testing::Test {
protected:
    // The simulated drive system is built from the synthesizer, so synth must be declared before
    // drives.
    UsbUpdate() : drives(*synth), guard(drives) {}

    testing_support::ScopedFakeClock clock;
    testing_support::ScopedMemoryLogger logger;
    testing_support::ScopedSimulatedOrvane synth{testing_support::OrvaneConfig{.drive_delay = 3s}};
    testing_support::SimulatedDriveSystem drives;
    testing_support::ScopedDriveSystem guard;
    testing_support::RecordingReporter progress;
};

TEST_F(UsbUpdate, TheBoardRebootsIntoItsBootDriveAndFlashesTheCopiedImage) {
    const Bytes image = uf2_image();
    // The drive appears 3 s after the command. Scans at 0, 1 and 2 s miss, each followed by a 1 s
    // pause, and the fourth listing finds it: 3 pauses and 4 listings.
    ASSERT_TRUE(update_usb(image, progress, SCANS, PAUSE).has_value());

    EXPECT_THAT(synth->commands(), ElementsAre(SynthCommand::EnterMassStorage));
    // The MIDI connection lives only for the command.
    EXPECT_EQ(synth.midi().open_inputs(), 0u);
    EXPECT_EQ(synth.midi().open_outputs(), 0u);
    EXPECT_EQ(clock->sleeps().size(), 3u);
    EXPECT_EQ(drives.listings(), 4);
    const auto lines = update_lines(*logger);
    ASSERT_GE(lines.size(), 3u);
    // The second update line, right after the connection line, records the switch to the boot
    // loader.
    EXPECT_EQ(lines[1], debug("Booting to mass storage mode"));

    // Polling lets the simulated board take up the copied file. What it flashed must equal the
    // payload check_uf2 extracts from the image, and last_uf2_error explains any failure.
    synth->poll();
    ASSERT_TRUE(synth->usb_firmware().has_value()) << synth->last_uf2_error();
    EXPECT_EQ(synth->usb_firmware(), testing_support::uf2::check_uf2(image).value());
}

} // namespace
