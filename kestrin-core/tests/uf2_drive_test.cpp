#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kestrin_core/backends/windows_drive_strings.h"
#include "kestrin_core/firmware_update.h"
#include "support/fatal.h"
#include "testing/fake_drive_system.h"
#include "testing/memory_logger.h"

#ifndef _WIN32
#include "kestrin_core/backends/linux_drive_system.h"
#include "testing/linux_drive_fixture.h"
#endif

namespace {

using kestrin_core::copy_uf2_file;
using kestrin_core::FileError;
using kestrin_core::find_uf2_drive;
using kestrin_core::is_uf2_drive;
using kestrin_core::ListedDrive;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::FakeDriveSystem;
using testing_support::ScopedDriveSystem;
using testing_support::ScopedMemoryLogger;

constexpr std::string_view BOOT_INFO = "UF2 Bootloader v3.0\n"
                                       "Model: Raspberry Pi RP2\n"
                                       "Board-ID: RPI-RP2\n";

std::string debug(std::string_view message) {
    return "DEBUG [kestrin_core::firmware_update] " + std::string(message);
}

// Windows' listing of the given buffer, with GetDriveTypeW's answer for each drive letter
// (DRIVE_FIXED 3 for the letters that are not listed as removable).
std::vector<ListedDrive> windows_listing(std::u16string_view buffer,
                                         const std::map<char, std::uint32_t>& types) {
    std::vector<ListedDrive> drives;
    for (auto& piece : kestrin_core::split_logical_drive_strings({buffer.data(), buffer.size()})) {
        std::uint32_t type = 0;
        if (piece && !piece->empty() && types.contains((*piece)[0]))
            type = types.at((*piece)[0]);
        drives.push_back(ListedDrive{std::move(piece), type == kestrin_core::DRIVE_REMOVABLE});
    }
    return drives;
}

class Uf2DriveOnWindowsListing : public ::testing::Test {
protected:
    Uf2DriveOnWindowsListing() : guard(drives) {}

