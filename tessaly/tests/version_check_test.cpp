/*
 * Drives the synth version check through a headless updater window, with a fake MIDI system, a
 * fake clock and an in-memory log. Each test sets up ports and a hook that answers the request.
 * Then run_check starts the check, runs the jobs it posted and reads the version the window shows.
 * Counting the fake clock's sleeps shows when the check stopped waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "kestrin_core/midi_connection.h"
#include "testing/fake_clock.h"
#include "testing/fake_midi.h"
#include "testing/memory_logger.h"
#include "version_check.h"
#include "window_fixture.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::FakeMidiEvent;

using Hash = std::array<std::uint8_t, 10>;
constexpr Hash UPDATER_HASH = {0x24, 0x28, 0x00, 0x12, 0x2A, 0x77, 0x03, 0x00, 0x00, 0x00};
constexpr Hash OTHER_HASH = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Builds a reply from a fixed 7-byte header, three 10-byte hashes (UI, USB, voice), the raw text
// and one closing byte, so an empty text gives 38 bytes.
std::vector<std::uint8_t> version_reply(std::string_view text, Hash ui = UPDATER_HASH,
                                        Hash usb = UPDATER_HASH, Hash voice = UPDATER_HASH) {
    std::vector<std::uint8_t> bytes = {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x05};
    for (const Hash& hash : {ui, usb, voice})
        bytes.insert(bytes.end(), hash.begin(), hash.end());
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0xF7);
    return bytes;
}

const std::vector<std::uint8_t> REQUEST_VERSION = {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x04, 0xF7};

class VersionCheck : public tessaly::testing_ui::HeadlessWindow {
protected:
    // reported_usb_hash keeps its value across tests, so each test starts from 0 to tell a stored
    // hash from none.
    VersionCheck() { tessaly::reported_usb_hash = 0; }

    void synth_present() {
        midi_->set_input_ports({{"Orvane MIDI 1"}});
        midi_->set_output_ports({{"Orvane MIDI 1"}});
    }
    // The synth answers the version request with these messages.
    void synth_answers(std::vector<std::vector<std::uint8_t>> replies) {
        // Replies are delivered from inside the request's send, so they are waiting when the check
        // first looks. Any other event, the connects included, delivers nothing.
        midi_->set_event_hook([this, replies](const FakeMidiEvent& event) {
            if (event.kind == FakeMidiEvent::Kind::Send && event.bytes == REQUEST_VERSION)
                for (const auto& reply : replies)
                    midi_->deliver(reply);
        });
    }
    // The window only learns the result once run_jobs has run what the check posted, so the
    // version is read last.
    std::string run_check() {
        tessaly::check_synth_version(handle());
        run_jobs();
        return window().get_current_version();
    }
    // Counts every sleep since the fixture was made, so a test with several checks compares
    // differences.
    std::size_t sleeps() { return clock_->sleeps().size(); }

    testing_support::ScopedMemoryLogger log_;
    testing_support::ScopedFakeClock clock_;
    testing_support::ScopedFakeMidi midi_;
};

TEST_F(VersionCheck, WithoutASynthTheVersionIsUnknownAtOnce) {
    EXPECT_EQ(run_check(), "Unknown");
    auto lines = log_->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "DEBUG [tessaly] Opening MIDI connection");
    EXPECT_EQ(lines.back(), "ERROR [tessaly] Failed to open MIDI connection to check version: "
                            "DeviceNotFoundError");
    // A failed connection ends the check before any request is sent or any wait begins.
    EXPECT_EQ(sleeps(), 0u);
    EXPECT_THAT(midi_->sent(), IsEmpty());
}

TEST_F(VersionCheck, AnAnswerEndsTheWaitAtTheNextLook) {
    synth_present();
    synth_answers({version_reply("1.3.1")});
    EXPECT_EQ(run_check(), "1.3.1");
    EXPECT_EQ(sleeps(), 0u);
    EXPECT_THAT(midi_->sent(), ElementsAre(REQUEST_VERSION));
    EXPECT_EQ(tessaly::reported_usb_hash.load(), 0xfbaa2401424u);
    EXPECT_THAT(log_->lines(),
                ElementsAre("DEBUG [tessaly] Opening MIDI connection",
                            "TRACE [kestrin_core::midi_connection] Opening MIDI input",
                            "TRACE [kestrin_core::midi_connection] Opening MIDI output",
                            "DEBUG [tessaly] Requesting version from synth",
                            "DEBUG [tessaly] Got version hashes: UI fbaa2401424, USB "
                            "fbaa2401424, Voice fbaa2401424",
                            "DEBUG [tessaly] Updater version hash is fbaa2401424"));
    // The connection was closed, input first, before the window heard of the answer.
    EXPECT_EQ(midi_->open_inputs(), 0u);
    EXPECT_EQ(midi_->open_outputs(), 0u);
}

TEST_F(VersionCheck, NoAnswerOrTheWaitingTextItselfRunsTheFullFiveSeconds) {
    synth_present();
    // The second round answers with the text the window shows while waiting, which the check
    // treats like no answer.
    for (auto answers : {std::vector<std::vector<std::uint8_t>>{},
                         std::vector<std::vector<std::uint8_t>>{version_reply("1.0")}}) {
        synth_answers(answers);
        // Moving the clock on by an hour first shows that the 5 s are counted from the check's
        // start.
        clock_->advance(std::chrono::hours(1));
        const auto before = sleeps();
        const auto started = clock_->elapsed();
        EXPECT_EQ(run_check(), "1.0");
        // Looks at 0, 100, ..., 5000 ms: 51 looks, 50 pauses of 100 ms.
        EXPECT_EQ(sleeps() - before, 50u);
        EXPECT_EQ(clock_->elapsed() - started, std::chrono::milliseconds(5000));
    }
}

TEST_F(VersionCheck, DisagreeingHashesShowCorruptedButStillReportTheUsbHash) {
    synth_present();
    synth_answers({version_reply("1.3.1", OTHER_HASH, UPDATER_HASH, UPDATER_HASH)});
    // A differing UI hash alone gives Corrupted, yet the USB hash is still stored; hashes are
    // logged in plain hex, here 1.
    EXPECT_EQ(run_check(), "Corrupted");
    EXPECT_EQ(tessaly::reported_usb_hash.load(), 0xfbaa2401424u);
    EXPECT_THAT(log_->lines(), Contains("DEBUG [tessaly] Got version hashes: UI 1, USB "
                                        "fbaa2401424, Voice fbaa2401424"));
}

TEST_F(VersionCheck, TheLastOfSeveralAnswersWinsAndOtherMessagesAreIgnored) {
    synth_present();
    auto wrong_header = version_reply("9.9.9");
    wrong_header[4] = 0x7D;
    auto too_short = version_reply("");
    // Without its closing byte the reply is 37 bytes, one short of the shortest accepted.
    too_short.pop_back();
    synth_answers({{0xF8},
                   version_reply("1.2.0", OTHER_HASH, OTHER_HASH, OTHER_HASH),
                   version_reply(" 1.3.1\n"),
                   wrong_header,
                   too_short});
    // The lone byte and both malformed replies are skipped. Of the valid ones the later wins, so
    // the result is its trimmed text rather than Corrupted.
    EXPECT_EQ(run_check(), "1.3.1");
    EXPECT_EQ(tessaly::reported_usb_hash.load(), 0xfbaa2401424u);
}

TEST_F(VersionCheck, AnEmptyVersionTextEndsTheWaitAndShowsUnknown) {
    synth_present();
    synth_answers({version_reply("")});
    // An empty text still ends the wait at once, but the window shows Unknown.
    EXPECT_EQ(run_check(), "Unknown");
    EXPECT_EQ(sleeps(), 0u);
}

TEST_F(VersionCheck, AnAnswerBeforeTheRequestIsOverwrittenButItsHashStays) {
    synth_present();
    midi_->set_event_hook([this](const FakeMidiEvent& event) {
        // Between the input's connect and the output's.
        if (event.kind == FakeMidiEvent::Kind::ConnectInput)
            midi_->deliver(version_reply("1.3.1"));
    });
    // Sending the request replaces the early text with the waiting text, so the full wait runs,
    // but the stored USB hash is not cleared.
    EXPECT_EQ(run_check(), "1.0");
    EXPECT_EQ(tessaly::reported_usb_hash.load(), 0xfbaa2401424u);
}

TEST_F(VersionCheck, TextThatIsNotUtf8IsShownWithReplacementCharacters) {
    synth_present();
    synth_answers({version_reply("1.3\xFF\xC3")});
    // The lone 0xFF and the unfinished sequence at 0xC3 each become one U+FFFD, encoded as EF BF
    // BD.
    EXPECT_EQ(run_check(), "1.3\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(VersionCheck, AFailedRequestIsIgnoredAndTheWaitRunsOut) {
    synth_present();
    // Every send fails; this is not logged as an error, and the check waits out all 50 pauses.
    midi_->fail_sends(kestrin_core::MidiError{kestrin_core::MidiError::Kind::DriverError, "gone"});
    EXPECT_EQ(run_check(), "1.0");
    EXPECT_EQ(sleeps(), 50u);
    EXPECT_THAT(log_->lines(), Not(Contains(::testing::StartsWith("ERROR"))));
}

TEST_F(VersionCheck, AMidiSystemThatNeverAnswersGivesUnknownOnceTheAnswerLimitHasPassed) {
    synth_present();
    midi_->hold_client_creation();
    // Lets the answer limit pass on the fake clock once the check is stuck on the MIDI system.
    std::thread time_passes([this] {
        // The 10 s bound is real time. Once the check is stuck creating its client, the fake clock
        // jumps by the whole limit, which lets the check give up.
        if (midi_->wait_for_held_creations(1, std::chrono::seconds(10)))
            clock_->advance(kestrin_core::MIDI_SYSTEM_ANSWER_LIMIT);
    });
    EXPECT_EQ(run_check(), "Unknown");
    time_passes.join();

    EXPECT_THAT(log_->lines(),
                ElementsAre("DEBUG [tessaly] Opening MIDI connection",
                            "TRACE [kestrin_core::midi_connection] Opening MIDI input",
                            "TRACE [kestrin_core::midi_connection] The MIDI system does not "
                            "answer within 5 s",
                            "ERROR [tessaly] Failed to open MIDI connection to check version: "
                            "DeviceNotFoundError"));
    EXPECT_EQ(clock_->elapsed(), kestrin_core::MIDI_SYSTEM_ANSWER_LIMIT);
    // The held creation is still blocked; releasing it and waiting keeps it from outliving this
    // test's fake MIDI system.
    midi_->release_held_clients();
    EXPECT_TRUE(midi_->wait_for_clients_released(std::chrono::seconds(10)));
}

} // namespace
