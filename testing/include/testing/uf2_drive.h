// The USB board's UF2 boot drive as a temporary folder: it holds "INFO_UF2.TXT" like the boot
// ROM's drive, and whatever the updater copies onto it stays there for the test to check.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/uf2.h"

namespace testing_support {

class Uf2Drive {
public:
    // The information file as the boot ROM writes it.
    static std::string default_info_text();

    // Creates a fresh folder under the system's temporary folder with "INFO_UF2.TXT" holding
    // `info_text`; nothing at all when `info_text` is empty (a removable drive of another kind).
    explicit Uf2Drive(std::string info_text = default_info_text());
    // Removes the folder and everything in it.
    ~Uf2Drive();
    Uf2Drive(const Uf2Drive&) = delete;
    Uf2Drive& operator=(const Uf2Drive&) = delete;

    // The drive's root path, ending in a path separator like a drive's root.
    std::string root() const;
    const std::filesystem::path& folder() const { return folder_; }

    // Makes "firmware.uf2" impossible to create or write (it becomes a folder, which stops even
    // a process with every permission).
    void refuse_writes();

    // The bytes of "firmware.uf2", or nothing when it is not there.
    std::optional<std::vector<std::uint8_t>> firmware_file() const;
    // What the board would flash from "firmware.uf2", or why it would not.
    std::expected<uf2::FlashImage, std::string> check_firmware() const;

private:
    std::filesystem::path folder_;
};

} // namespace testing_support
