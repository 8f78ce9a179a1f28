#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kestrin_core/backends/linux_drive_system.h"
#include "testing/linux_drive_fixture.h"
#include "testing/memory_logger.h"

namespace {

using kestrin_core::FileError;
using kestrin_core::LinuxDriveSystem;
using kestrin_core::ListedDrive;
using testing_support::LinuxDriveFixture;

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

TEST_F(LinuxDrives, FoldersOnFileSystemsThatHoldFilesAreListedInTableOrder) {
    const std::string stick = fixture.make_folder("mnt/usb stick").string();
    const std::string card = fixture.make_folder("mnt/card").string();
    const std::string whole = fixture.make_folder("mnt/whole").string();
    const std::string unknown = fixture.make_folder("srv/unknown-device").string();
    const std::string tmp = fixture.make_folder("tmp").string();
    const auto hosts = fixture.root() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n";

    fixture.add_mount_line("22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw");
    fixture.add_mount(8, 1, "/");
    fixture.add_mount(8, 17, stick);
    fixture.add_mount(8, 32, card);
    fixture.add_mount(8, 16, whole);
    fixture.add_mount(8, 48, unknown);
    fixture.add_mount_line("not a mount line");
    fixture.add_mount_line("40 1 0:40 / " + tmp + " rw,nosuid - tmpfs tmpfs rw");
    // A container's bind mount of one file, and a mount point that is gone.
    fixture.add_mount_line("41 1 8:1 /etc/hosts " + hosts.string() + " rw - ext4 /dev/sda1 rw");
    fixture.add_mount(8, 1, (fixture.root() / "vanished").string());
    // A share whose server may be gone is not looked at, only listed.
    const std::string share = (fixture.root() / "net" / "share").string();
    fixture.add_mount_line("42 1 0:50 / " + share + " rw - nfs4 server:/export rw");

    LinuxDriveSystem drives(fixture.paths());
    EXPECT_EQ(drives.list_drives(), (std::vector<ListedDrive>{
                                        drive("/", false),
                                        drive(stick, true),
                                        drive(card, true),
                                        drive(whole, true),
                                        drive(unknown, false),
                                        drive(share, false),
                                    }));
}

TEST_F(LinuxDrives, PseudoFileSystemsAreNotDrives) {
    const std::string folder = fixture.make_folder("virtual").string();
    for (const char* type : {"proc", "sysfs", "cgroup", "cgroup2", "devpts", "mqueue", "debugfs",
                             "tracefs", "securityfs", "pstore", "bpf", "configfs", "fusectl",
                             "hugetlbfs", "autofs", "binfmt_misc", "devtmpfs", "tmpfs"})
        fixture.add_mount_line(fmt::format("50 1 0:50 / {} rw - {} {} rw", folder, type, type));
    fixture.add_mount_line(fmt::format("51 1 8:17 / {} rw - vfat /dev/sdb1 rw", folder));
    EXPECT_EQ(LinuxDriveSystem(fixture.paths()).list_drives(),
              (std::vector<ListedDrive>{drive(folder, true)}));
}

// The desktop mounts a drive for the user of the session, who need not be the user the
// updater runs as (sudo).
TEST_F(LinuxDrives, WhatIsMountedInTheDesktopsRemovableMediaFoldersIsRemovable) {
    struct Case {
        std::string mount_point;
        bool removable;
    };
    const Case cases[] = {
        {"media/RPI-RP2", true},
        {"media/alice/RPI-RP2", true},
        {"run/media/alice/RPI-RP2", true},
        {"run/media/bob/RPI-RP2", true},
        {"media/alice/RPI-RP2/inner", false},
        {"media", false},
        {"run/media/RPI-RP2", false},
        {"run/media/bob", false},
        {"mnt/RPI-RP2", false},
    };
    for (const Case& c : cases)
        fixture.add_mount(0, 60, fixture.make_folder(c.mount_point).string());

    const auto listed = LinuxDriveSystem(fixture.paths()).list_drives();
    ASSERT_EQ(listed.size(), std::size(cases));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].root_path, (fixture.root() / cases[i].mount_point).string());
        EXPECT_EQ(listed[i].removable, cases[i].removable) << cases[i].mount_point;
    }
}