    FakeDriveSystem drives;
    ScopedDriveSystem guard;
    ScopedMemoryLogger logger;
};

TEST_F(Uf2DriveOnWindowsListing, AFixedDriveAndOneWithoutInfoFileArePassedOverForTheBootDrive) {
    drives.set_drives(windows_listing(std::u16string_view(u"C:\\\0E:\\\0F:\\\0\0", 13),
                                      {{'C', 3}, {'E', 2}, {'F', 2}}));
    drives.set_file("F:\\INFO_UF2.TXT", std::string(BOOT_INFO));

    EXPECT_EQ(find_uf2_drive(), "F:\\");
    EXPECT_THAT(logger->lines(),
                ElementsAre(debug("Checking drive C:\\"), debug("Not a removable drive"),
                            debug("Checking drive E:\\"), debug("Looking for info file in E:\\"),
                            debug("Info file not found"), debug("Checking drive F:\\"),
                            debug("Looking for info file in F:\\")));
}

TEST_F(Uf2DriveOnWindowsListing, AScanWithoutBootDriveLogsEveryEmptyPiece) {
    drives.set_drives(windows_listing(std::u16string_view(u"C:\\\0\0", 5), {{'C', 3}}));
    EXPECT_EQ(find_uf2_drive(), std::nullopt);
    EXPECT_THAT(logger->lines(),
                ElementsAre(debug("Checking drive C:\\"), debug("Not a removable drive"),
                            debug("Found drive with empty name"),
                            debug("Found drive with empty name")));
}

TEST_F(Uf2DriveOnWindowsListing, OnlyTheFirstOfTwoBootDrivesIsFound) {
    drives.set_drives(
        windows_listing(std::u16string_view(u"G:\\\0H:\\\0\0", 9), {{'G', 2}, {'H', 2}}));
    drives.set_file("G:\\INFO_UF2.TXT", std::string(BOOT_INFO));
    drives.set_file("H:\\INFO_UF2.TXT", std::string(BOOT_INFO));
    EXPECT_EQ(find_uf2_drive(), "G:\\");
}

TEST_F(Uf2DriveOnWindowsListing, ADriveNameThatIsNotUtf16EndsTheThreadOnlyWhenReached) {
    const char16_t bad[] = {u'C', u':', u'\\', 0, u'D', 0xDC01, u'\\', 0, 0};
    const std::u16string_view buffer(bad, std::size(bad));
    drives.set_drives(windows_listing(buffer, {{'C', 2}}));
    drives.set_file("C:\\INFO_UF2.TXT", std::string(BOOT_INFO));
    EXPECT_EQ(find_uf2_drive(), "C:\\");

    drives.set_drives(windows_listing(buffer, {}));
    try {
        find_uf2_drive();
        FAIL() << "no fatal error";
    } catch (const support::FatalError& error) {
        EXPECT_THAT(error.message(), HasSubstr("UTF-16"));
    }
}

TEST_F(Uf2DriveOnWindowsListing, InfoFilesThatDoNotNameTheBoardExactlyAreRejected) {
    struct Case {
        std::string content;
        bool accepted;
        std::string last_line;
    };
    const Case cases[] = {
        {"Board-ID: RPI-RP2", true,
         "DEBUG [kestrin_core::firmware_update] Looking for info file in E:\\"},
        {"xBoard-ID: RPI-RP2x", true, debug("Looking for info file in E:\\")},
        {"board-id: rpi-rp2\n", false, debug("Not a RPI-RP2 info file")},
        {"Board-ID: RPI-RP2040\n", true, debug("Looking for info file in E:\\")},
        {"Board-ID: RPI-RP3\n", false, debug("Not a RPI-RP2 info file")},
        {"", false, debug("Not a RPI-RP2 info file")},
        // The C library's EILSEQ: 84 on Linux, 42 with the Windows C library.
        {"Board-ID: RPI-RP2\n\xff\n", false,
         "ERROR [kestrin_core::firmware_update] Error reading UF2 info file: Os { code: " +
             std::to_string(EILSEQ) +
             ", kind: Other, message: \"stream did not contain valid UTF-8\" }"},
    };
    for (const Case& c : cases) {
        logger->clear();
        drives.set_file("E:\\INFO_UF2.TXT", c.content);
        EXPECT_EQ(is_uf2_drive("E:\\"), c.accepted) << c.content;
        EXPECT_EQ(logger->lines().back(), c.last_line) << c.content;
    }
}

TEST_F(Uf2DriveOnWindowsListing, AnInfoFileThatCannotBeReadIsAnErrorLineAndNoBootDrive) {
    drives.set_file("E:\\INFO_UF2.TXT", std::string(BOOT_INFO));
    drives.fail("E:\\INFO_UF2.TXT", FileError::Step::Read, support::OsError::from_errno(EIO));
    EXPECT_FALSE(is_uf2_drive("E:\\"));
    EXPECT_THAT(logger->lines(),
                ElementsAre(debug("Looking for info file in E:\\"),
                            "ERROR [kestrin_core::firmware_update] Error reading UF2 info file: Os "
                            "{ code: 5, kind: Other, message: \"Input/output error\" }"));
}

TEST_F(Uf2DriveOnWindowsListing, TheImageIsWrittenWholeAsFirmwareUf2) {
    drives.set_file("F:\\firmware.uf2", std::string(100000, 'o'));
    const std::vector<std::uint8_t> image{0x55, 0x46, 0x32, 0x0A, 0x00, 0xFF};
    copy_uf2_file(image, "F:\\");
    EXPECT_EQ(drives.file("F:\\firmware.uf2"), std::string("UF2\n\0\xff", 6));
}

TEST_F(Uf2DriveOnWindowsListing, AFirmwareFileThatCannotBeWrittenEndsTheThread) {
    const std::vector<std::uint8_t> image(512, 1);
    for (auto step : {FileError::Step::Open, FileError::Step::Write, FileError::Step::Sync}) {
        FakeDriveSystem failing;
        ScopedDriveSystem installed(failing);
        failing.fail("F:\\firmware.uf2", step, support::OsError::from_errno(ENOSPC));
        try {
            copy_uf2_file(image, "F:\\");
            FAIL() << "no fatal error";
        } catch (const support::FatalError& error) {
            EXPECT_THAT(error.message(), HasSubstr("F:\\firmware.uf2"));
            EXPECT_THAT(error.message(), HasSubstr("No space left on device"));
        }
    }
}

#ifndef _WIN32
using testing_support::LinuxDriveFixture;

// The same machine as a Linux desktop shows it: the root file system, a USB stick without
// information file and the board's boot drive, automounted by the desktop.
class Uf2DriveOnLinux : public ::testing::Test {
protected:
    void SetUp() override {
        fixture.add_block_device("pci0000:00/ata1/block/sda", 8, 0);
        fixture.set_attribute("pci0000:00/ata1/block/sda", "removable", "0");
        fixture.add_block_device("pci0000:00/usb1/1-1/block/sdb", 8, 16);
        fixture.set_attribute("pci0000:00/usb1/1-1", "removable", "removable");
        fixture.add_block_device("pci0000:00/usb1/1-2/block/sdc", 8, 32);
        fixture.set_attribute("pci0000:00/usb1/1-2/block/sdc", "removable", "1");
        stick = fixture.make_folder("media/alice/STICK").string();
        boot = fixture.make_folder("media/alice/RPI-RP2").string();
        std::ofstream(boot + "/INFO_UF2.TXT") << BOOT_INFO;
    }

