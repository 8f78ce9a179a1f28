/*
 * Builds a throwaway root in the temporary directory holding a fake sysfs tree and a mountinfo
 * file, and removes it on destruction. add_block_device links sys/dev/block/<major>:<minor> to
 * sys/devices/<device>, and set_attribute writes files under that device folder. add_mount appends
 * mountinfo lines with increasing ids. paths() points the drive code at this root instead of the
 * real system.
 */
#include "testing/linux_drive_fixture.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace testing_support {
// Escapes the characters that mountinfo escapes, as three-digit octal. For example, "my disk"
// becomes "my\040disk" and a backslash becomes "\134".
std::string escape_mount_path(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\')
            out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
        else
            out.push_back(c);
    }
    return out;
}

// mkdtemp fills in the XXXXXX in place, so pattern afterwards names the created folder. An empty
// mountinfo is created so readers find it even with no mounts.
LinuxDriveFixture::LinuxDriveFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "drives-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    root_ = pattern;
    std::filesystem::create_directories(root_ / "sys" / "dev" / "block");
    std::filesystem::create_directories(root_ / "sys" / "devices");
    std::ofstream(root_ / "mountinfo").flush();
}

// The error_code form keeps the destructor from throwing if removal fails.
LinuxDriveFixture::~LinuxDriveFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void LinuxDriveFixture::add_block_device(std::string_view device, unsigned major, unsigned minor) {
    std::filesystem::create_directories(root_ / "sys" / "devices" / device);
    // Relative, as the kernel makes them: ../../devices/...
    std::filesystem::create_directory_symlink(std::filesystem::path("../..") / "devices" / device,
                                              root_ / "sys" / "dev" / "block" /
                                                  fmt::format("{}:{}", major, minor));
}

void LinuxDriveFixture::set_attribute(std::string_view device, std::string_view name,
                                      std::string_view value) {
    const auto folder = root_ / "sys" / "devices" / device;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name) << value << '\n';
}

// Each call uses one id both as the mount id and as the shared peer group. The parent id is always
// 1, the type vfat and the source /dev/x. For example, 8:1 at "/a b" gives "<id> 1 8:1 / /a\040b
// rw,relatime shared:<id> - vfat /dev/x rw".
void LinuxDriveFixture::add_mount(unsigned major, unsigned minor, const std::string& mount_point) {
    const int id = next_mount_id_++;
    add_mount_line(fmt::format("{} 1 {}:{} / {} rw,relatime shared:{} - vfat /dev/x rw", id, major,
                               minor, escape_mount_path(mount_point), id));
}

// Appends a line exactly as given, so tests can write lines in any shape.
void LinuxDriveFixture::add_mount_line(std::string_view line) {
    std::ofstream(root_ / "mountinfo", std::ios::app) << line << '\n';
}

std::filesystem::path LinuxDriveFixture::make_folder(std::string_view name) {
    const auto folder = root_ / name;
    std::filesystem::create_directories(folder);
    return folder;
}

// media and run/media are not created by the constructor; make_folder can create them when a test
// needs them.
kestrin_core::LinuxDrivePaths LinuxDriveFixture::paths() const {
    kestrin_core::LinuxDrivePaths paths;
    paths.mountinfo = root_ / "mountinfo";
    paths.sysfs_root = root_ / "sys";
    paths.media = root_ / "media";
    paths.run_media = root_ / "run" / "media";
    return paths;
}

} // namespace testing_support
