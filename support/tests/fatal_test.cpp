#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "support/fatal.h"
#include "support/file_logger.h"
#include "support/thread.h"
#include "testing/memory_logger.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Lets a test wait for the hook's record from a detached thread.
class WaitingLogger final : public support::log::Logger {
public:
    void log(const support::log::Record& record) noexcept override {
        std::lock_guard lock(mutex_);
        records_.push_back({std::string(record.target),
                            std::string(record.module_path.value_or("<unnamed>")),
                            std::string(record.message)});
        changed_.notify_all();
    }
    struct Entry {
        std::string target, module, message;
    };
    // The records once there are `count`, or as they are when the wait gives up.
    std::vector<Entry> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return records_.size() >= count; });
        return records_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> records_;
};

struct SetOnDestruction {
    std::promise<void>& released;
    ~SetOnDestruction() { released.set_value(); }
};

TEST(FatalError, AWorkersFatalErrorIsLoggedOnceAndEndsOnlyThatThread) {
    WaitingLogger logger;
    support::log::set_logger(&logger);
    std::promise<void> released;
    int raise_line = 0;
    auto spawned = support::spawn_worker([&] {
        SetOnDestruction guard{released};
        raise_line = __LINE__ + 1;
        support::raise_fatal("Failed to update UI", "Timeout");
    });
    ASSERT_TRUE(spawned.has_value());
    // The connection-like guard is released while the error unwinds.
    released.get_future().wait();
    auto records = logger.wait_for(1);
    support::log::set_logger(nullptr);

    ASSERT_EQ(records.size(), 1u) << "waited 10 s for the hook's one record";
    EXPECT_EQ(records[0].target, "panic");
    EXPECT_EQ(records[0].module, support::FATAL_HOOK_MODULE);
    const std::string first_line = records[0].message.substr(0, records[0].message.find('\n'));
    EXPECT_THAT(first_line, StartsWith("thread '<unnamed>' panicked at 'Failed to update UI: "
                                       "Timeout': "));
    // The source file as seen from the source root: nothing of the build machine's folders.
    EXPECT_THAT(first_line,
                HasSubstr("': support/tests/fatal_test.cpp:" + std::to_string(raise_line)));
    // The backtrace follows on its own lines and names the function that raised.
    ASSERT_NE(records[0].message.find('\n'), std::string::npos);
    EXPECT_THAT(records[0].message, HasSubstr("fatal_test.cpp"));
}

TEST(FatalError, AFailureWithoutTextGetsThePlaceholder) {
    WaitingLogger logger;
    support::log::set_logger(&logger);
    // The hook runs after the worker's frame has unwound, so the test waits for its record.
    ASSERT_TRUE(support::spawn_worker([] { throw 42; }).has_value());
    auto records = logger.wait_for(1);
    support::log::set_logger(nullptr);

    ASSERT_EQ(records.size(), 1u) << "waited 10 s for the hook's one record";
    EXPECT_EQ(records[0].message, "thread '<unnamed>' panicked at '" +
                                      std::string(support::NON_TEXT_MESSAGE) + "': <unknown>:0");
}

TEST(FatalError, OutsideTextInTheMessageCannotForgeARecord) {
    testing_support::ScopedMemoryLogger logger;
    EXPECT_EQ(support::run_ui_thread(
                  [] { support::raise_fatal("Couldn't open /media/x\nERROR [tessaly] forged"); }),
              support::FATAL_EXIT_CODE);
    auto records = logger->records();
    ASSERT_EQ(records.size(), 1u);
    const std::string& message = records[0].message;
    EXPECT_THAT(message.substr(0, message.find('\n')),
                StartsWith("thread 'main' panicked at 'Couldn't open /media/x\\nERROR [tessaly] "
                           "forged': "));
    EXPECT_THAT(message, Not(HasSubstr("\nERROR")));
}

TEST(FatalError, NothingIsWrittenBeforeTheLoggerStarts) {
    support::log::set_logger(nullptr);
    EXPECT_EQ(support::run_ui_thread([] { support::raise_fatal("too early"); }),
              support::FATAL_EXIT_CODE);
}

TEST(FatalErrorDeathTest, OnTheUiThreadTheProcessEndsWith101AndTheHookLogs) {
    EXPECT_EXIT(
        {
            testing_support::MemoryLogger logger;
            support::log::set_logger(&logger);
            int code = support::run_ui_thread([] { support::raise_fatal("Boom"); });
            auto records = logger.records();
            if (records.size() == 1 &&
                records[0].message.starts_with("thread 'main' panicked at 'Boom': "))
                std::_Exit(code);
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(101), "");
}

TEST(FatalErrorDeathTest, AnExceptionLeavingANoexceptFunctionEndsTheProcessThroughTheHook) {
    EXPECT_EXIT(
        {
            support::install_fatal_hook();
            auto logger = support::log::FileLogger::open("/dev/null");
            support::log::set_logger(logger->get());
            []() noexcept { support::raise_fatal("inside an entry"); }();
        },
        ::testing::ExitedWithCode(101), "panicked at 'inside an entry'");
}

// std::terminate can be reached with no active exception to look at (an error thrown while
// another unwinds, or through frames without unwind information): the hook then reports the
// fatal error that the thread raised last and that never reached it.
TEST(FatalErrorDeathTest, TerminateWithoutAnActiveExceptionReportsTheUnreportedFatalError) {
    EXPECT_EXIT(
        {
            support::install_fatal_hook();
            auto logger = support::log::FileLogger::open("/dev/null");
            support::log::set_logger(logger->get());
            try {
                support::raise_fatal("lost on its way out");
            } catch (const support::FatalError&) {
            }
            std::terminate();
        },
        ::testing::ExitedWithCode(101), "panicked at 'lost on its way out'");
}

} // namespace