// The kernel escapes blanks, tabs, line feeds and backslashes in a mount point and writes
// every other byte as it is, vertical tabs, form feeds and carriage returns included.
TEST_F(LinuxDrives, MountPointsAreReadWholeWithTheKernelsEscapesUndone) {
    struct Case {
        std::string written; // after the fixture's root
        std::string folder;
    };
    const Case cases[] = {
        {"/media/decoy\vRPI-RP2", "media/decoy\vRPI-RP2"},
        {"/media/form\ffeed", "media/form\ffeed"},
        {"/media/carriage\rreturn", "media/carriage\rreturn"},
        {"/mnt/a\\040b\\011c\\134d\\012e", "mnt/a b\tc\\d\ne"},
        {"/mnt/trailing\\04", "mnt/trailing\\04"},
    };
    // What a parser that splits at any white space would read instead of the first.
    fixture.make_folder("media/decoy");
    for (const Case& c : cases) {
        fixture.make_folder(c.folder);
        fixture.add_mount_line(fmt::format("30 1 8:17 / {}{} rw - vfat /dev/sdb1 rw",
                                           fixture.root().string(), c.written));
    }
    const auto listed = LinuxDriveSystem(fixture.paths()).list_drives();
    ASSERT_EQ(listed.size(), std::size(cases));
    for (std::size_t i = 0; i < listed.size(); ++i)
        EXPECT_EQ(listed[i].root_path, (fixture.root() / cases[i].folder).string());
}

TEST(LinuxDriveSystem, AnUnreadableMountTableListsNothing) {
    testing_support::ScopedMemoryLogger logger;
    kestrin_core::LinuxDrivePaths paths;
    paths.mountinfo = "/nonexistent/mountinfo";
    paths.sysfs_root = "/nonexistent/sys";
    EXPECT_TRUE(LinuxDriveSystem(paths).list_drives().empty());
    EXPECT_EQ(logger->records().size(), 1u);
}

TEST(LinuxDriveSystem, TheRealMountTableHoldsTheRootFileSystem) {
    const auto mounts = kestrin_core::read_mount_table("/proc/self/mountinfo");
    ASSERT_TRUE(mounts.has_value()) << mounts.error().debug_text();
    EXPECT_NE(std::find_if(mounts->begin(), mounts->end(),
                           [](const kestrin_core::MountEntry& m) { return m.mount_point == "/"; }),
              mounts->end());
}

TEST(LinuxDriveFiles, AWrittenFileReplacesWhatWasThereAndReadsBackWhole) {
    LinuxDriveFixture fixture;
    const auto path = (fixture.make_folder("drive") / "firmware.uf2").string();
    std::ofstream(path) << std::string(5000, 'x');

    std::vector<std::uint8_t> image(1500);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7);
    LinuxDriveSystem drives(fixture.paths());
    ASSERT_TRUE(drives.write_file(path, image).has_value());

    const auto content = drives.read_file(path, image.size());
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(content->begin(), content->end()), image);
}

TEST(LinuxDriveFiles, FailuresNameTheStepAndTheSystemsError) {
    LinuxDriveFixture fixture;
    const auto folder = fixture.make_folder("drive");
    LinuxDriveSystem drives(fixture.paths());

    const auto missing = drives.read_file((folder / "INFO_UF2.TXT").string(), 4096);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().step, FileError::Step::Open);
    EXPECT_EQ(missing.error().error.code, ENOENT);

    // A folder opens for reading but cannot be read.
    const auto folder_read =
        drives.read_file(fixture.make_folder("drive/INFO_UF2.TXT").string(), 4096);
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

// What a drive's owner can leave in place of an ordinary file. Each is refused without
// waiting on it, and nothing it points at is touched.
enum class Planted { SymlinkToUserFile, HardLinkToUserFile, Fifo, Folder };

struct PlantedCase {
    Planted planted;
    // The write's error (always at Step::Open); the read's step and error, 0 when it reads.
    int write_error;
    FileError::Step read_step;
    int read_error;
};

