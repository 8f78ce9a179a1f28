// The Win32 back ends on devices that wine presents, set up by run_device_tests.sh before this
// program starts: drive letters linked to folders (some marked removable), and COM ports linked
// to pseudo-terminals with a simulated device on the other end. The layout is fixed here and in
// the script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <windows.h>

#include "kestrin_core/backends/serial_win32.h"
#include "kestrin_core/backends/windows_drive_system.h"
#include "kestrin_core/firmware_update.h"
#include "kestrin_core/midi_connection.h"
#include "kestrin_core/serial_connection.h"
#include "testing/fake_midi.h"
#include "testing/memory_logger.h"
#include "testing/recording_reporter.h"
#include "testing/scoped_serial_backend.h"

// After our own headers: windows.h defines DRIVE_REMOVABLE as a macro.
#include <windows.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using kestrin_core::LinkError;
using kestrin_core::TimeLimit;

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

class Devices : public ::testing::Test {
protected:
    void SetUp() override {
        if (setting("ORVANE_TEST_DEVICES") != "1")
            FAIL() << "run through run_device_tests.sh, which sets up the devices";
    }
};

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Bytes pattern(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 8));
    return bytes;
}

Bytes read_whole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// K: fixed, holding a boot drive's information file; L: removable, a folder in the information
// file's place; M: removable, its information file (the board text first) far too large to be
// one; N: removable, the boot drive, already holding an older, longer firmware.uf2; O:
// removable, a second boot drive.
TEST_F(Devices, TheFirstRemovableBootDriveIsFoundAndGetsTheImage) {
    testing_support::ScopedMemoryLogger logger;

    const std::optional<std::string> found = kestrin_core::find_uf2_drive();

    ASSERT_EQ(found, "N:\\");
    std::vector<std::string> lines;
    for (const auto& record : logger->records())
        lines.push_back(record.message);
    const auto from_k = std::find(lines.begin(), lines.end(), "Checking drive K:\\");
    ASSERT_NE(from_k, lines.end());
    EXPECT_THAT(std::vector<std::string>(from_k, lines.end()),
                ::testing::ElementsAre("Checking drive K:\\", "Not a removable drive",
                                       "Checking drive L:\\", "Looking for info file in L:\\",
                                       "Info file not found", "Checking drive M:\\",
                                       "Looking for info file in M:\\",
                                       ::testing::StartsWith("Error reading UF2 info file: Os { "
                                                             "code: 223,"),
                                       "Checking drive N:\\", "Looking for info file in N:\\"));

    const Bytes image = pattern(3000, 5);
    kestrin_core::copy_uf2_file(image, *found);
    EXPECT_EQ(read_whole("N:\\firmware.uf2"), image);
    EXPECT_EQ(read_whole("O:\\firmware.uf2"), Bytes{});
}

// A firmware.uf2 with a second name: writing through it would change the other name's content,
// wherever on the disk that lies. P: holds one linked on the Unix side, as a drive's owner could
// leave it; the test links a second pair itself, as Windows would.
TEST_F(Devices, AFirmwareFileWithASecondNameIsRefusedAndTheOtherNameKeepsItsContent) {
    const std::string notes = "years of work\n";
    { std::ofstream("P:\\thesis.txt", std::ios::binary) << notes; }
    ASSERT_TRUE(CreateHardLinkW(L"P:\\linked.uf2", L"P:\\thesis.txt", nullptr)) << GetLastError();
    const struct {
        const char* name;
        const char* other_name;
    } cases[] = {{"P:\\firmware.uf2", "P:\\notes.txt"}, {"P:\\linked.uf2", "P:\\thesis.txt"}};
    kestrin_core::WindowsDriveSystem drives;
    const Bytes image = pattern(3000, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = drives.write_file(c.name, image);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().step, kestrin_core::FileError::Step::Open);
        EXPECT_THAT(written.error().error.debug_text(), ::testing::HasSubstr("hard links"));
        EXPECT_EQ(read_whole(c.other_name), Bytes(notes.begin(), notes.end()));
        EXPECT_EQ(read_whole(c.name), Bytes(notes.begin(), notes.end()));
    }
}

// The boot loader's Read Memory: the flash as the device holds it, 256 bytes per command.
Bytes read_flash(kestrin_core::SerialConnection& serial, std::uint32_t address,
                 std::size_t length) {
    constexpr TimeLimit WAIT{10, 0};
    Bytes flash;
    while (flash.size() < length) {
        const auto count =
            static_cast<std::uint8_t>(std::min<std::size_t>(256, length - flash.size()) - 1);
        const std::uint32_t at = address + static_cast<std::uint32_t>(flash.size());
        const Bytes address_bytes = {
            static_cast<std::uint8_t>(at >> 24), static_cast<std::uint8_t>(at >> 16),
            static_cast<std::uint8_t>(at >> 8), static_cast<std::uint8_t>(at),
            static_cast<std::uint8_t>((at >> 24) ^ (at >> 16) ^ (at >> 8) ^ at)};
        const Bytes count_bytes = {count, static_cast<std::uint8_t>(count ^ 0xFF)};
        Bytes block(count + 1u);
        if (!kestrin_core::send_bootloader_command(serial, 0x11, WAIT) ||
            !kestrin_core::write_with_timeout(serial, address_bytes, WAIT) ||
            !kestrin_core::wait_for_ack(serial, WAIT) ||
            !kestrin_core::write_with_timeout(serial, count_bytes, WAIT) ||
            !kestrin_core::wait_for_ack(serial, WAIT) ||
            !kestrin_core::read_with_timeout(serial, block, WAIT))
            return flash;
        flash.insert(flash.end(), block.begin(), block.end());
    }
    return flash;
}

