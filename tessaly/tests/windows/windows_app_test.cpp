#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/open_url_windows.h"
#include "known_folders.h"
#include "startup.h"
#include "testing/fake_clock.h"
#include "testing/memory_logger.h"
#include "version_check.h"
#include "window_fixture.h"

namespace {

TEST(KnownFolders, TheLogLiesInTheLocalApplicationDataFolder) {
    const auto folders = tessaly::lookup_known_folders();
    ASSERT_TRUE(folders.has_value());
    for (const auto& folder :
         {folders->profile, folders->roaming_app_data, folders->local_app_data})
        EXPECT_TRUE(folder.is_absolute()) << folder;
    // The per-user folders, not the machine's.
    EXPECT_EQ(folders->local_app_data.parent_path(), folders->roaming_app_data.parent_path());
    EXPECT_EQ(folders->local_app_data.filename(), L"Local");
    EXPECT_EQ(tessaly::log_file_path(folders->local_app_data).wstring(),
              folders->local_app_data.wstring() + L"\\Halcyra\\Orvane Firmware Update.log");
}

TEST(OpenUrl, TheAddressReachesTheStartCommandUnchangedOrNotAtAll) {
    struct Case {
        const char* url;
        std::optional<std::wstring> command;
    };
    const Case cases[] = {
        {"https://www.halcyra.com/orvane-firmware-release-notes/",
         L"cmd.exe /c start \"\" \"https://www.halcyra.com/orvane-firmware-release-notes/\""},
        // Between quotes the interpreter passes on what would otherwise join commands.
        {"https://www.halcyra.com/?a=1&b=2|x",
         L"cmd.exe /c start \"\" \"https://www.halcyra.com/?a=1&b=2|x\""},
        // What it would change or end there, it never gets.
        {"https://www.halcyra.com/\"&calc", std::nullopt},
        {"https://www.halcyra.com/%PATH%", std::nullopt},
        {"https://www.halcyra.com/\r\ncalc", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tessaly::start_command_line(c.url), c.command) << c.url;
}

// Wine's multimedia MIDI has no ports where there is no ALSA sequencer.
class VersionCheckOnTheSystemsMidi : public tessaly::testing_ui::HeadlessWindow {
protected:
    testing_support::ScopedMemoryLogger log_;
    testing_support::ScopedFakeClock clock_;
};

TEST_F(VersionCheckOnTheSystemsMidi, WithoutPortsTheVersionIsUnknownAndTheFailureLogged) {
    tessaly::check_synth_version(handle());
    run_jobs();

    EXPECT_EQ(window().get_current_version(), "Unknown");
    // What the MIDI library says about the missing devices goes to the log at DEBUG, as its own
    // words, which are not this program's to fix.
    std::vector<std::string> lines = log_->lines();
    std::erase_if(lines, [](const std::string& line) {
        return line.starts_with("DEBUG [kestrin_core::midi_connection] ");
    });
    EXPECT_THAT(lines,
                ::testing::ElementsAre("DEBUG [tessaly] Opening MIDI connection",
                                       "TRACE [kestrin_core::midi_connection] Opening MIDI input",
                                       "ERROR [tessaly] Failed to open MIDI connection to check "
                                       "version: DeviceNotFoundError"));
}

} // namespace
