/*
 * Tests LinuxDriveSystem on a fake sysfs tree and mount table from LinuxDriveFixture, then on the
 * host's real mount table and on real files. Mount lines name devices by major:minor. Each listed
 * drive keeps table order. Its removable flag comes from the matching sysfs device and its
 * ancestors or, failing that, from where it is mounted. File tests check truncating writes, whole
 * reads, and errors that carry the failing step and errno.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrin_core/backends/linux_drive_system.h"
#include "testing/linux_drive_fixture.h"
#include "testing/memory_logger.h"

namespace {

using kestrin_core::FileError;
using kestrin_core::LinuxDriveSystem;
using kestrin_core::ListedDrive;
using testing_support::LinuxDriveFixture;

// Device paths relative to the fake sysfs root; USB_DISK is joined below USB_PORT, so the stick's
// disk sits under that port.
constexpr std::string_view SATA_DISK = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
constexpr std::string_view USB_PORT = "pci0000:00/0000:00:14.0/usb1/1-2";
constexpr std::string_view USB_DISK = "1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
constexpr std::string_view CARD_READER =
    "pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/host7/target7:0:0/7:0:0:0/block/sdc";

std::string under(std::string_view parent, std::string_view child) {
    return std::string(parent) + "/" + std::string(child);
}

ListedDrive drive(std::string root, bool removable) {
    return ListedDrive{std::move(root), removable};
}

// A desktop with a SATA disk, a USB stick on a hot-pluggable port whose disk says it is not
// removable (as many USB flash drives and the RP2040's boot drive do), a card reader on a port
// that the hub calls fixed but whose medium is removable, and the usual virtual file systems.
class LinuxDrives : public ::testing::Test {
protected:
    // Three disks: sda (8:0, partition 8:1) says 0 under a fixed parent; sdb (8:16, partition
    // 8:17) says 0 under a port marked removable; sdc (8:32) says 1 under a port marked fixed.
    void SetUp() override {
        const std::string sata = under(SATA_DISK, "block/sda");
        fixture.add_block_device(sata, 8, 0);
        fixture.add_block_device(under(sata, "sda1"), 8, 1);
        fixture.set_attribute(sata, "removable", "0");
        fixture.set_attribute(SATA_DISK, "removable", "fixed");

        const std::string usb_disk = under(USB_PORT, USB_DISK);
        fixture.set_attribute(USB_PORT, "removable", "removable");
        fixture.add_block_device(usb_disk, 8, 16);
        fixture.add_block_device(under(usb_disk, "sdb1"), 8, 17);
        fixture.set_attribute(usb_disk, "removable", "0");

        fixture.add_block_device(CARD_READER, 8, 32);
        fixture.set_attribute(CARD_READER, "removable", "1");
        fixture.set_attribute("pci0000:00/0000:00:14.0/usb1/1-3", "removable", "fixed");
    }

    LinuxDriveFixture fixture;
};

// Traced case by case: /proc (0:21), 8:48 and 0:40 match no fake device, so false; 8:1 is sda1
// with disk and parent both fixed, so false; 8:17 and 8:16 reach sdb under the removable port, and
// 8:32 is sdc marked 1, so true. The malformed line is dropped rather than failing the whole list.
TEST_F(LinuxDrives, EveryMountIsListedInTableOrderAndRemovableFollowsSysfs) {
    fixture.add_mount_line("22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw");
    fixture.add_mount(8, 1, "/");
    fixture.add_mount(8, 17, "/mnt/usb stick");
    fixture.add_mount(8, 32, "/mnt/card");
    fixture.add_mount(8, 16, "/mnt/whole");
    fixture.add_mount(8, 48, "/srv/unknown-device");
    fixture.add_mount_line("not a mount line");
    fixture.add_mount(0, 40, "/tmp");

    LinuxDriveSystem drives(fixture.paths());
    EXPECT_EQ(drives.list_drives(), (std::vector<ListedDrive>{
                                        drive("/proc", false),
                                        drive("/", false),
                                        drive("/mnt/usb stick", true),
                                        drive("/mnt/card", true),
                                        drive("/mnt/whole", true),
                                        drive("/srv/unknown-device", false),
                                        drive("/tmp", false),
                                    }));
}

// Device 0:60 matches nothing in sysfs, so only the mount point decides: a direct child of /media,
// or of the given user's folder under /media or /run/media. Other users' folders, deeper paths,
// /media itself and /mnt do not count.
TEST_F(LinuxDrives, WhatIsMountedInTheDesktopsRemovableMediaFoldersIsRemovable) {
    struct Case {
        std::string mount_point;
        bool removable;
    };
    const Case cases[] = {
        {"/media/RPI-RP2", true},
        {"/media/alice/RPI-RP2", true},
        {"/run/media/alice/RPI-RP2", true},
        {"/run/media/bob/RPI-RP2", false},
        {"/media/alice/RPI-RP2/inner", false},
        {"/media", false},
        {"/mnt/RPI-RP2", false},
    };
    for (const Case& c : cases)
        fixture.add_mount(0, 60, c.mount_point);

    const auto listed = LinuxDriveSystem(fixture.paths("alice")).list_drives();
    ASSERT_EQ(listed.size(), std::size(cases));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].root_path, cases[i].mount_point);
        EXPECT_EQ(listed[i].removable, cases[i].removable) << cases[i].mount_point;
    }
}

// Octal escapes \040, \011, \134 and \012 become space, tab, backslash and newline; \04, cut short
// by the end of the field, stays as literal text.
TEST_F(LinuxDrives, EscapedCharactersInMountPointsAreRestored) {
    fixture.add_mount_line("30 1 8:17 / /mnt/a\\040b\\011c\\134d\\012e rw - vfat /dev/sdb1 rw");
    fixture.add_mount_line("31 1 8:17 / /mnt/trailing\\04 rw - vfat /dev/sdb1 rw");
    const auto listed = LinuxDriveSystem(fixture.paths()).list_drives();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].root_path, "/mnt/a b\tc\\d\ne");
    EXPECT_EQ(listed[1].root_path, "/mnt/trailing\\04");
}

// A missing mount table gives an empty list, not an error, plus exactly one log record.
TEST(LinuxDriveSystem, AnUnreadableMountTableListsNothing) {
    testing_support::ScopedMemoryLogger logger;
    kestrin_core::LinuxDrivePaths paths;
    paths.mountinfo = "/nonexistent/mountinfo";
    paths.sysfs_root = "/nonexistent/sys";
    EXPECT_TRUE(LinuxDriveSystem(paths).list_drives().empty());
    EXPECT_EQ(logger->records().size(), 1u);
}

// Default paths read the host's own mount table, where / is always mounted, so the real parser
// sees real input.
TEST(LinuxDriveSystem, TheRealMountTableListsTheRootFileSystem) {
    const auto listed = LinuxDriveSystem().list_drives();
    EXPECT_NE(std::find_if(listed.begin(), listed.end(),
                           [](const ListedDrive& d) { return d.root_path == "/"; }),
              listed.end());
}

// The old 5000-byte content must be truncated: reading back gives exactly the 1500 written bytes,
// with no old tail.
TEST(LinuxDriveFiles, AWrittenFileReplacesWhatWasThereAndReadsBackWhole) {
    LinuxDriveFixture fixture;
    const auto path = (fixture.make_folder("drive") / "firmware.uf2").string();
    std::ofstream(path) << std::string(5000, 'x');

    std::vector<std::uint8_t> image(1500);
    // The cast wraps modulo 256, e.g. i = 40 gives 280, stored as 24, so the bytes vary.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7);
    LinuxDriveSystem drives(fixture.paths());
    ASSERT_TRUE(drives.write_file(path, image).has_value());

    const auto content = drives.read_file(path);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(content->begin(), content->end()), image);
}

// A missing file fails reading at Open with ENOENT. A missing parent folder fails the write at
// Open with ENOENT too, so write_file creates no folders.
TEST(LinuxDriveFiles, FailuresNameTheStepAndTheSystemsError) {
    LinuxDriveFixture fixture;
    const auto folder = fixture.make_folder("drive");
    LinuxDriveSystem drives(fixture.paths());

    const auto missing = drives.read_file((folder / "INFO_UF2.TXT").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().step, FileError::Step::Open);
    EXPECT_EQ(missing.error().error.code, ENOENT);

    // A folder opens for reading but cannot be read.
    const auto folder_read = drives.read_file(fixture.make_folder("drive/INFO_UF2.TXT").string());
    ASSERT_FALSE(folder_read.has_value());
    EXPECT_EQ(folder_read.error().step, FileError::Step::Read);
    EXPECT_EQ(folder_read.error().error.code, EISDIR);

    const std::uint8_t byte = 1;
    const auto no_folder =
        drives.write_file((folder / "gone" / "firmware.uf2").string(), {&byte, 1});
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().step, FileError::Step::Open);
    EXPECT_EQ(no_folder.error().error.code, ENOENT);
}

} // namespace
