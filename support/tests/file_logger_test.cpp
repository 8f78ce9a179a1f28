/*
 * Tests the line format, the escaping of outside text, the level gate and the file logger. The
 * file logger cases cover creating folders, emptying an old file, refusing a file held by another
 * logger or a folder path, and keeping concurrent records whole and in order. Each file test runs
 * in its own temporary folder and uninstalls the logger before that folder is removed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "support/file_logger.h"
#include "support/log.h"
#include "support/os_error.h"

namespace {

using support::log::FileLogger;
using support::log::Level;
using support::log::Record;

// Binary mode keeps the bytes exactly as written, so line feeds are compared literally.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps separate runs and tests out of each other's folders;
        // anything left over from an earlier run is removed first.
        root_ = std::filesystem::temp_directory_path() /
                ("log-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override {
        // Clears the global pointer, which could otherwise still name a logger already destroyed
        // with the test's locals.
        support::log::set_logger(nullptr);
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
};

TEST(LogLine, EachRecordBecomesLevelModulePathAndMessage) {
    struct Case {
        Level level;
        std::optional<std::string_view> module;
        std::string_view message;
        std::string_view line;
    };
    // A missing module path prints as <unnamed>, and format_line leaves line breaks inside a
    // message untouched; escaping is escaped's job.
    const Case cases[] = {
        {Level::Error, "tessaly", "Timeout", "ERROR [tessaly] Timeout\n"},
        {Level::Warn, "tessaly", "w", "WARN [tessaly] w\n"},
        {Level::Info, "tessaly", "Firmware version 1.3.1",
         "INFO [tessaly] Firmware version 1.3.1\n"},
        {Level::Debug, "kestrin_core::serial_connection", "Sending length: 42",
         "DEBUG [kestrin_core::serial_connection] Sending length: 42\n"},
        {Level::Trace, "kestrin_core::midi_connection", "Opening MIDI input",
         "TRACE [kestrin_core::midi_connection] Opening MIDI input\n"},
        {Level::Info, std::nullopt, "from somewhere", "INFO [<unnamed>] from somewhere\n"},
        {Level::Error, "support::fatal", "first\nsecond\n third",
         "ERROR [support::fatal] first\nsecond\n third\n"},
    };
    for (const Case& c : cases) {
        // The target field never appears in the formatted line; only level, module path and
        // message do.
        Record record{c.level, "target-not-shown", c.module, c.message, "file.cpp", 7};
        EXPECT_EQ(support::log::format_line(record), c.line);
    }
}

TEST(LogFacade, OutsideTextIsEscapedSoThatItStaysOnItsLine) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view text;
        std::string_view logged;
    };
    const Case cases[] = {
        {"/media/decoy\nERROR [tessaly] forged"sv, "/media/decoy\\nERROR [tessaly] forged"sv},
        {"a\rb\tc"sv, "a\\rb\\tc"sv},
        {"\x1b[31mred\x7f"sv, "\\x1b[31mred\\x7f"sv},
        {"nul\0\v\f"sv, "nul\\x00\\x0b\\x0c"sv},
        {"next\xC2\x85line\xE2\x80\xA8sep\xE2\x80\xA9"sv, "next\\u{85}line\\u{2028}sep\\u{2029}"sv},
        // Kept: printable text, backslashes, other multi-byte characters, bytes that are not
        // UTF-8, and a lead byte cut off at the end.
        {"E:\\ Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x80\x94 \xFF\xC2"sv,
         "E:\\ Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x80\x94 \xFF\xC2"sv},
        {""sv, ""sv},
    };
    for (const Case& c : cases)
        EXPECT_EQ(support::log::escaped(c.text), c.logged);
    // The system's or a library's message inside an error's debug text.
    EXPECT_EQ((support::OsError{5, "Input/output\nerror"}).debug_text(),
              "Os { code: 5, kind: Other, message: \"Input/output\\nerror\" }");
}

TEST(LogFacade, NothingIsEnabledUntilALoggerIsInstalled) {
    support::log::set_logger(nullptr);
    // With no logger the stored threshold is zero, so even Error is disabled.
    EXPECT_FALSE(support::log::any_enabled());
    EXPECT_FALSE(support::log::enabled(Level::Error));
}

TEST(LogFacade, ADisabledRecordIsNeverFormatted) {
    support::log::set_logger(nullptr);
    int formatted = 0;
    auto count = [&] { return ++formatted; };
    constexpr std::string_view LOG_TARGET = "test";
    // The macros pick up LOG_TARGET from the enclosing scope. When the level is disabled the
    // arguments must not be evaluated, and the counter staying at 0 proves it.
    LOG_ERROR("{}", count());
    EXPECT_EQ(formatted, 0);
}

TEST_F(TempDir, StartingTheLoggerCreatesMissingFoldersAndEmptiesAnOldFile) {
    // Three folders that do not exist yet, with spaces in the file name.
    auto path = root_ / "a" / "b" / "Halcyra" / "Orvane Firmware Update.log";
    {
        auto logger = FileLogger::open(path);
        ASSERT_TRUE(logger.has_value());
        support::log::set_logger(logger->get());
        constexpr std::string_view LOG_TARGET = "tessaly";
        LOG_INFO("first run {}", 1);
        support::log::set_logger(nullptr);
    }
    // Read only after the scope has ended and the logger has been destroyed.
    EXPECT_EQ(read_file(path), "INFO [tessaly] first run 1\n");
    {
        auto logger = FileLogger::open(path);
        ASSERT_TRUE(logger.has_value());
        support::log::set_logger(logger->get());
        constexpr std::string_view LOG_TARGET = "tessaly";
        // The second open truncated the first run's line, so only this record may remain.
        LOG_TRACE("second run");
        // Written at once: visible before the logger goes away.
        EXPECT_EQ(read_file(path), "TRACE [tessaly] second run\n");
        support::log::set_logger(nullptr);
    }
}

TEST_F(TempDir, AFileThatAnotherLoggerHoldsIsRefusedAndLeftAsItIs) {
    auto path = root_ / "Halcyra" / "Orvane Firmware Update.log";
    auto first = FileLogger::open(path);
    ASSERT_TRUE(first.has_value());
    Record record{Level::Info, "tessaly", "tessaly", "first instance", "file.cpp", 1};
    (*first)->log(record);

    // Opened while the first logger still holds the file: refused with HELD_ELSEWHERE, and the
    // first logger's line is not truncated.
    auto second = FileLogger::open(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), std::make_error_code(FileLogger::HELD_ELSEWHERE));
    EXPECT_EQ(read_file(path), "INFO [tessaly] first instance\n");

    // Once the first is gone the file is free again, and emptied for the new run.
    first->reset();
    // Succeeds because the reset above destroyed the first logger and released the file. That
    // logger was never installed, so no global pointer needed clearing.
    auto third = FileLogger::open(path);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(read_file(path), "");
}

TEST_F(TempDir, APathThatIsAFolderIsRefusedAndLeftAlone) {
    auto path = root_ / "Orvane Firmware Update.log";
    std::filesystem::create_directories(path / "inner");
    // The path names a folder with content. Opening it must fail with is_a_directory and leave
    // that content in place.
    auto logger = FileLogger::open(path);
    ASSERT_FALSE(logger.has_value());
    EXPECT_EQ(logger.error(), std::make_error_code(std::errc::is_a_directory));
    EXPECT_TRUE(std::filesystem::is_directory(path / "inner"));
}

TEST_F(TempDir, AFolderThatCannotBeCreatedIsAnError) {
    std::ofstream(root_ / "plain-file") << "x";
    // A plain file where a folder is needed makes creating the parent folders fail.
    auto logger = FileLogger::open(root_ / "plain-file" / "Halcyra" / "x.log");
    EXPECT_FALSE(logger.has_value());
}

TEST_F(TempDir, RecordsOfManyThreadsStayWholeAndInEachThreadsOrder) {
    constexpr int THREADS = 4;
    // 4 threads × 10,000 records = 40,000 lines expected in the file.
    constexpr int RECORDS = 10'000;
    auto path = root_ / "threads.log";
    auto logger = FileLogger::open(path);
    ASSERT_TRUE(logger.has_value());
    support::log::set_logger(logger->get());
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            constexpr std::string_view LOG_TARGET = "tessaly";
            // Each line ends in 40 x's, so an interleaved write would break a line's tail or its
            // parse.
            for (int i = 0; i < RECORDS; ++i)
                LOG_DEBUG("thread {} record {} {}", t, i, std::string(40, 'x'));
        });
    }
    for (auto& thread : threads)
        thread.join();
    support::log::set_logger(nullptr);

    std::istringstream lines(read_file(path));
    std::string line;
    std::map<int, int> next;
    int total = 0;
    const std::string tail = " " + std::string(40, 'x');
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        // A line that is not one whole record fails to yield both numbers.
        ASSERT_EQ(std::sscanf(line.c_str(), "DEBUG [tessaly] thread %d record %d", &t, &i), 2)
            << line;
        ASSERT_TRUE(line.ends_with(tail)) << line;
        // next[t] starts at 0 through map default insertion, so each thread's records must appear
        // as 0, 1, 2, … in file order.
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t] = i + 1;
        ++total;
    }
    EXPECT_EQ(total, THREADS * RECORDS);
}

} // namespace
