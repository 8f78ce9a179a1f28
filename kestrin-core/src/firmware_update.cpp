#include "kestrin_core/firmware_update.h"

#include <string_view>

#include "kestrin_core/drive_system.h"
#include "support/fatal.h"
#include "support/log.h"

namespace kestrin_core {
namespace {

constexpr std::string_view LOG_TARGET = "kestrin_core::firmware_update";

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code_point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code_point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code_point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code_point = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code_point = (code_point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        if ((length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000) ||
            (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF)
            return false;
        i += length;
    }
    return true;
}

std::string_view file_step_text(FileError::Step step) {
    switch (step) {
    case FileError::Step::Open:
        return "open";
    case FileError::Step::Read:
        return "read";
    case FileError::Step::Write:
        return "write";
    case FileError::Step::Sync:
        return "sync";
    }
    return "use";
}

} // namespace

std::optional<std::string> find_uf2_drive() {
    for (const ListedDrive& drive : drive_system().list_drives()) {
        if (!drive.root_path)
            support::raise_fatal("Drive name is not valid UTF-16", drive.root_path.error());
        const std::string& root = *drive.root_path;
        if (root.empty()) {
            LOG_DEBUG("Found drive with empty name");
            continue;
        }
        LOG_DEBUG("Checking drive {}", root);
        if (!drive.removable) {
            LOG_DEBUG("Not a removable drive");
            continue;
        }
        if (is_uf2_drive(root))
            return root;
    }
    return std::nullopt;
}

bool is_uf2_drive(const std::string& root_path) {
    LOG_DEBUG("Looking for info file in {}", root_path);
    auto content = drive_system().read_file(drive_file_path(root_path, UF2_INFO_FILE_NAME));
    if (!content && content.error().step == FileError::Step::Open) {
        LOG_DEBUG("Info file not found");
        return false;
    }
    if (!content) {
        LOG_ERROR("Error reading UF2 info file: {}", content.error().error.debug_text());
        return false;
    }
    if (!is_valid_utf8(*content)) {
        const support::OsError invalid{EILSEQ, "stream did not contain valid UTF-8"};
        LOG_ERROR("Error reading UF2 info file: {}", invalid.debug_text());
        return false;
    }
    if (content->find(UF2_BOARD_ID) != std::string::npos)
        return true;
    LOG_DEBUG("Not a RPI-RP2 info file");
    return false;
}

void copy_uf2_file(std::span<const std::uint8_t> image, const std::string& root_path) {
    const std::string path = drive_file_path(root_path, UF2_FIRMWARE_FILE_NAME);
    if (auto written = drive_system().write_file(path, image); !written) {
        support::raise_fatal(
            fmt::format("Couldn't {} {}", file_step_text(written.error().step), path),
            written.error().error.debug_text());
    }
}

} // namespace kestrin_core
