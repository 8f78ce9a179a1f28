// The computer's drives and the files on them, as the USB board update sees them: a listing of
// root paths in the system's order, whether each is removable, and whole-file reads and writes.
//
// The update procedures reach it only through `drive_system()`, so that tests can list fixture
// drives and Windows can list its drive letters behind the same calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "support/os_error.h"

namespace kestrin_core {

// One entry of a drive listing.
struct ListedDrive {
    // The drive's root path as text ("E:\", "/media/user/RPI-RP2"); empty for the empty
    // entries a Windows listing ends with. When the system's name for the drive is not valid
    // text, the error holds a description of why.
    std::expected<std::string, std::string> root_path;
    // Whether the system reports the drive as removable; meaningless for empty entries.
    bool removable = false;

    bool operator==(const ListedDrive&) const = default;
};

// A failed file operation: which step failed and the operating system's error.
struct FileError {
    enum class Step : std::uint8_t { Open, Read, Write, Sync };
    Step step;
    support::OsError error;
};

class DriveSystem {
public:
    virtual ~DriveSystem() = default;

    // Every drive in the system's order, empty entries included. A listing that fails is
    // reported as the system reports it (an empty listing, or one empty entry on Windows).
    virtual std::vector<ListedDrive> list_drives() = 0;

    // The whole content of the ordinary file at `path`, which holds at most `max_bytes`.
    // Whatever is on a drive is outside input: a link in the last path component is not
    // followed (Step::Open); a folder, device or pipe is refused without waiting on it (the
    // step at which the back end finds out); a file longer than `max_bytes` is refused at
    // Step::Read, having read no more than `max_bytes` + 1 bytes. Otherwise Step::Open when the
    // file cannot be opened, Step::Read when it cannot be read.
    virtual std::expected<std::string, FileError> read_file(const std::string& path,
                                                            std::size_t max_bytes) = 0;

    // Creates the file at `path` (or empties it when present), writes all of `bytes`, flushes
    // them to the device and closes it, so that the bytes leave the system's cache before a
    // boot drive that has the whole file vanishes. Step::Sync means every byte was written and
    // only the flush failed. Only an ordinary file with no other name is written: a link,
    // folder, device or pipe at `path`, or a file with a second hard link, is refused
    // (Step::Open) and left as it was.
    virtual std::expected<void, FileError> write_file(const std::string& path,
                                                      std::span<const std::uint8_t> bytes) = 0;
};

// The process's drive system: the platform's unless a test has installed another.
DriveSystem& drive_system();

// Installs `replacement` as the process's drive system (nullptr restores the platform's). It
// must outlive every use; tests install it before the code under test starts any thread.
void set_drive_system(DriveSystem* replacement);

// `file_name` on the drive with root path `root`: a separator goes between them only when the
// root does not already end in one.
std::string drive_file_path(const std::string& root, std::string_view file_name);

} // namespace kestrin_core
