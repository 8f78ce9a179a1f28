// An in-memory drive system: a listing that tests set, files held as text, and failures on
// demand. Paths are whatever the listing's root paths make of them ("F:\INFO_UF2.TXT").
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrin_core/drive_system.h"
#include "testing/scoped_drive_system.h"

namespace testing_support {

class FakeDriveSystem final : public kestrin_core::DriveSystem {
public:
    void set_drives(std::vector<kestrin_core::ListedDrive> drives);
    void set_file(const std::string& path, std::string content);
    // Every later operation of `step` on `path` fails with `error`.
    void fail(const std::string& path, kestrin_core::FileError::Step step, support::OsError error);

    std::optional<std::string> file(const std::string& path) const;
    // How many listings were asked for.
    int listings() const;

    std::vector<kestrin_core::ListedDrive> list_drives() override;
    std::expected<std::string, kestrin_core::FileError> read_file(const std::string& path,
                                                                  std::size_t max_bytes) override;
    std::expected<void, kestrin_core::FileError>
    write_file(const std::string& path, std::span<const std::uint8_t> bytes) override;

private:
    std::optional<kestrin_core::FileError> failure(const std::string& path,
                                                   kestrin_core::FileError::Step step) const;

    mutable std::mutex mutex_;
    std::vector<kestrin_core::ListedDrive> drives_;
    std::map<std::string, std::string> files_;
    std::map<std::pair<std::string, kestrin_core::FileError::Step>, support::OsError> failures_;
    int listings_ = 0;
};

} // namespace testing_support
