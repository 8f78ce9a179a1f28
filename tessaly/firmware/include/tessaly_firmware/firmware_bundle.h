// The firmware bundle this program carries: the four images and the constants that name them.
//
// The images are part of the program's read-only data, put there at build time from the files
// next to this library; nothing reads them from disk at run time. Each is handed whole and
// unchanged to one update procedure, which uses its bytes and its length and nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tessaly {

// The bundle's version, logged at start and shown as the version the update installs.
inline constexpr std::string_view FIRMWARE_VERSION = "1.3.1";

// The firmware hash that the USB board reports once it runs USB_FIRMWARE_IMAGE; equal means
// that image is already installed. The text is the number's lower-case hexadecimal digits.
inline constexpr std::string_view UPDATER_VERSION_HASH_TEXT = "fbaa2401424";
inline constexpr std::uint64_t UPDATER_VERSION_HASH = 0xfbaa2401424;

// The USB board's firmware (an RP2040): a UF2 file of 214 blocks, written whole onto the
// board's boot drive.
extern const std::span<const std::uint8_t> USB_FIRMWARE_IMAGE;
// Firmware for the voice processor that, once started, receives the UI board's image over the
// serial link; a raw flash image from 0x08000000.
extern const std::span<const std::uint8_t> VOICE_UPDATE_FIRMWARE_IMAGE;
// The UI board's firmware (an RP2040): the raw content of its flash from the first byte on.
extern const std::span<const std::uint8_t> UI_FIRMWARE_IMAGE;
// The voice processor's firmware, replacing the one above; a raw flash image from 0x08000000.
extern const std::span<const std::uint8_t> VOICE_FIRMWARE_IMAGE;

} // namespace tessaly
