// A drive that may be the USB board's boot drive, with whatever its owner put there. The info
// file decides exactly when its text is small, valid UTF-8 and names the board; links, pipes
// and huge files are passed over without waiting or filling memory; and "firmware.uf2" is
// written whole, or refused with the file a link or second name points at left as it was.
//
// Input: the info file's kind, the kind of "firmware.uf2" already there, then the info text,
// which is also the image copied.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kestrin_core/backends/linux_drive_system.h"
#include "kestrin_core/drive_system.h"
#include "kestrin_core/firmware_update.h"
#include "support/fatal.h"
#include "testing/memory_logger.h"
#include "unicode_oracle.h"

namespace {

namespace fs = std::filesystem;

// Chooses what INFO_UF2.TXT is for this run. COUNT only bounds the modulo taken on the first input
// byte.
enum class InfoKind { File, LinkToFile, LinkToDevice, Pipe, Huge, COUNT };
// The two link kinds are the ones the copy must refuse, since writing through them would reach the
// user's file.
enum class FirmwareKind { Missing, File, LinkToUserFile, HardLinkToUserFile, COUNT };

constexpr std::string_view USER_TEXT = "the user's own file";

// One folder for the whole run: a drive root and a home folder beside it.
const fs::path& scratch() {
    // This is built once per process, so every run shares one unique folder. The atexit handler
    // removes the whole tree when the process ends.
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "uf2-fuzz-XXXXXX").string();
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "no scratch folder");
        fs::create_directories(fs::path(pattern) / "drive");
        fs::create_directories(fs::path(pattern) / "home");
        std::atexit([] { fs::remove_all(scratch()); });
        return fs::path(pattern);
    }();
    return folder;
}

std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<long>(content.size()));
}

// Gives the exact last log line expected when reading the info file fails with the given OsError.
std::string error_line(std::string_view debug_text) {
    return fmt::format("ERROR [kestrin_core::firmware_update] Error reading UF2 info file: {}",
                       debug_text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    // The first two bytes pick the kinds, so any shorter input is skipped.
    if (size < 2)
        return 0;
    const auto info_kind = static_cast<InfoKind>(data[0] % static_cast<int>(InfoKind::COUNT));
    const auto firmware_kind =
        static_cast<FirmwareKind>(data[1] % static_cast<int>(FirmwareKind::COUNT));
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

    const fs::path drive = scratch() / "drive";
    const fs::path info = drive / "INFO_UF2.TXT";
    const fs::path firmware = drive / "firmware.uf2";
    const fs::path user_file = scratch() / "home" / "notes.txt";
    // The folder outlives each run, so leftovers go first. fs::remove deletes a link or pipe
    // itself, not what it points to.
    for (const auto& path : {info, firmware, user_file})
        fs::remove(path);
    write(user_file, USER_TEXT);

    std::string expected_last;
    switch (info_kind) {
    case InfoKind::File:
        write(info, text);
        break;
    // A link is expected to be reported as missing rather than followed, even when its target
    // holds valid board text.
    case InfoKind::LinkToFile:
        write(user_file, text);
        fs::create_symlink(user_file, info);
        expected_last = "DEBUG [kestrin_core::firmware_update] Info file not found";
        break;
    case InfoKind::LinkToDevice:
        fs::create_symlink("/dev/zero", info);
        expected_last = "DEBUG [kestrin_core::firmware_update] Info file not found";
        break;
    // Opening a FIFO for reading blocks until a writer appears, so the expected result is an
    // error, not a wait.
    case InfoKind::Pipe:
        FUZZ_CHECK(::mkfifo(info.c_str(), 0600) == 0, "no pipe");
        expected_last = error_line(support::OsError{EINVAL, "not a regular file"}.debug_text());
        break;
    // This sets a 64 GiB size, 64 << 30, without writing that data, so the reader must reject on
    // size with EFBIG.
    case InfoKind::Huge:
        write(info, text);
        fs::resize_file(info, std::uintmax_t{64} << 30);
        expected_last = error_line(support::OsError::from_errno(EFBIG).debug_text());
        break;
    case InfoKind::COUNT:
        break;
    }
    bool expected = false;
    // Only a regular file can be accepted, and the checks run in this order. Text that is both too
    // large and invalid UTF-8 expects EFBIG.
    if (info_kind == InfoKind::File) {
        if (text.size() > kestrin_core::UF2_INFO_FILE_MAX_SIZE) {
            expected_last = error_line(support::OsError::from_errno(EFBIG).debug_text());
        } else if (!fuzz_oracle::is_utf8(text)) {
            expected_last = error_line(
                support::OsError{EILSEQ, "stream did not contain valid UTF-8"}.debug_text());
        } else if (text.find(kestrin_core::UF2_BOARD_ID) != std::string::npos) {
            expected = true;
        } else {
            expected_last = "DEBUG [kestrin_core::firmware_update] Not a RPI-RP2 info file";
        }
    }

    kestrin_core::LinuxDriveSystem drives;
    // The drive system is set globally here and cleared at the end, so the next run starts without
    // it.
    kestrin_core::set_drive_system(&drives);
    testing_support::ScopedMemoryLogger logger;
    const bool accepted = kestrin_core::is_uf2_drive(drive.string());
    FUZZ_CHECK(accepted == expected, "info kind {}: accepted {}", static_cast<int>(info_kind),
               accepted);
    // On rejection, only the logger's final line is compared, and it must exist.
    if (!expected) {
        const auto lines = logger->lines();
        FUZZ_CHECK(!lines.empty() && lines.back() == expected_last, "last line {:?}, not {:?}",
                   lines.empty() ? "" : lines.back(), expected_last);
    }

    // A hard link shares the user file's contents, so writing firmware.uf2 in place would change
    // that file too.
    if (firmware_kind == FirmwareKind::File)
        write(firmware, std::string(3000, 'o'));
    else if (firmware_kind == FirmwareKind::LinkToUserFile)
        fs::create_symlink(user_file, firmware);
    else if (firmware_kind == FirmwareKind::HardLinkToUserFile)
        fs::create_hard_link(user_file, firmware);
    // Taken after the links exist and after LinkToFile may have rewritten the user file with the
    // info text.
    const std::string user_before = content_of(user_file);
    const std::vector<std::uint8_t> image(text.begin(), text.end());
    bool refused = false;
    // Refusal is expected as a thrown FatalError. Any other exception escapes and ends the run.
    try {
        kestrin_core::copy_uf2_file(image, drive.string());
    } catch (const support::FatalError&) {
        refused = true;
    }
    const bool linked = firmware_kind == FirmwareKind::LinkToUserFile ||
                        firmware_kind == FirmwareKind::HardLinkToUserFile;
    // A missing or plain firmware.uf2 must be replaced by the image, and only the two link kinds
    // refused.
    FUZZ_CHECK(refused == linked, "firmware kind {}: refused {}", static_cast<int>(firmware_kind),
               refused);
    FUZZ_CHECK(content_of(user_file) == user_before, "the user's file changed");
    // For the link kinds, firmware.uf2 still names the user's file, which was already checked
    // unchanged above.
    if (!linked)
        FUZZ_CHECK(content_of(firmware) == text, "firmware.uf2 is not the image");
    kestrin_core::set_drive_system(nullptr);
    return 0;
}