    LinuxDriveFixture fixture;
    std::string stick, boot;
    ScopedMemoryLogger logger;
};

TEST_F(Uf2DriveOnLinux, AFixedDriveAndOneWithoutInfoFileArePassedOverForTheBootDrive) {
    fixture.add_mount(8, 0, "/");
    fixture.add_mount(8, 16, stick);
    fixture.add_mount(8, 32, boot);
    kestrin_core::LinuxDriveSystem drives(fixture.paths());
    ScopedDriveSystem guard(drives);

    const auto found = find_uf2_drive();
    ASSERT_EQ(found, boot);
    EXPECT_THAT(logger->lines(),
                ElementsAre(debug("Checking drive /"), debug("Not a removable drive"),
                            debug("Checking drive " + stick),
                            debug("Looking for info file in " + stick),
                            debug("Info file not found"), debug("Checking drive " + boot),
                            debug("Looking for info file in " + boot)));

    // An earlier copy is replaced, not appended to.
    std::ofstream(boot + "/firmware.uf2") << std::string(2048, 'x');
    const std::vector<std::uint8_t> image(1024, 0xA5);
    copy_uf2_file(image, *found);
    std::ifstream written(boot + "/firmware.uf2", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(written)), {});
    EXPECT_EQ(content, std::string(1024, '\xa5'));
}

TEST_F(Uf2DriveOnLinux, AnInfoFileThatCannotBeReadIsAnErrorLine) {
    std::filesystem::remove(boot + "/INFO_UF2.TXT");
    std::filesystem::create_directory(boot + "/INFO_UF2.TXT");
    fixture.add_mount(8, 32, boot);
    kestrin_core::LinuxDriveSystem drives(fixture.paths());
    ScopedDriveSystem guard(drives);

    EXPECT_EQ(find_uf2_drive(), std::nullopt);
    EXPECT_THAT(logger->lines().back(),
                HasSubstr("ERROR [kestrin_core::firmware_update] Error reading UF2 info file: Os { "
                          "code: 21, kind: IsADirectory"));
}

#endif

} // namespace
