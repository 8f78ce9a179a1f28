#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/daemon.h"
#include "testing/run_to_end.h"

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::vector<std::string> PATH = {"PATH=/usr/bin:/bin"};

TEST(RunToEnd, AProgramThatEndsGivesItsOutputAndAnyExitStatus) {
    EXPECT_EQ(testing_support::run_to_end({"sh", "-c", "echo one; echo two"}, PATH), "one\ntwo\n");
    EXPECT_EQ(testing_support::run_to_end({"sh", "-c", "echo partial; exit 3"}, PATH),
              "partial\nexit status " + std::to_string(3 << 8) + "\n");
}

// A client that hangs, with its output open or closed, ends the wait at the limit, together with
// what it started, and says so after what it printed.
TEST(RunToEnd, AStuckProgramIsKilledWithItsChildrenAtTheLimit) {
    const std::string marker = "ORVANE_RUN_TO_END_TEST=" + std::to_string(::getpid());
    for (const std::string script :
         {"echo waiting; sleep 30 & sleep 30", "echo waiting; exec >&-; sleep 30 & sleep 30"}) {
        SCOPED_TRACE(script);
        const auto started = std::chrono::steady_clock::now();
        const std::string output = testing_support::run_to_end(
            {"sh", "-c", script}, {PATH[0], marker}, std::chrono::milliseconds(300));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_THAT(output, StartsWith("waiting\n"));
        EXPECT_THAT(output, EndsWith("did not end within 300 ms and was killed\n"));
        // Killed at once; the last of them may take a moment to be gone.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!testing_support::daemon_processes(marker).empty() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_THAT(testing_support::daemon_processes(marker), IsEmpty());
    }
}

} // namespace
