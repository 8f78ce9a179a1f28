// Bringing the synthesizer's boards to the carried firmware: the voice processor through its
// STM32 boot loader, the UI board through the chunk exchange with the voice-update firmware,
// and the USB board over its UF2 boot drive.
//
// Every procedure runs on the caller's thread, borrows what it is given for the one call and
// keeps nothing. Expected failures come back as a LinkError, which the caller logs; the
// procedures log none themselves. Log lines go to the target kestrin_core::firmware_update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrin_core/link_error.h"
#include "kestrin_core/midi_connection.h"
#include "kestrin_core/progress_reporter.h"
#include "kestrin_core/serial_connection.h"
#include "support/clock.h"

namespace kestrin_core {

// The first byte the voice processor's boot loader expects.
inline constexpr std::uint8_t BOOTLOADER_SYNC = 0x7F;
// Boot-loader commands; each goes out as the byte and its complement.
inline constexpr std::uint8_t EXTENDED_ERASE = 0x44;
inline constexpr std::uint8_t WRITE_MEMORY = 0x31;
inline constexpr std::size_t ERASE_PAGE_SIZE = 131'072; // bytes in one erase page of voice flash
inline constexpr std::size_t WRITE_BLOCK_SIZE = 256;    // bytes per Write Memory, and per UI chunk
inline constexpr std::uint32_t VOICE_FLASH_BASE = 0x0800'0000; // where the image's first byte goes
// How long an erase may take to be answered, whatever deadline the caller gives the rest.
inline constexpr TimeLimit ERASE_TIMEOUT{20, 0}; // 20 s

// Writes `image` into the voice processor's flash from VOICE_FLASH_BASE: StartBootloader on
// MIDI, the boot loader's sync, an erase of the pages the image needs, one Write Memory per
// 256 bytes, then StartVoice. `timeout` bounds every serial exchange but the erase's answer
// (ERASE_TIMEOUT). Every field of the exchange (the page count less one, each page number, each
// checksum, a block's address, count and data) is one write call of its own. Progress:
// "Connecting...", 0 and busy; "Erasing..."; "Programming...", not busy, then i / (blocks - 1)
// after block i.
//
// A serial step that fails ends the update at once with its LinkError (NACK: ConnectionError):
// nothing more is written and StartVoice is not sent. An image of WRITE_BLOCK_SIZE bytes or
// fewer is refused with IoError (InvalidInput) before anything is reported or sent: an empty
// one would be announced as the boot loader's code for erasing all flash. A MIDI command that
// cannot be sent is a fatal error of the calling thread.
LinkResult<> update_voice(std::span<const std::uint8_t> image, MidiConnection& midi,
                          SerialConnection& serial, ProgressReporter& progress, TimeLimit timeout);

// Sends `image` to the UI board's update peer, which speaks first: wait for '1', send the
// length (4 bytes, least significant first), wait up to ERASE_TIMEOUT for '1' while it erases,
// then send 256-byte chunks, each answered by '1'. `timeout` bounds every other exchange.
// Progress as update_voice, per chunk. Failures end the update at once with their LinkError;
// an image of WRITE_BLOCK_SIZE bytes or fewer is refused with IoError (InvalidInput) before
// anything is reported or sent.
LinkResult<> update_ui(std::span<const std::uint8_t> image, SerialConnection& serial,
                       ProgressReporter& progress, TimeLimit timeout);

// Asks the USB board over MIDI to reboot into its UF2 boot loader (when the synthesizer's MIDI
// ports can be opened at all; a board already in its boot loader has none), then scans the
// drives up to `attempts` times, sleeping `retry_delay` after every scan that finds no boot
// drive, and copies `image` onto the first boot drive found. ConnectionError when no scan finds
// one. Progress: "Connecting...", 0 and busy; "Programming..." just before the copy.
LinkResult<> update_usb(std::span<const std::uint8_t> image, ProgressReporter& progress,
                        unsigned attempts, support::Duration retry_delay);

// The information file in a UF2 boot drive's root folder, and the text in it that names the
// USB board's boot loader (compared exactly, case included).
inline constexpr std::string_view UF2_INFO_FILE_NAME = "INFO_UF2.TXT";
inline constexpr std::string_view UF2_BOARD_ID = "Board-ID: RPI-RP2";
// The boot ROM's information file holds a few short lines; anything longer is not one, and is
// not read further.
inline constexpr std::size_t UF2_INFO_FILE_MAX_SIZE = 4096; // bytes
// The name under which the image is written to the boot drive.
inline constexpr std::string_view UF2_FIRMWARE_FILE_NAME = "firmware.uf2";

// One scan of the drives, in the system's order: the root path of the first removable drive
// that `is_uf2_drive` accepts, or nothing. A drive name that is not valid text is a fatal error
// of the calling thread.
std::optional<std::string> find_uf2_drive();

// Whether the drive at `root_path` holds an information file that names the USB board's boot
// loader. A missing, unreadable or non-UTF-8 file means no, as does one that is a link, not an
// ordinary file, or longer than UF2_INFO_FILE_MAX_SIZE.
bool is_uf2_drive(const std::string& root_path);

// Writes `image` whole as "firmware.uf2" on the drive at `root_path`, replacing a file of that
// name, and flushes it to the device. A "firmware.uf2" that is a link or anything but an
// ordinary file of its own is left alone. A file that cannot be created or written whole is a
// fatal error of the calling thread; a flush that fails after every byte was written is logged
// at WARN and the copy counts as done.
void copy_uf2_file(std::span<const std::uint8_t> image, const std::string& root_path);

} // namespace kestrin_core
