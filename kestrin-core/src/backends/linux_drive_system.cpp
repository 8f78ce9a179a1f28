#include "kestrin_core/backends/linux_drive_system.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <fcntl.h>

#include "support/log.h"

namespace kestrin_core {
namespace {

constexpr std::string_view LOG_TARGET = "kestrin_core::firmware_update";

struct Mount {
    unsigned major = 0;
    unsigned minor = 0;
    std::string mount_point;
};

// The mount table escapes blanks, tabs, line feeds and backslashes in paths as \ooo.
std::string unescape_mount_path(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i > 3) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>(std::stoi(std::string(digits), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// One line: "36 35 98:0 /root /mount/point options [optional fields] - fstype source ...".
std::optional<Mount> parse_mountinfo_line(const std::string& line) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    if (!(fields >> id >> parent >> device >> root >> mount_point))
        return std::nullopt;
    const std::size_t colon = device.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    Mount mount;
    try {
        mount.major = static_cast<unsigned>(std::stoul(device.substr(0, colon)));
        mount.minor = static_cast<unsigned>(std::stoul(device.substr(colon + 1)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    mount.mount_point = unescape_mount_path(mount_point);
    return mount;
}

std::optional<std::string> read_attribute(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file)
        return std::nullopt;
    std::string value;
    std::getline(file, value);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\n'))
        value.pop_back();
    return value;
}

std::unexpected<FileError> file_error(FileError::Step step) {
    return std::unexpected(FileError{step, support::OsError::from_errno(errno)});
}

} // namespace

LinuxDrivePaths LinuxDrivePaths::system() {
    LinuxDrivePaths paths;
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        paths.user_name = found->pw_name;
    else if (const char* user = std::getenv("USER"))
        paths.user_name = user;
    return paths;
}

LinuxDriveSystem::LinuxDriveSystem(LinuxDrivePaths paths) : paths_(std::move(paths)) {}

std::vector<ListedDrive> LinuxDriveSystem::list_drives() {
    std::vector<ListedDrive> drives;
    std::ifstream table(paths_.mountinfo);
    if (!table) {
        LOG_WARN("Couldn't read the mount table {}", paths_.mountinfo.string());
        return drives;
    }
    std::string line;
    while (std::getline(table, line)) {
        if (auto mount = parse_mountinfo_line(line)) {
            const bool removable = is_removable(mount->major, mount->minor, mount->mount_point);
            drives.push_back(ListedDrive{std::move(mount->mount_point), removable});
        }
    }
    return drives;
}

bool LinuxDriveSystem::is_removable(unsigned major, unsigned minor,
                                    const std::string& mount_point) const {
    // Desktops mount what the user plugs in here, whatever the device looks like to the kernel.
    const std::filesystem::path parent = std::filesystem::path(mount_point).parent_path();
    std::vector<std::filesystem::path> media_folders{"/media"};
    if (!paths_.user_name.empty()) {
        media_folders.push_back(std::filesystem::path("/media") / paths_.user_name);
        media_folders.push_back(std::filesystem::path("/run/media") / paths_.user_name);
    }
    for (const auto& folder : media_folders) {
        if (parent == folder && mount_point != folder)
            return true;
    }

    // The block device's own "removable" is 1 for media that can leave the drive; devices
    // above it (the whole disk of a partition, the USB device) say "removable" when they sit
    // on a hot-pluggable port. Either way the drive can come and go.
    std::error_code error;
    const std::filesystem::path link =
        paths_.sysfs_root / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    std::filesystem::path device = std::filesystem::canonical(link, error);
    if (error)
        return false;
    const std::filesystem::path root = std::filesystem::canonical(paths_.sysfs_root, error);
    if (error)
        return false;
    // Only sysfs itself is walked, up to (not including) its root.
    auto inside_sysfs = [&root](const std::filesystem::path& path) {
        const auto relative = path.lexically_relative(root);
        return !relative.empty() && relative != "." && *relative.begin() != "..";
    };
    while (inside_sysfs(device)) {
        if (auto value = read_attribute(device / "removable");
            value && (*value == "1" || *value == "removable"))
            return true;
        device = device.parent_path();
    }
    return false;
}

std::expected<std::string, FileError> LinuxDriveSystem::read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return file_error(FileError::Step::Open);
    std::string content;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            auto failure = file_error(FileError::Step::Read);
            ::close(fd);
            return failure;
        }
        if (n == 0)
            break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::expected<void, FileError> LinuxDriveSystem::write_file(const std::string& path,
                                                            std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return file_error(FileError::Step::Open);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0) {
            auto failure = file_error(FileError::Step::Write);
            ::close(fd);
            return failure;
        }
        written += static_cast<std::size_t>(n);
    }
    // Without this the bytes may still sit in the page cache when the board, having seen the
    // whole file arrive, reboots and the drive disappears with them.
    if (::fsync(fd) != 0) {
        auto failure = file_error(FileError::Step::Sync);
        ::close(fd);
        return failure;
    }
    ::close(fd);
    return {};
}

} // namespace kestrin_core
