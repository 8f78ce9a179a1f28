#include "kestrin_core/firmware_update.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <variant>

#include "kestrin_core/drive_system.h"
#include "support/fatal.h"
#include "support/log.h"
#include "support/utf8.h"

namespace kestrin_core {
namespace {

constexpr std::string_view LOG_TARGET = "kestrin_core::firmware_update";

// Hands a step's failure up unchanged: the update ends at the first one.
#define TRY(step)                                                                                  \
    do {                                                                                           \
        if (auto result = (step); !result)                                                         \
            return std::unexpected(std::move(result.error()));                                     \
    } while (0)

constexpr std::size_t ceil_div(std::size_t value, std::size_t divisor) {
    return value / divisor + (value % divisor != 0);
}

// The procedures divide progress by (blocks - 1) and the voice update would announce an empty
// image as "erase everything", so an image must be longer than one block.
LinkResult<> refuse_short_image(std::span<const std::uint8_t> image) {
    if (image.size() > WRITE_BLOCK_SIZE)
        return {};
    return std::unexpected(LinkError::io_error(support::OsError{
        EINVAL, fmt::format("firmware image of {} bytes is too short to send", image.size())}));
}

LinkResult<> write_bytes(SerialConnection& serial, std::span<const std::uint8_t> bytes,
                         TimeLimit timeout) {
    return write_with_timeout(serial, bytes, timeout);
}

LinkResult<> write_byte(SerialConnection& serial, std::uint8_t byte, TimeLimit timeout) {
    return write_with_timeout(serial, std::span<const std::uint8_t>(&byte, 1), timeout);
}

std::array<std::uint8_t, 2> big_endian(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::array<std::uint8_t, 4> big_endian(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::uint8_t xor_of(std::span<const std::uint8_t> bytes, std::uint8_t start = 0) {
    for (std::uint8_t byte : bytes)
        start ^= byte;
    return start;
}

void report_start(ProgressReporter& progress) {
    progress.set_status("Connecting...");
    progress.set_progress(0.0f);
    progress.set_indeterminate(true);
}

void send_or_die(MidiConnection& midi, SysexCommand command, std::string_view failure) {
    if (auto sent = send_sysex_command(midi, command); !sent)
        support::raise_fatal(failure, sent.error().debug_text());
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

LinkResult<> update_voice(std::span<const std::uint8_t> image, MidiConnection& midi,
                          SerialConnection& serial, ProgressReporter& progress, TimeLimit timeout) {
    TRY(refuse_short_image(image));

    LOG_INFO("Connecting to voice");
    report_start(progress);

    LOG_DEBUG("Starting bootloader");
    send_or_die(midi, SysexCommand::StartBootloader, "Failed to send StartBootloader");
    // The drain waits until the port has been silent for a second, which is also the time the
    // processor needs to come up in its boot loader.
    clear(serial);

    LOG_DEBUG("Connecting to bootloader");
    TRY(write_byte(serial, BOOTLOADER_SYNC, timeout));
    TRY(wait_for_ack(serial, timeout));

    const auto pages = static_cast<std::uint16_t>(ceil_div(image.size(), ERASE_PAGE_SIZE));
    LOG_INFO("Erasing voice: {} pages", pages);
    progress.set_status("Erasing...");
    TRY(send_bootloader_command(serial, EXTENDED_ERASE, timeout));
    // Each field goes out as a write of its own, the page list one page to a write, so a write
    // that fails ends the update at that field: nothing after it is written or logged.
    const auto page_count_less_one = big_endian(static_cast<std::uint16_t>(pages - 1));
    TRY(write_bytes(serial, page_count_less_one, timeout));
    std::uint8_t erase_checksum = xor_of(page_count_less_one);
    for (std::uint16_t page = 0; page < pages; ++page) {
        const auto number = big_endian(page);
        TRY(write_bytes(serial, number, timeout));
        erase_checksum = xor_of(number, erase_checksum);
    }
    LOG_DEBUG("Sending checksum");
    TRY(write_byte(serial, erase_checksum, timeout));
    LOG_DEBUG("Waiting for voice");
    TRY(wait_for_ack(serial, ERASE_TIMEOUT));

    LOG_INFO("Programming voice");
    progress.set_status("Programming...");
    progress.set_indeterminate(false);
    const std::size_t blocks = ceil_div(image.size(), WRITE_BLOCK_SIZE);
    const auto divisor = static_cast<float>(blocks - 1);
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t offset = i * WRITE_BLOCK_SIZE;
        const auto block = image.subspan(offset, std::min(WRITE_BLOCK_SIZE, image.size() - offset));

        TRY(send_bootloader_command(serial, WRITE_MEMORY, timeout));
        const auto address = big_endian(static_cast<std::uint32_t>(VOICE_FLASH_BASE + offset));
        TRY(write_bytes(serial, address, timeout));
        TRY(write_byte(serial, xor_of(address), timeout));
        TRY(wait_for_ack(serial, timeout));

        const auto count_less_one = static_cast<std::uint8_t>(block.size() - 1);
        TRY(write_byte(serial, count_less_one, timeout));
        TRY(write_bytes(serial, block, timeout));
        TRY(write_byte(serial, xor_of(block, count_less_one), timeout));
        TRY(wait_for_ack(serial, timeout));

        progress.set_progress(static_cast<float>(i) / divisor);
    }

    LOG_DEBUG("Starting voice");
    send_or_die(midi, SysexCommand::StartVoice, "Failed to send StartVoice");
    return {};
}

LinkResult<> update_ui(std::span<const std::uint8_t> image, SerialConnection& serial,
                       ProgressReporter& progress, TimeLimit timeout) {
    TRY(refuse_short_image(image));

    LOG_INFO("Connecting to UI");
    report_start(progress);
    // The peer speaks first; a '1' it sent before this call already waits in the port.
    TRY(wait_for_ready(serial, timeout));

    LOG_INFO("Erasing UI");
    progress.set_status("Erasing...");
    const auto length = static_cast<std::uint32_t>(image.size());
    const std::array<std::uint8_t, 4> length_bytes{
        static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    TRY(write_bytes(serial, length_bytes, timeout));
    LOG_DEBUG("Waiting for UI");
    TRY(wait_for_ready(serial, ERASE_TIMEOUT));

    LOG_INFO("Programming UI");
    progress.set_status("Programming...");
    progress.set_indeterminate(false);
    const std::size_t chunks = ceil_div(image.size(), WRITE_BLOCK_SIZE);
    const auto divisor = static_cast<float>(chunks - 1);
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t offset = i * WRITE_BLOCK_SIZE;
        TRY(write_bytes(serial,
                        image.subspan(offset, std::min(WRITE_BLOCK_SIZE, image.size() - offset)),
                        timeout));
        TRY(wait_for_ready(serial, timeout));
        progress.set_progress(static_cast<float>(i) / divisor);
    }
    return {};
}

LinkResult<> update_usb(std::span<const std::uint8_t> image, ProgressReporter& progress,
                        unsigned attempts, support::Duration retry_delay) {
    LOG_INFO("Connecting to USB");
    report_start(progress);

    // Without the synthesizer's MIDI ports the board may already sit in its boot loader, so
    // the scans run either way.
    if (auto midi = open_midi_connection(
            [](std::uint64_t, std::span<const std::uint8_t>, std::monostate&) {},
            std::monostate{})) {
        LOG_DEBUG("Booting to mass storage mode");
        // A board that rebooted at once may not confirm the send; the scans tell.
        (void)send_sysex_command(*midi, SysexCommand::EnterMassStorage);
    }

    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
        LOG_DEBUG("Trying to copy USB firmware to mass storage");
        if (auto drive = find_uf2_drive()) {
            progress.set_status("Programming...");
            copy_uf2_file(image, *drive);
            return {};
        }
        support::clock().sleep_for(retry_delay);
    }
    return std::unexpected(LinkError::connection_error());
}

std::optional<std::string> find_uf2_drive() {
    for (const ListedDrive& drive : drive_system().list_drives()) {
        if (!drive.root_path)
            support::raise_fatal("Drive name is not valid UTF-16", drive.root_path.error());
        const std::string& root = *drive.root_path;
        if (root.empty()) {
            LOG_DEBUG("Found drive with empty name");
            continue;
        }
        // A mount point may hold any byte but NUL, line feeds included.
        LOG_DEBUG("Checking drive {}", support::log::escaped(root));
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
    LOG_DEBUG("Looking for info file in {}", support::log::escaped(root_path));
    auto content = drive_system().read_file(drive_file_path(root_path, UF2_INFO_FILE_NAME),
                                            UF2_INFO_FILE_MAX_SIZE);
    if (!content && content.error().step == FileError::Step::Open) {
        LOG_DEBUG("Info file not found");
        return false;
    }
    if (!content) {
        LOG_ERROR("Error reading UF2 info file: {}", content.error().error.debug_text());
        return false;
    }
    if (!support::is_valid_utf8(*content)) {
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
    auto written = drive_system().write_file(path, image);
    if (written)
        return;
    const FileError& failure = written.error();
    // Every byte was written. The boot ROM reboots the moment it has the last block, so the
    // drive often vanishes while the system still flushes its own records: a failed flush does
    // not mean the board lacks its firmware. The next stage's retries find out whether it came
    // back.
    if (failure.step == FileError::Step::Sync) {
        LOG_WARN("Couldn't sync {}: {}", support::log::escaped(path), failure.error.debug_text());
        return;
    }
    support::raise_fatal(fmt::format("Couldn't {} {}", file_step_text(failure.step), path),
                         failure.error.debug_text());
}

} // namespace kestrin_core
