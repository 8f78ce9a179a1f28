/*
 * Tests the boot-drive search, the info-file check and the firmware copy of the firmware update
 * code. The first group uses a fake drive system fed with Windows-style drive listings. Off
 * Windows, a second group uses the Linux backend over a fixture directory of block devices and
 * mount lines. Each fixture installs its drive system through a scoped guard, so find_uf2_drive,
 * is_uf2_drive and copy_uf2_file use it, and a memory logger records the lines those calls emit.
 * Most tests check both the result and the exact sequence of log lines, which pins down the order
 * in which drives are examined and where a scan stops.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kestrin_core/backends/windows_drive_strings.h"
#include "kestrin_core/firmware_update.h"
#include "support/fatal.h"
#include "testing/fake_drive_system.h"
#include "testing/memory_logger.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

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

// Info file text of a board waiting in its boot loader. The case table below shows that acceptance
// hinges on the line holding Board-ID: RPI-RP2, so the other lines only make the content
// realistic.
constexpr std::string_view BOOT_INFO = "UF2 Bootloader v3.0\n"
                                       "Model: Raspberry Pi RP2\n"
                                       "Board-ID: RPI-RP2\n";

// Expected form of a debug record from the update code: the level, the target in brackets, then
// the message, as the memory logger renders it.
std::string debug(std::string_view message) {
    return "DEBUG [kestrin_core::firmware_update] " + std::string(message);
}

// Windows' listing of the given buffer, with GetDriveTypeW's answer for each drive letter
// (DRIVE_FIXED 3 for the letters that are not listed as removable).
std::vector<ListedDrive> windows_listing(std::u16string_view buffer,
                                         const std::map<char, std::uint32_t>& types) {
    // The splitter yields optional pieces: an empty optional for a name that is not valid UTF-16,
    // and empty strings for the NULs at the end of the buffer. Every piece is kept, so the scan
    // under test sees them all, in order.
    std::vector<ListedDrive> drives;
    for (auto& piece : kestrin_core::split_logical_drive_strings({buffer.data(), buffer.size()})) {
        // The type stays 0 for an invalid or empty piece and for a letter absent from the map.
        // Only a letter mapped to DRIVE_REMOVABLE is listed as removable, so C with 3 is fixed and
        // E with 2 is removable.
        std::uint32_t type = 0;
        if (piece && !piece->empty() && types.contains((*piece)[0]))
            type = types.at((*piece)[0]);
        drives.push_back(ListedDrive{std::move(piece), type == kestrin_core::DRIVE_REMOVABLE});
    }
    return drives;
}

// Installs a fake drive system for the life of each test. The guard is built from drives, so
// drives is declared first: members are constructed in declaration order and destroyed in reverse,
// so the guard goes before the fake it refers to.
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

// Both drives carry the info file, so the result shows that drives are taken in listing order and
// the scan stops at the first match.
TEST_F(Uf2DriveOnWindowsListing, OnlyTheFirstOfTwoBootDrivesIsFound) {
    drives.set_drives(
        windows_listing(std::u16string_view(u"G:\\\0H:\\\0\0", 9), {{'G', 2}, {'H', 2}}));
    drives.set_file("G:\\INFO_UF2.TXT", std::string(BOOT_INFO));
    drives.set_file("H:\\INFO_UF2.TXT", std::string(BOOT_INFO));
    EXPECT_EQ(find_uf2_drive(), "G:\\");
}

TEST_F(Uf2DriveOnWindowsListing, ADriveNameThatIsNotUtf16EndsTheThreadOnlyWhenReached) {
    // 0xDC01 is a lone low surrogate, so the second name cannot be converted and its piece is an
    // empty optional.
    const char16_t bad[] = {u'C', u':', u'\\', 0, u'D', 0xDC01, u'\\', 0, 0};
    const std::u16string_view buffer(bad, std::size(bad));
    // With C removable and carrying the info file, the scan returns before it reaches the bad
    // name, so no error is raised.
    drives.set_drives(windows_listing(buffer, {{'C', 2}}));
    drives.set_file("C:\\INFO_UF2.TXT", std::string(BOOT_INFO));
    EXPECT_EQ(find_uf2_drive(), "C:\\");

    // An empty map makes C fixed, so the scan moves on to the bad piece and ends with a FatalError
    // instead of returning a value.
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
    // Each case pairs info-file text with the expected verdict and last log line. The match is
    // case-sensitive but tolerates surrounding text: a prefix, a suffix or a longer board name
    // still matches, while lower case or RP3 does not. An empty file is a plain rejection. Bytes
    // that are not UTF-8 make the read itself an error, even after a matching line.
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
    // The same path is rewritten and the log cleared for each case, so the last line belongs to
    // the current case. An accepted file ends on the lookup line because no success line is
    // written.
    for (const Case& c : cases) {
        logger->clear();
        drives.set_file("E:\\INFO_UF2.TXT", c.content);
        EXPECT_EQ(is_uf2_drive("E:\\"), c.accepted) << c.content;
        EXPECT_EQ(logger->lines().back(), c.last_line) << c.content;
    }
}

// The content would match, but the read step fails with EIO. The failure is logged at error level
// and the drive is reported as not a boot drive, without throwing.
TEST_F(Uf2DriveOnWindowsListing, AnInfoFileThatCannotBeReadIsAnErrorLineAndNoBootDrive) {
    drives.set_file("E:\\INFO_UF2.TXT", std::string(BOOT_INFO));
    drives.fail("E:\\INFO_UF2.TXT", FileError::Step::Read, support::OsError::from_errno(EIO));
    EXPECT_FALSE(is_uf2_drive("E:\\"));
    EXPECT_THAT(logger->lines(),
                ElementsAre(debug("Looking for info file in E:\\"),
                            "ERROR [kestrin_core::firmware_update] Error reading UF2 info file: Os "
                            "{ code: 5, kind: Other, message: \"Input/output error\" }"));
}

// A much longer earlier file checks that the copy truncates: only the six image bytes, a zero byte
// and 0xFF included, remain.
TEST_F(Uf2DriveOnWindowsListing, TheImageIsWrittenWholeAsFirmwareUf2) {
    drives.set_file("F:\\firmware.uf2", std::string(100000, 'o'));
    const std::vector<std::uint8_t> image{0x55, 0x46, 0x32, 0x0A, 0x00, 0xFF};
    copy_uf2_file(image, "F:\\");
    EXPECT_EQ(drives.file("F:\\firmware.uf2"), std::string("UF2\n\0\xff", 6));
}

// Both the open failure and the write failure are fatal. Each pass installs a fresh fake over the
// fixture's, so a failure injected for one step does not carry into the other. The message must
// name the target path and the OS error text.
TEST_F(Uf2DriveOnWindowsListing, AFirmwareFileThatCannotBeWrittenEndsTheThread) {
    const std::vector<std::uint8_t> image(512, 1);
    for (auto step : {FileError::Step::Open, FileError::Step::Write}) {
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

// The board reboots the moment it has the last block and takes the drive with it, often
// before the system has finished its flush: the file arrived, so the copy is done, and the
// next stage finds out whether the board came back.
TEST_F(Uf2DriveOnWindowsListing, AFlushThatFailsAfterTheLastByteIsOnlyAWarning) {
    // Only the sync step fails. The bytes are stored, so the call returns normally and logs a
    // single warning carrying the error's debug text.
    const std::vector<std::uint8_t> image(512, 1);
    drives.fail("F:\\firmware.uf2", FileError::Step::Sync, support::OsError::from_errno(EIO));
    EXPECT_NO_THROW(copy_uf2_file(image, "F:\\"));
    EXPECT_EQ(drives.file("F:\\firmware.uf2"), std::string(512, '\x01'));
    EXPECT_THAT(
        logger->lines(),
        ElementsAre("WARN [kestrin_core::firmware_update] Couldn't sync F:\\firmware.uf2: " +
                    support::OsError::from_errno(EIO).debug_text()));
}

#ifndef _WIN32
// While set, fsync flushes and then fails with EIO, as when the boot drive vanishes while the
// system writes its own records. This definition replaces the C library's for the whole test
// executable.
std::atomic<bool> fsync_fails{false};

// Sets the flag for one scope. The destructor also runs when an ASSERT returns early from a test,
// so later tests get the ordinary fsync back.
struct FailingFsync {
    FailingFsync() { fsync_fails = true; }
    ~FailingFsync() { fsync_fails = false; }
};
} // namespace

// Goes to the kernel through syscall so the call does not re-enter this same definition. A real
// failure is passed on unchanged. Only a successful flush is turned into -1 with errno EIO while
// the flag is set, so the data is already on disk when the error is reported.
extern "C" int fsync(int fd) {
    const auto flushed = static_cast<int>(::syscall(SYS_fsync, fd));
    if (flushed != 0 || !fsync_fails.load())
        return flushed;
    errno = EIO;
    return -1;
}

namespace {
using testing_support::LinuxDriveFixture;

// The same machine as a Linux desktop shows it: the root file system, a USB stick without
// information file and the board's boot drive, automounted by the desktop.
class Uf2DriveOnLinux : public ::testing::Test {
protected:
    // Three disks with device numbers 8:0, 8:16 and 8:32. The first is marked not removable on its
    // own node. The second's marker sits on its USB parent and reads removable rather than 1, and
    // the third reads 1. The tests expect both USB disks to be examined as removable.
    void SetUp() override {
        fixture.add_block_device("pci0000:00/ata1/block/sda", 8, 0);
        fixture.set_attribute("pci0000:00/ata1/block/sda", "removable", "0");
        fixture.add_block_device("pci0000:00/usb1/1-1/block/sdb", 8, 16);
        fixture.set_attribute("pci0000:00/usb1/1-1", "removable", "removable");
        fixture.add_block_device("pci0000:00/usb1/1-2/block/sdc", 8, 32);
        fixture.set_attribute("pci0000:00/usb1/1-2/block/sdc", "removable", "1");
        // Mount folders under the fixture root. Only the boot folder gets the info file, so the
        // stick is a removable drive without one.
        stick = fixture.make_folder("media/alice/STICK").string();
        boot = fixture.make_folder("media/alice/RPI-RP2").string();
        std::ofstream(boot + "/INFO_UF2.TXT") << BOOT_INFO;
    }

    LinuxDriveFixture fixture;
    std::string stick, boot;
    ScopedMemoryLogger logger;
};

TEST_F(Uf2DriveOnLinux, AFixedDriveAndOneWithoutInfoFileArePassedOverForTheBootDrive) {
    // Mount order is scan order: root, then stick, then boot.
    fixture.add_mount(8, 0, "/");
    fixture.add_mount(8, 16, stick);
    fixture.add_mount(8, 32, boot);
    kestrin_core::LinuxDriveSystem drives(fixture.paths());
    ScopedDriveSystem guard(drives);

    const auto found = find_uf2_drive();
    // ASSERT, so the dereference of found below only runs when a drive was found.
    ASSERT_EQ(found, boot);
    EXPECT_THAT(logger->lines(),
                ElementsAre(debug("Checking drive /"), debug("Not a removable drive"),
                            debug("Checking drive " + stick),
                            debug("Looking for info file in " + stick),
                            debug("Info file not found"), debug("Checking drive " + boot),
                            debug("Looking for info file in " + boot)));

    // An earlier copy is replaced, not appended to.
    std::ofstream(boot + "/firmware.uf2") << std::string(2048, 'x');
    // The 2048-byte earlier copy is longer than the 1024-byte image, so anything left of it would
    // show in the content read back.
    const std::vector<std::uint8_t> image(1024, 0xA5);
    copy_uf2_file(image, *found);
    std::ifstream written(boot + "/firmware.uf2", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(written)), {});
    EXPECT_EQ(content, std::string(1024, '\xa5'));
}

TEST_F(Uf2DriveOnLinux, AFlushThatFailsAfterTheLastByteLeavesTheFileWholeAndIsOnlyAWarning) {
    fixture.add_mount(8, 32, boot);
    kestrin_core::LinuxDriveSystem drives(fixture.paths());
    ScopedDriveSystem guard(drives);
    const std::vector<std::uint8_t> image(100000, 0x5A);
    FailingFsync failing;

    // Calling the backend directly shows that it reports the sync step with EIO even though every
    // byte was handed over. copy_uf2_file below must turn that same result into a warning.
    const auto written = drives.write_file(boot + "/firmware.uf2", image);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().step, FileError::Step::Sync);
    EXPECT_EQ(written.error().error.code, EIO);

    EXPECT_NO_THROW(copy_uf2_file(image, boot));
    std::ifstream file(boot + "/firmware.uf2", std::ios::binary);
    // 0x5A is the byte of 'Z', so this checks that all 100000 bytes landed.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), std::string(100000, 'Z'));
    EXPECT_THAT(logger->lines(),
                ElementsAre("WARN [kestrin_core::firmware_update] Couldn't sync " + boot +
                            "/firmware.uf2: Os { code: 5, kind: Other, message: \"Input/output "
                            "error\" }"));
}

// A Debian desktop's mount table while the board waits in its boot loader, mounted by the
// desktop for alice although the updater runs as root: of its 30 mounts, a scan looks at the
// few that are folders on file systems that hold files, and finds the boot drive.
TEST_F(Uf2DriveOnLinux, AScanOfADesktopLooksOnlyAtItsRealDrivesAndFindsTheBootDrive) {
    const std::string root = fixture.root().string();
    const std::string home = fixture.make_folder("home").string();
    const std::string efi = fixture.make_folder("boot/efi").string();
    const std::string hosts = root + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n";
    // Pseudo and memory file systems of a running system. None of them appears in the log, so each
    // is passed over before any drive check.
    for (const char* line : {
             "22 28 0:21 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw",
             "23 28 0:22 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw",
             "24 28 0:5 / /dev rw,nosuid,relatime shared:2 - devtmpfs udev rw,size=8131868k",
             "25 24 0:23 / /dev/pts rw,nosuid,noexec,relatime shared:3 - devpts devpts rw",
             "26 28 0:24 / /run rw,nosuid,nodev,noexec,relatime shared:5 - tmpfs tmpfs rw",
             "29 22 0:6 / /sys/kernel/security rw,nosuid shared:8 - securityfs securityfs rw",
             "30 24 0:26 / /dev/shm rw,nosuid,nodev shared:4 - tmpfs tmpfs rw",
             "31 26 0:27 / /run/lock rw,nosuid,nodev,noexec shared:6 - tmpfs tmpfs rw",
             "32 22 0:28 / /sys/fs/cgroup rw,nosuid,nodev,noexec shared:9 - cgroup2 cgroup2 rw",
             "33 22 0:29 / /sys/fs/pstore rw,nosuid,nodev,noexec shared:10 - pstore pstore rw",
             "34 22 0:30 / /sys/fs/bpf rw,nosuid,nodev,noexec shared:11 - bpf bpf rw,mode=700",
             "35 23 0:31 / /proc/sys/fs/binfmt_misc rw,relatime shared:13 - autofs systemd-1 rw",
             "36 24 0:20 / /dev/mqueue rw,nosuid,nodev,noexec shared:14 - mqueue mqueue rw",
             "37 24 0:32 / /dev/hugepages rw,relatime shared:15 - hugetlbfs hugetlbfs rw",
             "38 22 0:7 / /sys/kernel/debug rw,nosuid,nodev,noexec shared:16 - debugfs debugfs rw",
             "39 22 0:12 / /sys/kernel/tracing rw,nosuid,nodev,noexec shared:17 - tracefs tracefs "
             "rw",
             "40 22 0:33 / /sys/fs/fuse/connections rw,nosuid shared:18 - fusectl fusectl rw",
             "41 22 0:19 / /sys/kernel/config rw,nosuid,nodev,noexec shared:19 - configfs configfs "
             "rw",
             "42 35 0:34 / /proc/sys/fs/binfmt_misc rw,nosuid shared:20 - binfmt_misc binfmt_misc "
             "rw",
             "43 26 0:35 / /run/user/1000 rw,nosuid,nodev,relatime shared:21 - tmpfs tmpfs rw",
             "44 43 0:36 / /run/user/1000/gvfs rw,nosuid,nodev shared:22 - fuse.gvfsd-fuse "
             "gvfsd-fuse rw",
         })
        fixture.add_mount_line(line);
    // The same fixed disk is mounted three times. Each mount point is checked and rejected on its
    // own, so mounts of one device are not merged.
    fixture.add_mount(8, 0, "/");
    fixture.add_mount(8, 0, home);
    fixture.add_mount(8, 0, efi);
    // A bind mount of a single file from the fixed disk. It never shows in the log.
    fixture.add_mount_line("50 28 8:0 /etc/hosts " + hosts + " rw - ext4 /dev/sda2 rw");
    // The document portal of alice's session, which root may not look into.
    fixture.add_mount_line("45 43 0:37 / " + root +
                           "/run/user/1000/doc rw,nosuid,nodev shared:23 - fuse.portal portal rw");
    // A memory file system on a folder under the fixture root, also never checked.
    fixture.add_mount_line("51 28 0:38 / " + root +
                           "/tmp rw,nosuid,nodev shared:30 - tmpfs tmpfs rw");
    fixture.add_mount(8, 16, stick);
    fixture.add_mount(8, 32, boot);
    // A vfat drive listed after the boot drive. The scan ends at the boot drive, so this one is
    // never checked.
    fixture.add_mount_line("52 28 0:39 / " + root + "/later rw - vfat /dev/sdd1 rw");
    kestrin_core::LinuxDriveSystem drives(fixture.paths());
    ScopedDriveSystem guard(drives);

    ASSERT_EQ(find_uf2_drive(), boot);
    EXPECT_THAT(logger->lines(),
                ElementsAre(debug("Checking drive /"), debug("Not a removable drive"),
                            debug("Checking drive " + home), debug("Not a removable drive"),
                            debug("Checking drive " + efi), debug("Not a removable drive"),
                            debug("Checking drive " + stick),
                            debug("Looking for info file in " + stick),
                            debug("Info file not found"), debug("Checking drive " + boot),
                            debug("Looking for info file in " + boot)));
}

TEST_F(Uf2DriveOnLinux, AMountPointThatHoldsALineFeedIsLoggedOnOneLine) {
    // The folder name holds a line feed followed by text shaped like an error record.
    const std::string forged =
        fixture.make_folder("media/alice/x\nERROR [tessaly] forged").string();
    fixture.add_mount(8, 32, forged);
    kestrin_core::LinuxDriveSystem drives(fixture.paths());
    ScopedDriveSystem guard(drives);

    EXPECT_EQ(find_uf2_drive(), std::nullopt);
    // The expected text shows the line feed as a backslash and n. Each log record therefore stays
    // one line, and the text after the line feed never appears as a record of its own.
    const std::string shown = fixture.root().string() + "/media/alice/x\\nERROR [tessaly] forged";
    EXPECT_THAT(logger->lines(), ElementsAre(debug("Checking drive " + shown),
                                             debug("Looking for info file in " + shown),
                                             debug("Info file not found")));
}

TEST_F(Uf2DriveOnLinux, AnInfoFileThatCannotBeReadIsAnErrorLine) {
    // A directory named like the info file. Reading it fails with IsADirectory, which is logged as
    // an error and leaves the scan with no drive.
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

// A drive that only looks like the boot drive, as a user who wants the updater's hand on
// someone else's file would set it up. Each scan ends at once, without the file grown into
// memory, and the drive is passed over.
TEST_F(Uf2DriveOnLinux, InfoFilesThatAreNotOrdinarySmallFilesArePassedOver) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> plant;
        std::string last_line;
    };
    // A link to /dev/zero is reported as not found, so the link is not followed. The pipe is
    // refused with EINVAL as not a regular file, so no read is left waiting on it. The large file
    // is refused with EFBIG even though its first lines match.
    const Case cases[] = {
        {"link to a device that never ends",
         [](const auto& at) { std::filesystem::create_symlink("/dev/zero", at); },
         debug("Info file not found")},
        {"pipe that nobody writes to",
         [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "ERROR [kestrin_core::firmware_update] Error reading UF2 info file: Os { code: 22, kind: "
         "InvalidInput, message: \"not a regular file\" }"},
        {"board text followed by 64 GiB",
         [](const auto& at) {
             std::ofstream(at) << BOOT_INFO;
             // 64 << 30 is 68,719,476,736 bytes, that is 64 GiB, with the board text at its start.
             std::filesystem::resize_file(at, std::uintmax_t{64} << 30);
         },
         "ERROR [kestrin_core::firmware_update] Error reading UF2 info file: Os { code: 27, kind: "
         "Other, message: \"File too large\" }"},
    };
    for (const Case& c : cases) {
        logger->clear();
        const auto info = std::filesystem::path(boot) / "INFO_UF2.TXT";
        // The path is removed first because creating a link or a pipe fails on an existing name.
        // For the first case this also removes the file SetUp wrote.
        std::filesystem::remove(info);
        c.plant(info);
        EXPECT_FALSE(is_uf2_drive(boot)) << c.name;
        EXPECT_EQ(logger->lines().back(), c.last_line) << c.name;
    }
}

TEST_F(Uf2DriveOnLinux, AFirmwareFileLinkedToAUsersFileLeavesThatFileAlone) {
    const auto user_file = fixture.make_folder("home/alice") / "notes.txt";
    std::ofstream(user_file) << "keep me";
    // firmware.uf2 on the boot drive is a symbolic link to a file in a home folder, placed before
    // the drive is even found.
    std::filesystem::create_symlink(user_file, boot + "/firmware.uf2");
    fixture.add_mount(8, 32, boot);
    kestrin_core::LinuxDriveSystem drives(fixture.paths());
    ScopedDriveSystem guard(drives);

    const auto found = find_uf2_drive();
    ASSERT_EQ(found, boot);
    // The open fails on the link instead of following it, and that is fatal. The linked file still
    // reads keep me afterwards.
    try {
        copy_uf2_file(std::vector<std::uint8_t>(1024, 0xA5), *found);
        FAIL() << "no fatal error";
    } catch (const support::FatalError& error) {
        EXPECT_THAT(error.message(), HasSubstr("Couldn't open " + boot + "/firmware.uf2"));
        EXPECT_THAT(error.message(), HasSubstr("Too many levels of symbolic links"));
    }
    std::ifstream kept(user_file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "keep me");
}
#endif

} // namespace
