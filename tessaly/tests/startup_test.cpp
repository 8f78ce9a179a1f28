/*
 * Tests how start-up finds its folders and what it does when that fails. lookup_known_folders
 * follows the XDG base directory rules from HOME and XDG_CONFIG_HOME/XDG_DATA_HOME. start_logging
 * runs through run_ui_thread in a forked child: it creates any missing folders, starts a fresh log
 * file and writes the version as its first line, or exits with 101. StartupTest gives each run its
 * own directory under the system temp path, which the tests use as HOME.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "known_folders.h"
#include "startup.h"
#include "support/fatal.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    // Binary mode, so the text comes back byte for byte as written.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Named after the process id so that separate test processes do not share it; it is
        // removed first in case an earlier run left it behind.
        home_ = fs::temp_directory_path() / ("startup-test-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_);
    }
    void TearDown() override { fs::remove_all(home_); }

    // Runs start-up in a child process, as the program would, and returns its exit code.
    static void start_in_child() { std::_Exit(support::run_ui_thread(tessaly::start_logging)); }

    fs::path log_path() const {
        return home_ / ".local" / "share" / "Halcyra" / "Orvane Firmware Update.log";
    }
    fs::path home_;
};

// A relative XDG_DATA_HOME is ignored in favour of the default under HOME, an absolute one is used
// as is, and an empty HOME yields no folders at all.
TEST(KnownFolders, FollowTheBaseDirectoryRules) {
    ::setenv("HOME", "/home/u", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    auto folders = tessaly::lookup_known_folders();
    ASSERT_TRUE(folders.has_value());
    EXPECT_EQ(folders->profile, "/home/u");
    EXPECT_EQ(folders->roaming_app_data, "/home/u/.config");
    EXPECT_EQ(folders->local_app_data, "/home/u/.local/share");

    ::setenv("XDG_DATA_HOME", "/data", 1);
    EXPECT_EQ(tessaly::lookup_known_folders()->local_app_data, "/data");
    ::unsetenv("XDG_DATA_HOME");

    ::setenv("HOME", "", 1);
    EXPECT_FALSE(tessaly::lookup_known_folders().has_value());
}

// The leftover line must be gone: the log is written fresh, and its only line is the version.
TEST_F(StartupTest, ANormalStartWritesTheVersionAsTheFirstLineOfAFreshLog) {
    fs::create_directories(log_path().parent_path());
    std::ofstream(log_path()) << "INFO [tessaly] left over from the last run\n";
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EXIT(start_in_child(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(log_path()), "INFO [tessaly] Firmware version 1.3.1\n");
}

TEST_F(StartupTest, MissingFoldersAreCreated) {
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "deep" / "er").c_str(), 1);
    EXPECT_EXIT(start_in_child(), ::testing::ExitedWithCode(0), "");
    ::unsetenv("XDG_DATA_HOME");
    // The folder path is built from XDG_DATA_HOME, and every missing level is created.
    EXPECT_TRUE(fs::exists(home_ / "deep" / "er" / "Halcyra" / "Orvane Firmware Update.log"));
}

// Without HOME, start-up exits with 101 before it creates anything, so the test directory stays
// empty.
TEST_F(StartupTest, WithoutKnownFoldersStartUpEndsWith101AndTouchesNoFile) {
    ::unsetenv("HOME");
    EXPECT_EXIT(start_in_child(), ::testing::ExitedWithCode(101), "");
    ::setenv("HOME", home_.c_str(), 1);
    EXPECT_TRUE(fs::is_empty(home_));
}

// A folder sits where the log file should be. Start-up exits with 101, stderr ends with the OS
// reason, and the folder is left in place and empty.
TEST_F(StartupTest, ALogPathThatIsAFolderEndsWith101AndWritesNothingButWhy) {
    fs::create_directories(log_path());
    ::setenv("HOME", home_.c_str(), 1);
    EXPECT_EXIT(start_in_child(), ::testing::ExitedWithCode(101),
                "cannot be opened: Is a directory\\.\n$");
    EXPECT_TRUE(fs::is_directory(log_path()));
    EXPECT_TRUE(fs::is_empty(log_path()));
}

} // namespace
