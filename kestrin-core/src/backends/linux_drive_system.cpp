#include "kestrin_core/backends/linux_drive_system.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "support/log.h"

namespace kestrin_core {
namespace {

constexpr std::string_view LOG_TARGET = "kestrin_core::firmware_update";

// Closes the descriptor on every path out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

private:
    int fd_;
};

// The first line of a sysfs attribute, without trailing blanks. Read through a descriptor of
// our own: a file stream's could not be kept from programs started meanwhile.
std::optional<std::string> read_attribute(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    Descriptor file(fd);
    // Attributes are short; sysfs hands out at most a page.
    std::array<char, 4096> buffer;
    ssize_t n = 0;
    do
        n = ::read(fd, buffer.data(), buffer.size());
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return std::nullopt;
    std::string value(buffer.data(), static_cast<std::size_t>(n));
    value.erase(std::min(value.find('\n'), value.size()));
    while (!value.empty() && value.back() == ' ')
        value.pop_back();
    return value;
}

// Whether a mount point is a folder, without waking an automounter. A mount of a single file
// or device node, or one hidden from this user, is nothing to look for files in.
bool is_folder(const std::string& mount_point) {
    struct stat status {};
    return ::fstatat(AT_FDCWD, mount_point.c_str(), &status,
                     AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(status.st_mode);
}

std::unexpected<FileError> file_error(FileError::Step step) {
    return std::unexpected(FileError{step, support::OsError::from_errno(errno)});
}

// A drive's files are whatever its owner put there: only an ordinary file is read or written,
// and one that is written must have no second name through which other data would change.
std::optional<FileError> refuse_unless_regular(int fd, FileError::Step step,
                                               bool only_name = false) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return FileError{step, support::OsError::from_errno(errno)};
    if (S_ISDIR(status.st_mode))
        return FileError{step, support::OsError::from_errno(EISDIR)};
    if (!S_ISREG(status.st_mode))
        return FileError{step, support::OsError{EINVAL, "not a regular file"}};
    if (only_name && status.st_nlink > 1)
        return FileError{step, support::OsError{EMLINK, "file has other hard links"}};
    return std::nullopt;
}

} // namespace

std::expected<std::vector<MountEntry>, support::OsError>
read_mount_table(const std::filesystem::path& path) {
    // libmount reads the table exactly as the kernel writes it: fields split at blanks only,
    // and \ooo escapes undone.
    std::unique_ptr<libmnt_table, decltype(&mnt_unref_table)> table(mnt_new_table(),
                                                                    &mnt_unref_table);
    if (!table)
        return std::unexpected(support::OsError::from_errno(ENOMEM));
    if (const int failed = mnt_table_parse_file(table.get(), path.c_str()); failed != 0)
        return std::unexpected(support::OsError::from_errno(failed < 0 ? -failed : EINVAL));

    std::unique_ptr<libmnt_iter, decltype(&mnt_free_iter)> iterator(mnt_new_iter(MNT_ITER_FORWARD),
                                                                    &mnt_free_iter);
    if (!iterator)
        return std::unexpected(support::OsError::from_errno(ENOMEM));
    std::vector<MountEntry> mounts;
    libmnt_fs* fs = nullptr;
    while (mnt_table_next_fs(table.get(), iterator.get(), &fs) == 0) {
        const char* target = mnt_fs_get_target(fs);
        if (!target)
            continue;
        const dev_t device = mnt_fs_get_devno(fs);
        mounts.push_back(MountEntry{target, major(device), minor(device),
                                    mnt_fs_is_pseudofs(fs) != 0, mnt_fs_is_netfs(fs) != 0});
    }
    return mounts;
}

LinuxDriveSystem::LinuxDriveSystem(LinuxDrivePaths paths) : paths_(std::move(paths)) {}

std::vector<ListedDrive> LinuxDriveSystem::list_drives() {
    std::vector<ListedDrive> drives;
    auto mounts = read_mount_table(paths_.mountinfo);
    if (!mounts) {
        LOG_WARN("Couldn't read the mount table {}: {}", paths_.mountinfo.string(),
                 mounts.error().debug_text());
        return drives;
    }
    for (MountEntry& mount : *mounts) {
        if (mount.pseudo || (!mount.network && !is_folder(mount.mount_point)))
            continue;
        const bool removable = is_removable(mount);
        drives.push_back(ListedDrive{std::move(mount.mount_point), removable});
    }
    return drives;
}

bool LinuxDriveSystem::in_media_folder(const std::filesystem::path& mount_point) const {
    const std::filesystem::path parent = mount_point.parent_path();
    const std::filesystem::path grandparent = parent.parent_path();
    // A root path has itself as parent, so "/" never counts as inside anything.
    if (parent == mount_point)
        return false;
    return parent == paths_.media || (grandparent != parent && (grandparent == paths_.media ||
                                                                grandparent == paths_.run_media));
}

bool LinuxDriveSystem::is_removable(const MountEntry& mount) const {
    // Desktops mount what the user plugs in here, whatever the device looks like to the kernel.
    if (in_media_folder(mount.mount_point))
        return true;

    // The block device's own "removable" is 1 for media that can leave the drive; devices
    // above it (the whole disk of a partition, the USB device) say "removable" when they sit
    // on a hot-pluggable port. Either way the drive can come and go.
    std::error_code error;
    const std::filesystem::path link =
        paths_.sysfs_root / "dev" / "block" /
        (std::to_string(mount.major) + ":" + std::to_string(mount.minor));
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

std::expected<std::string, FileError> LinuxDriveSystem::read_file(const std::string& path,
                                                                  std::size_t max_bytes) {
    // Not blocking keeps a pipe from holding the scan until something writes to it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return file_error(FileError::Step::Open);
    Descriptor file(fd);
    if (auto refused = refuse_unless_regular(fd, FileError::Step::Read))
        return std::unexpected(*refused);
    std::string content;
    std::array<char, 4096> buffer;
    for (;;) {
        // One byte beyond the limit tells a file that is too long from one that just fits.
        const std::size_t room = max_bytes - content.size();
        const std::size_t wanted = room < buffer.size() ? room + 1 : buffer.size();
        const ssize_t n = ::read(fd, buffer.data(), wanted);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return file_error(FileError::Step::Read);
        if (n == 0)
            break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
        if (content.size() > max_bytes)
            return std::unexpected(
                FileError{FileError::Step::Read, support::OsError::from_errno(EFBIG)});
    }
    return content;
}

std::expected<void, FileError> LinuxDriveSystem::write_file(const std::string& path,
                                                            std::span<const std::uint8_t> bytes) {
    // The file is emptied only once it is known to be an ordinary file of its own: O_TRUNC
    // would empty whatever a second name points at, and opening a pipe for writing without
    // O_NONBLOCK waits for a reader.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return file_error(FileError::Step::Open);
    Descriptor file(fd);
    if (auto refused = refuse_unless_regular(fd, FileError::Step::Open, true))
        return std::unexpected(*refused);
    if (::ftruncate(fd, 0) != 0)
        return file_error(FileError::Step::Write);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0)
            return file_error(FileError::Step::Write);
        written += static_cast<std::size_t>(n);
    }
    // Without this the bytes may still sit in the page cache when the board, having seen the
    // whole file arrive, reboots and the drive disappears with them. That reboot can also make
    // the flush itself fail once the board has everything: reported as its own step, for the
    // caller to weigh.
    if (::fsync(fd) != 0)
        return file_error(FileError::Step::Sync);
    return {};
}

} // namespace kestrin_core
