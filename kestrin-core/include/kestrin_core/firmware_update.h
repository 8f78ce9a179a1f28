// Bringing the synthesizer's boards to the carried firmware: the USB board over its UF2 boot
// drive.
//
// Every procedure runs on the caller's thread, borrows what it is given for the one call and
// keeps nothing. Log lines go to the target kestrin_core::firmware_update.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrin_core {

// The information file in a UF2 boot drive's root folder, and the text in it that names the
// USB board's boot loader (compared exactly, case included).
inline constexpr std::string_view UF2_INFO_FILE_NAME = "INFO_UF2.TXT";
inline constexpr std::string_view UF2_BOARD_ID = "Board-ID: RPI-RP2";
// The name under which the image is written to the boot drive.
inline constexpr std::string_view UF2_FIRMWARE_FILE_NAME = "firmware.uf2";

// One scan of the drives, in the system's order: the root path of the first removable drive
// that `is_uf2_drive` accepts, or nothing. A drive name that is not valid text is a fatal error
// of the calling thread.
std::optional<std::string> find_uf2_drive();

// Whether the drive at `root_path` holds an information file that names the USB board's boot
// loader. A missing, unreadable or non-UTF-8 file means no.
bool is_uf2_drive(const std::string& root_path);

// Writes `image` whole as "firmware.uf2" on the drive at `root_path`, replacing a file of that
// name, and returns once it has reached the device. Every failure is a fatal error of the
// calling thread.
void copy_uf2_file(std::span<const std::uint8_t> image, const std::string& root_path);

} // namespace kestrin_core