const PlantedCase PLANTED_CASES[] = {
    {Planted::SymlinkToUserFile, ELOOP, FileError::Step::Open, ELOOP},
    // A second name changes nothing that reading could harm.
    {Planted::HardLinkToUserFile, EMLINK, FileError::Step::Read, 0},
    // Nobody reads the pipe, so a writer that waited would wait for ever.
    {Planted::Fifo, ENXIO, FileError::Step::Read, EINVAL},
    {Planted::Folder, EISDIR, FileError::Step::Read, EISDIR},
};

void plant(Planted planted, const std::filesystem::path& at,
           const std::filesystem::path& user_file) {
    switch (planted) {
    case Planted::SymlinkToUserFile:
        std::filesystem::create_symlink(user_file, at);
        break;
    case Planted::HardLinkToUserFile:
        std::filesystem::create_hard_link(user_file, at);
        break;
    case Planted::Fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
    case Planted::Folder:
        std::filesystem::create_directory(at);
        break;
    }
}

std::string content_of(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

TEST(LinuxDriveFiles, OnlyAnOrdinaryFileOfItsOwnIsWrittenAndNothingElseChanges) {
    for (const PlantedCase& c : PLANTED_CASES) {
        LinuxDriveFixture fixture;
        const auto user_file = fixture.make_folder("home") / "thesis.txt";
        std::ofstream(user_file) << "years of work";
        const auto target = fixture.make_folder("drive") / "firmware.uf2";
        plant(c.planted, target, user_file);

        const std::vector<std::uint8_t> image(600, 0xEE);
        const auto written = LinuxDriveSystem(fixture.paths()).write_file(target.string(), image);
        ASSERT_FALSE(written.has_value()) << static_cast<int>(c.planted);
        EXPECT_EQ(written.error().step, FileError::Step::Open);
        EXPECT_EQ(written.error().error.code, c.write_error) << written.error().error.debug_text();
        EXPECT_EQ(content_of(user_file), "years of work");
    }
}

TEST(LinuxDriveFiles, OnlyAnOrdinaryFileIsReadAndALinkIsNotFollowed) {
    for (const PlantedCase& c : PLANTED_CASES) {
        LinuxDriveFixture fixture;
        const auto user_file = fixture.make_folder("home") / "secret.txt";
        std::ofstream(user_file) << "Board-ID: RPI-RP2";
        const auto target = fixture.make_folder("drive") / "INFO_UF2.TXT";
        plant(c.planted, target, user_file);

        const auto read = LinuxDriveSystem(fixture.paths()).read_file(target.string(), 4096);
        if (c.read_error == 0) {
            EXPECT_EQ(read, "Board-ID: RPI-RP2");
            continue;
        }
        ASSERT_FALSE(read.has_value()) << static_cast<int>(c.planted);
        EXPECT_EQ(read.error().step, c.read_step);
        EXPECT_EQ(read.error().error.code, c.read_error) << read.error().error.debug_text();
    }
}

TEST(LinuxDriveFiles, ReadingStopsOneByteBeyondTheLimit) {
    LinuxDriveFixture fixture;
    const auto folder = fixture.make_folder("drive");
    LinuxDriveSystem drives(fixture.paths());

    std::ofstream(folder / "fits") << std::string(4096, 'a');
    EXPECT_EQ(drives.read_file((folder / "fits").string(), 4096), std::string(4096, 'a'));

    std::ofstream(folder / "one-more") << std::string(4097, 'a');
    // A sparse file far too large to hold in memory; only the limit's worth is ever read.
    std::filesystem::resize_file((std::ofstream(folder / "huge"), folder / "huge"),
                                 std::uintmax_t{64} << 30);
    for (const char* name : {"one-more", "huge"}) {
        const auto read = drives.read_file((folder / name).string(), 4096);
        ASSERT_FALSE(read.has_value()) << name;
        EXPECT_EQ(read.error().step, FileError::Step::Read);
        EXPECT_EQ(read.error().error.code, EFBIG);
    }

    // Devices are not ordinary files, even when the system's own.
    const auto zero = drives.read_file("/dev/zero", 4096);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().error.code, EINVAL);
}

} // namespace
