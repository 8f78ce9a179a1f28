// The Linux URL opener with a stand-in for the desktop's URL handler, first on the PATH. The
// Windows opener has tests of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "handlers.h"
#include "testing/memory_logger.h"

namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// Polls `done` until it holds or `limit` has passed; whether it held.
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string content_of(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path proc(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or nothing once the process is gone.
std::optional<char> process_state(pid_t pid) {
    const std::string stat = content_of(proc(pid) / "stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size())
        return std::nullopt;
    return stat[name_end + 2];
}

class WebPages : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("url-opener-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        record_ = dir_ / "opened";
        old_path_ = ::getenv("PATH");
        ::setenv("PATH", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        // Only an opener of this test that is still there; its number may be another's now.
        for (pid_t pid : started_)
            if (process_state(pid) && content_of(proc(pid) / "comm") == "sleep\n")
                ::kill(pid, SIGKILL);
        fs::remove_all(dir_);
    }

    void install_opener(const std::string& body) {
        std::ofstream script(dir_ / "xdg-open");
        script << "#!/bin/sh\n" << body;
        script.close();
        fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    }

    // An opener that stays, as a browser started in the foreground does: it records its
    // process id and becomes `sleep`.
    void install_staying_opener() {
        install_opener("echo $$ > '" + record_.string() + "'\nexec /bin/sleep 20\n");
    }

    // The staying opener's process, once it has become `sleep` and sleeps. The name changes as
    // soon as the system starts `sleep`, but its start-up then still opens (and closes) its
    // libraries and locale files: a look at its descriptors before it sleeps sees those too.
    pid_t staying_opener() {
        pid_t pid = 0;
        const bool started = eventually([&] {
            const std::string text = content_of(record_);
            if (text.empty() || text.back() != '\n')
                return false;
            pid = std::stoi(text);
            if (content_of(proc(pid) / "comm") != "sleep\n")
                return false;
            // The number of the system call it waits in comes first.
            const long call = std::strtol(content_of(proc(pid) / "syscall").c_str(), nullptr, 10);
            return call == SYS_clock_nanosleep || call == SYS_nanosleep;
        });
        if (!started)
            return 0;
        started_.push_back(pid);
        return pid;
    }

    std::string opened() const { return content_of(record_); }

    fs::path dir_, record_;
    std::string old_path_;
    std::vector<pid_t> started_;
};

TEST_F(WebPages, TheButtonsOpenTheHomePageAndTheReleaseNotesOverHttps) {
    install_opener("printf '%s\\n' \"$@\" >> '" + record_.string() + "'\n");
    testing_support::ScopedMemoryLogger log;
    tessaly::open_website();
    tessaly::open_release_notes();
    // The two openers run side by side; either may write first.
    std::vector<std::string> lines;
    ASSERT_TRUE(eventually([&] {
        std::istringstream text(opened());
        lines.clear();
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines.size() >= 2;
    }));
    EXPECT_THAT(lines,
                UnorderedElementsAre("https://www.halcyra.com/",
                                     "https://www.halcyra.com/orvane-firmware-release-notes/"));
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(WebPages, WithoutAUrlHandlerNothingHappens) {
    testing_support::ScopedMemoryLogger log;
    EXPECT_FALSE(tessaly::open_url("https://www.halcyra.com/"));
    tessaly::open_website();
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(WebPages, TheBrowserIsStartedWithTheUsualBrokenPipeHandling) {
    // The program ignores SIGPIPE; a URL handler that inherited that would loop on a closed pipe.
    install_opener("while read -r key value; do\n"
                   "  if [ \"$key\" = SigIgn: ]; then echo \"$value\" > '" +
                   record_.string() + ".part'; fi\ndone < /proc/$$/status\n/bin/mv '" +
                   record_.string() + ".part' '" + record_.string() + "'\n");
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    const bool opened_page = tessaly::open_url("https://www.halcyra.com/");
    std::signal(SIGPIPE, previous);
    ASSERT_TRUE(opened_page);
    ASSERT_TRUE(eventually([&] { return fs::exists(record_); }));
    const unsigned long ignored = std::stoul(opened(), nullptr, 16);
    EXPECT_EQ(ignored & (1UL << (SIGPIPE - 1)), 0U) << "SigIgn " << opened();
}

// With no desktop it recognises, xdg-open runs the browser in the foreground: the click must
// not wait for it, or the window stops answering until the browser is closed.
TEST_F(WebPages, TheClickReturnsWhileTheOpenerRunsAndTheEndedOpenerIsReaped) {
    install_staying_opener();
    tessaly::open_website();
    const pid_t opener = staying_opener();
    ASSERT_NE(opener, 0) << "the opener did not start";
    EXPECT_NE(process_state(opener), 'Z');

    ASSERT_EQ(::kill(opener, SIGTERM), 0);
    // A child that nobody waits for stays behind as a zombie for as long as the program runs.
    EXPECT_TRUE(eventually([&] { return !process_state(opener).has_value(); }))
        << "state " << process_state(opener).value_or('?');
}

// A browser that the opener starts lives on after the program, and whatever descriptor it
// inherited with it: the serial port, the log, the drive's files.
TEST_F(WebPages, TheOpenerGetsOnlyTheStandardStreams) {
    const int plain = ::open("/dev/null", O_RDONLY);
    int pipe_ends[2];
    ASSERT_GE(plain, 0);
    ASSERT_EQ(::pipe(pipe_ends), 0);
    install_staying_opener();

    tessaly::open_website();
    const pid_t opener = staying_opener();
    ASSERT_NE(opener, 0) << "the opener did not start";

    std::set<std::string> descriptors;
    for (const auto& entry : fs::directory_iterator(proc(opener) / "fd"))
        descriptors.insert(entry.path().filename().string());
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
    ::close(plain);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

} // namespace