TEST_F(Devices, TheVoiceUpdateThroughAComPortLeavesTheImageInTheBootLoadersFlash) {
    // Found as the synthesizer's port would be: a USB interface with its ids, named COM5.
    auto backend = kestrin_core::make_win32_serial_backend(
        []() -> kestrin_core::SerialResult<std::vector<kestrin_core::ComPortDevice>> {
            return std::vector<kestrin_core::ComPortDevice>{
                {L"COM5", {L"USB\\VID_2E8A&PID_1FE5&MI_00"}, std::nullopt, std::nullopt}};
        });
    testing_support::ScopedSerialBackend installed(*backend);
    testing_support::ScopedFakeMidi midi;
    midi->set_input_ports({{"Orvane MIDI 1"}});
    midi->set_output_ports({{"Orvane MIDI 1"}});
    testing_support::RecordingReporter progress;

    auto serial = kestrin_core::open_serial_connection();
    ASSERT_TRUE(serial.has_value());
    auto connection = kestrin_core::open_midi_connection([](std::uint64_t, auto) {});
    ASSERT_TRUE(connection.has_value());
    // Four blocks, the last one short.
    const Bytes image = pattern(1000, 9);

    auto updated = kestrin_core::update_voice(image, *connection, *serial, progress,
                                              kestrin_core::SERIAL_TIMEOUT);

    ASSERT_TRUE(updated.has_value()) << kestrin_core::format_link_error(updated.error());
    EXPECT_EQ(read_flash(*serial, kestrin_core::VOICE_FLASH_BASE, image.size()), image);
}

// Opened without sharing, a COM port is the opener's alone: a second updater (or any other
// program) is refused at the port, which the engine reports as the connection error with the
// system's reason, instead of both talking to one synthesizer.
TEST_F(Devices, AComPortThatIsOpenIsRefusedToASecondOpenerUntilItIsClosed) {
    auto backend = kestrin_core::make_win32_serial_backend(
        []() -> kestrin_core::SerialResult<std::vector<kestrin_core::ComPortDevice>> {
            return std::vector<kestrin_core::ComPortDevice>{
                {L"COM5", {L"USB\\VID_2E8A&PID_1FE5&MI_00"}, std::nullopt, std::nullopt}};
        });
    testing_support::ScopedSerialBackend installed(*backend);
    auto first = kestrin_core::open_serial_connection();
    ASSERT_TRUE(first.has_value()) << kestrin_core::format_link_error(first.error());

    auto port = backend->open("COM5", kestrin_core::SERIAL_PORT_SETTINGS);
    // Windows' serial drivers refuse a second open of a port; wine 8 hands its COM ports to the
    // terminal underneath without looking at the sharing mode, so it opens the port twice.
    if (port && running_under_wine())
        GTEST_SKIP() << "wine does not keep COM ports to their first opener";
    ASSERT_FALSE(port.has_value());
    // Windows says "access denied" for a port in use; wine calls it a sharing violation.
    EXPECT_EQ(port.error().source, support::OsError::Source::Windows);
    EXPECT_THAT(port.error().code, ::testing::AnyOf(5, 32)) << port.error().debug_text();

    testing_support::ScopedMemoryLogger logger;
    auto second = kestrin_core::open_serial_connection();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), LinkError::connection_error());
    EXPECT_THAT(logger->lines(),
                ::testing::ElementsAre(
                    "INFO [kestrin_core::serial_connection] Found Orvane at port COM5",
                    "ERROR [kestrin_core::serial_connection] Couldn't connect to serial port: " +
                        port.error().debug_text()));

    first = std::unexpected(LinkError::connection_error()); // closes the port
    auto again = backend->open("COM5", kestrin_core::SERIAL_PORT_SETTINGS);
    EXPECT_TRUE(again.has_value()) << again.error().debug_text();
}

TEST_F(Devices, ADeviceThatGoesAwayIsAnIoErrorNotATimeout) {
    auto port =
        kestrin_core::win32_serial_backend().open("COM6", kestrin_core::SERIAL_PORT_SETTINGS);
    ASSERT_TRUE(port.has_value()) << port.error().debug_text();
    kestrin_core::SerialConnection serial(std::move(*port));
    // The device leaves as soon as this byte reaches it.
    const Bytes byte = {0x7F};
    ASSERT_TRUE(kestrin_core::write_with_timeout(serial, byte, TimeLimit{10, 0}).has_value());

    const auto start = std::chrono::steady_clock::now();
    Bytes answer(1);
    auto read = kestrin_core::read_with_timeout(serial, answer, TimeLimit{10, 0});
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), LinkError::Kind::IoError)
        << kestrin_core::format_link_error(read.error());
    // Found out within a port timeout or two, not after the deadline.
    EXPECT_LT(took, std::chrono::seconds(5));
    auto written = kestrin_core::write_with_timeout(serial, byte, TimeLimit{10, 0});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), LinkError::Kind::IoError);
}

} // namespace
