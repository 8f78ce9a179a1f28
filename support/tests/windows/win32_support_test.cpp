/*
 * Windows-only tests of the file logger under real file sharing, of fatal-error backtraces, of the
 * PE symbol parser behind them, of Windows error codes, and of UTF-8/UTF-16 conversion. LogFolder
 * tests open the log as a second program would, with full sharing, and reread it from the start
 * after each record. The backtrace tests raise from a named function. They also feed truncated or
 * corrupted copies of the running executable to the parser, which may only return fewer names.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "backends/pe_symbols.h"
#include "support/backends/win32.h"
#include "support/fatal.h"
#include "support/file_logger.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class LogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is only removed here, not created: FileLogger::open must create it itself.
        root_ = std::filesystem::temp_directory_path() /
                (L"log-test-" + std::to_wstring(GetCurrentProcessId()));
        std::filesystem::remove_all(root_);
    }
    void TearDown() override {
        support::log::set_logger(nullptr);
        std::filesystem::remove_all(root_);
    }

    // Opens the file as another program would while the logger has it: for reading, sharing
    // everything.
    HANDLE open_as_reader(const std::filesystem::path& path) {
        // DELETE access lets the test later mark the file for deletion through this handle. The
        // share flags let the open succeed while the logger holds the file for writing.
        return CreateFileW(path.c_str(), GENERIC_READ | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    std::string read_all(HANDLE file) {
        std::string text(4096, '\0');
        DWORD count = 0;
        // Rewinds first, so each call returns the whole file and not only what arrived since the
        // last read. Anything past 4096 bytes is not read.
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        if (!ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &count, nullptr))
            return "<read failed>";
        text.resize(count);
        return text;
    }

    void log(std::string_view message) {
        // Goes straight to the installed logger with no level check, naming this file and line as
        // the source.
        support::log::dispatch(
            {support::log::Level::Info, "tessaly", "tessaly", message, __FILE__, __LINE__});
    }

    std::filesystem::path root_;
};

TEST_F(LogFolder, AnotherProgramReadsTheLogWhileItIsWrittenAndMayDeleteIt) {
    // A folder name outside ASCII, as a user name in the path may be.
    const auto path = root_ / L"Halcyra \u00e9\u4e2d" / L"Orvane Firmware Update.log";
    auto logger = support::log::FileLogger::open(path);
    ASSERT_TRUE(logger.has_value()) << logger.error().message();
    support::log::set_logger(logger->get());

    log("Firmware version 1.3.1");
    HANDLE reader = open_as_reader(path);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    // The first record is readable while the logger still holds the file open.
    EXPECT_EQ(read_all(reader), "INFO [tessaly] Firmware version 1.3.1\n");
    log("Connecting to USB");
    // Each record is in the file the moment it is logged, with a line feed alone.
    EXPECT_EQ(read_all(reader),
              "INFO [tessaly] Firmware version 1.3.1\nINFO [tessaly] Connecting to USB\n");

    // Marks the open file for deletion; Windows removes it once the last handle closes. Logging
    // afterwards must keep working without a crash.
    FILE_DISPOSITION_INFO disposition{TRUE};
    EXPECT_TRUE(
        SetFileInformationByHandle(reader, FileDispositionInfo, &disposition, sizeof disposition))
        << GetLastError();
    CloseHandle(reader);
    log("goes on after the file is gone");
}

TEST_F(LogFolder, EveryStartEmptiesTheLogOfTheRunBefore) {
    const auto path = root_ / L"Orvane Firmware Update.log";
    {
        auto first = support::log::FileLogger::open(path);
        ASSERT_TRUE(first.has_value());
        support::log::set_logger(first->get());
        // Longer than the next run's record, so leftover bytes would show if the file were
        // overwritten instead of emptied.
        log("a line of the run before, longer than what follows");
        support::log::set_logger(nullptr);
    }
    auto second = support::log::FileLogger::open(path);
    ASSERT_TRUE(second.has_value());
    support::log::set_logger(second->get());
    log("new");
    HANDLE reader = open_as_reader(path);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(read_all(reader), "INFO [tessaly] new\n");
    CloseHandle(reader);
}

TEST_F(LogFolder, ASecondInstanceIsRefusedAndLeavesTheFirstOnesLogAlone) {
    const auto path = root_ / L"Orvane Firmware Update.log";
    auto first = support::log::FileLogger::open(path);
    ASSERT_TRUE(first.has_value());
    support::log::set_logger(first->get());
    log("Connecting to USB");

    auto second = support::log::FileLogger::open(path);
    ASSERT_FALSE(second.has_value());
    // The refusal reports resource_unavailable_try_again, and the first instance's record must
    // stay intact.
    EXPECT_EQ(second.error(), std::make_error_code(std::errc::resource_unavailable_try_again));
    HANDLE reader = open_as_reader(path);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(read_all(reader), "INFO [tessaly] Connecting to USB\n");
    CloseHandle(reader);

    // Once the first has ended, the next start takes the file over and empties it.
    support::log::set_logger(nullptr);
    // Destroyed only after the line above uninstalled it, so dispatch cannot reach a logger in
    // mid-destruction.
    first->reset();
    auto third = support::log::FileLogger::open(path);
    ASSERT_TRUE(third.has_value());
    support::log::set_logger(third->get());
    log("new");
    reader = open_as_reader(path);
    EXPECT_EQ(read_all(reader), "INFO [tessaly] new\n");
    CloseHandle(reader);
}

// noinline keeps this as its own stack frame, so the backtrace can name it.
[[gnu::noinline]] void fail_here() { support::raise_fatal("Failed to update UI"); }

std::vector<std::byte> own_image() {
    wchar_t path[MAX_PATH];
    // A null module gives the running executable's path; length excludes the terminator.
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::ifstream file(std::filesystem::path(std::wstring(path, length)), std::ios::binary);
    // The whole executable is read as raw bytes, then copied into std::byte for the parser.
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<std::byte> image(bytes.size());
    std::memcpy(image.data(), bytes.data(), bytes.size());
    return image;
}

TEST(FatalBacktrace, NamesTheFunctionModuleAndOffsetOfEveryFrame) {
    std::string trace;
    try {
        fail_here();
    } catch (const support::FatalError& error) {
        trace = error.backtrace_text();
    }
    ASSERT_THAT(trace, Not(::testing::IsEmpty()));
    // The first frame is the raising function's, named from the program's own symbol table.
    const std::string first = trace.substr(0, trace.find('\n'));
    // Frame 0 must be fail_here, with the executable's name and a hex offset into it. The helper
    // that captures the stack must not appear in the trace.
    EXPECT_THAT(first, ::testing::MatchesRegex(
                           " 0# .*fail_here\\(\\) in support_windows_tests\\.exe\\+0x\\w+"));
    EXPECT_THAT(trace, HasSubstr("TestBody()"));
    EXPECT_THAT(trace, Not(HasSubstr("capture_stack")));
}

TEST(FatalBacktrace, ADamagedProgramFileGivesFewerNamesAndNoCrash) {
    const std::vector<std::byte> image = own_image();
    // The intact image must yield symbols, or the damaged cases would prove nothing.
    ASSERT_FALSE(support::detail::PeSymbols::parse(image).empty());
    // Offset 0x3C of the DOS header holds the file offset of the PE signature.
    const std::uint32_t pe = *reinterpret_cast<const std::uint32_t*>(image.data() + 0x3C);
    // After the 4-byte signature, the COFF file header holds the symbol table pointer at offset 8
    // and the symbol count at offset 12.
    const std::size_t symbol_table_field = pe + 4 + 8;
    struct Case {
        const char* what;
        std::size_t keep;                  // bytes kept from the start
        std::optional<std::size_t> poison; // a field overwritten with 0xFF bytes
    };
    // Each cut ends somewhere different: in the DOS header, in the section headers, in the symbol
    // table or in the string table. pe + 4 + 20 + 240 + 20 passes the signature, the 20-byte file
    // header and a 240-byte optional header, then stops 20 bytes into the section headers. The
    // last two cases keep the full size but fill the pointer or the count with 0xFF bytes.
    const Case cases[] = {
        {"nothing at all", 0, std::nullopt},
        {"only the first header", 0x40, std::nullopt},
        {"cut inside the section headers", pe + 4 + 20 + 240 + 20, std::nullopt},
        {"cut inside the symbol table", image.size() / 2, std::nullopt},
        {"cut inside the string table", image.size() - 16, std::nullopt},
        {"a symbol table beyond the end", image.size(), symbol_table_field},
        {"a symbol count beyond the end", image.size(), symbol_table_field + 4},
    };
    for (const Case& c : cases) {
        // Keeps the first keep bytes; keep 0 gives an empty image.
        std::vector<std::byte> damaged(image.begin(), image.begin() + static_cast<long>(c.keep));
        if (c.poison)
            std::fill_n(damaged.begin() + static_cast<long>(*c.poison), 4, std::byte{0xFF});
        // Whatever the damage, parse must return, and both lookups below must run without a crash.
        const auto symbols = support::detail::PeSymbols::parse(damaged);
        // Whatever is left is looked up like the whole.
        (void)symbols.function_at(0x1000);
        (void)symbols.function_at(0xFFFFFFFF);
        SUCCEED() << c.what;
    }
}

TEST(WindowsErrors, CodesHaveTheSystemsTextOnOneLineAndTheirKind) {
    struct Case {
        unsigned long code;
        std::string_view kind;
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, "NotFound"},
        {ERROR_PATH_NOT_FOUND, "NotFound"},
        {ERROR_ACCESS_DENIED, "PermissionDenied"},
        {ERROR_FILE_EXISTS, "AlreadyExists"},
        {ERROR_SEM_TIMEOUT, "TimedOut"},
        {ERROR_DISK_FULL, "StorageFull"},
        // An unplugged serial device ends its requests with these: none is a timeout.
        {ERROR_OPERATION_ABORTED, "Other"},
        {ERROR_GEN_FAILURE, "Other"},
        {ERROR_BAD_COMMAND, "Other"},
        {ERROR_DEVICE_REMOVED, "Other"},
    };
    for (const Case& c : cases) {
        // Builds an OsError from a Windows code, keeping the same number in code.
        const support::OsError error = support::win32::error(c.code);
        EXPECT_EQ(error.code, static_cast<int>(c.code));
        EXPECT_EQ(error.kind(), c.kind) << c.code;
        EXPECT_THAT(error.message, Not(::testing::IsEmpty())) << c.code;
        // No carriage return or line feed may remain, so the system's text stays on one log line.
        EXPECT_EQ(error.message.find_first_of("\r\n"), std::string::npos) << c.code;
    }
    // The same number as an errno value is another error.
    EXPECT_NE(support::win32::error(ERROR_ACCESS_DENIED), support::OsError::from_errno(5));
}

TEST(WindowsText, ConvertsBetweenUtf8AndUtf16) {
    EXPECT_EQ(support::win32::widen("E:\\"), L"E:\\");
    EXPECT_EQ(support::win32::widen("\xc3\xa9\xf0\x9f\x8e\xb9"), L"\u00e9\U0001F3B9");
    EXPECT_EQ(support::win32::narrow(L"\u00e9\U0001F3B9"), "\xc3\xa9\xf0\x9f\x8e\xb9");
    // A lone high surrogate has no UTF-8 form, so narrow gives nullopt rather than a replacement.
    EXPECT_EQ(support::win32::narrow(std::wstring(1, wchar_t(0xD800))), std::nullopt);
    EXPECT_EQ(support::win32::narrow(L""), "");
}

} // namespace
