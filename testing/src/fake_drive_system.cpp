/*
 * Keeps a list of drives and a map from path to file content in memory, behind one mutex, for code
 * that lists drives and reads and writes files. Tests set the drives and files, arrange failures
 * keyed by path and step, then check the written contents and how often the drives were listed.
 * read_file and write_file check the arranged failures in the order a real open, read, write and
 * sync would meet them.
 */
#include "testing/fake_drive_system.h"

#include <cerrno>

namespace testing_support {

using kestrin_core::FileError;

void FakeDriveSystem::set_drives(std::vector<kestrin_core::ListedDrive> drives) {
    std::lock_guard lock(mutex_);
    drives_ = std::move(drives);
}

void FakeDriveSystem::set_file(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(content);
}

void FakeDriveSystem::fail(const std::string& path, FileError::Step step, support::OsError error) {
    std::lock_guard lock(mutex_);
    // A later call for the same path and step replaces the earlier error; the failure then applies
    // to every later call on that path.
    failures_[{path, step}] = std::move(error);
}

std::optional<std::string> FakeDriveSystem::file(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = files_.find(path);
    if (found == files_.end())
        return std::nullopt;
    return found->second;
}

// Counts the list_drives calls, so tests can check how often the code looked for drives.
int FakeDriveSystem::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

std::vector<kestrin_core::ListedDrive> FakeDriveSystem::list_drives() {
    std::lock_guard lock(mutex_);
    ++listings_;
    return drives_;
}

// Called by read_file and write_file with mutex_ already held; it takes no lock itself.
std::optional<FileError> FakeDriveSystem::failure(const std::string& path,
                                                  FileError::Step step) const {
    auto found = failures_.find({path, step});
    if (found == failures_.end())
        return std::nullopt;
    return FileError{step, found->second};
}

std::expected<std::string, FileError> FakeDriveSystem::read_file(const std::string& path,
                                                                 std::size_t max_bytes) {
    std::lock_guard lock(mutex_);
    // An arranged Open failure comes before the missing-file check; a missing file fails at Open
    // with ENOENT.
    if (auto failed = failure(path, FileError::Step::Open))
        return std::unexpected(*failed);
    auto found = files_.find(path);
    if (found == files_.end())
        return std::unexpected(
            FileError{FileError::Step::Open, support::OsError::from_errno(ENOENT)});
    if (auto failed = failure(path, FileError::Step::Read))
        return std::unexpected(*failed);
    // A file larger than max_bytes fails at Read with EFBIG: 10 bytes with max_bytes 9 fail, with
    // max_bytes 10 pass.
    if (found->second.size() > max_bytes)
        return std::unexpected(
            FileError{FileError::Step::Read, support::OsError::from_errno(EFBIG)});
    return found->second;
}

std::expected<void, FileError> FakeDriveSystem::write_file(const std::string& path,
                                                           std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    if (auto failed = failure(path, FileError::Step::Open))
        return std::unexpected(*failed);
    // A failed write leaves the file created and emptied, as a real one would; a failed flush
    // comes after every byte was written.
    if (auto failed = failure(path, FileError::Step::Write)) {
        files_[path].clear();
        return std::unexpected(*failed);
    }
    // The whole content is replaced, so a shorter write leaves nothing of the old bytes.
    files_[path].assign(bytes.begin(), bytes.end());
    // A Sync failure is reported after the new content has been stored, so file() shows it.
    if (auto failed = failure(path, FileError::Step::Sync))
        return std::unexpected(*failed);
    return {};
}

} // namespace testing_support
