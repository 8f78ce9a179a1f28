/*
 * Tests update_ui, which sends a UI image over serial to a simulated UI board peer. The peer only
 * exists once the voice update has been run. The fixture builds the simulated synthesizer with the
 * voice-update image and the peer settings. start_peer brings the peer up and clears the recorded
 * history, and each test then calls update_ui. Tests check the bytes written, the log lines, the
 * progress reports and, through peer(), what the latest peer session accepted. Per-step faults
 * make the peer silent in order to test timeouts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board_update_fixture.h"
#include "kestrin_core/firmware_update.h"

namespace board_update_test {
namespace {

using namespace std::chrono_literals;
using kestrin_core::LinkError;
using kestrin_core::TimeLimit;
using kestrin_core::update_ui;
using ::testing::ElementsAre;
using testing_support::Fault;
using testing_support::UiStep;

// Limit passed to every exchange. The timeout test shows 10 s of fake time pass before update_ui
// gives up.
constexpr TimeLimit T{10, 0};

std::string line(std::string_view level, std::string_view message) {
    return fmt::format("{} [kestrin_core::firmware_update] {}", level, message);
}

// One static copy, so the fixture's config and the voice update in start_peer use the same bytes.
const Bytes& voice_update_image() {
    static const Bytes image = image_of(42'252, 5);
    return image;
}

// The UI board's update peer as the worker meets it: the voice-update image has just been
// written into the voice processor and started, and the peer has said it is ready.
class UiUpdate : public BoardUpdate {
protected:
    explicit UiUpdate(testing_support::UiPeerConfig peer = {})
        : BoardUpdate(testing_support::OrvaneConfig{.voice_update_image = voice_update_image(),
                                                    .ui_peer = std::move(peer)}) {}

    // The voice update must succeed before the UI peer exists. forget_history then drops its
    // writes, reports and log lines, which the tests below expect to be empty before update_ui
    // runs.
    void start_peer() {
        connect();
        ASSERT_TRUE(kestrin_core::update_voice(voice_update_image(), *midi, *serial, progress, T)
                        .has_value());
        forget_history();
    }

    // The session most recently opened by the simulated synthesizer.
    const testing_support::UiUpdatePeer& peer() { return *synth->ui_peer_sessions().back(); }
};

class UiUpdateWithStartupTextAndSlowErase : public UiUpdate {
protected:
    UiUpdateWithStartupTextAndSlowErase()
        : UiUpdate({.startup_text = "UI updater v2\r\n", .erase_time = 19s}) {}
};

TEST_F(UiUpdateWithStartupTextAndSlowErase, TheWholeImageGoesOutInChunksEachAnswered) {
    start_peer();
    // 909,588 bytes make 3,553 full 256-byte chunks plus a last chunk of 20 bytes: 3,554 writes
    // after the header.
    const Bytes image = image_of(909'588, 3);

    // The erase answers after 19 s although every other exchange gets 10 s.
    ASSERT_TRUE(update_ui(image, *serial, progress, T).has_value());

    EXPECT_TRUE(peer().accepted(image));
    EXPECT_EQ(peer().excess_bytes(), 0u);
    const auto sent = writes();
    ASSERT_EQ(sent.size(), 1 + 3'554u);
    // The header is the image length in four little-endian bytes: 909,588 is 0x000DE114.
    EXPECT_EQ(sent[0], (Bytes{0x14, 0xE1, 0x0D, 0x00}));
    EXPECT_EQ(sent[1].size(), 256u);
    EXPECT_EQ(sent.back(), Bytes(image.end() - 20, image.end()));

    EXPECT_THAT(update_lines(),
                ElementsAre(line("INFO", "Connecting to UI"), line("INFO", "Erasing UI"),
                            line("DEBUG", "Waiting for UI"), line("INFO", "Programming UI")));
    const auto reports = progress.reports();
    ASSERT_GE(reports.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(reports.begin(), reports.begin() + 6),
              (std::vector<std::string>{"status Connecting...", "progress 0", "busy on",
                                        "status Erasing...", "status Programming...", "busy off"}));
    // The first fraction is the 0 reported before erasing. The next is 1/3553, one step over one
    // less than the chunk count.
    auto fractions = progress.fractions();
    fractions.erase(fractions.begin());
    EXPECT_EQ(fractions, fractions_for(3'554));
    EXPECT_EQ(fractions[1], 1.0f / 3553.0f);
}

TEST_F(UiUpdate, APeerThatNeverSaysItIsReadyTimesOutWithNothingWritten) {
    synth->ui_peer_faults().always(UiStep::Ready, Fault::silence());
    start_peer();
    const auto start = clock->elapsed();
    // Measured on the fake clock, the wait lasts between 10 and 11 s. No byte, not even the length
    // header, is written before the ready answer.
    const auto result = update_ui(image_of(5'000, 1), *serial, progress, T);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LinkError::Kind::Timeout);
    EXPECT_GE(clock->elapsed() - start, 10s);
    EXPECT_LE(clock->elapsed() - start, 11s);
    EXPECT_TRUE(writes().empty());
    EXPECT_THAT(update_lines(), ElementsAre(line("INFO", "Connecting to UI")));
}

TEST_F(UiUpdate, AChunkLeftUnansweredEndsTheUpdateThere) {
    // The sixth chunk write goes unanswered. The header and six chunks are written, and progress
    // holds the initial 0 plus one fraction for each of the five answered chunks.
    synth->ui_peer_faults().at(UiStep::Chunk, 5, Fault::silence());
    start_peer();
    const auto result = update_ui(image_of(5'000, 1), *serial, progress, T);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LinkError::Kind::Timeout);
    EXPECT_EQ(writes().size(), 1 + 6u);
    EXPECT_EQ(progress.fractions().size(), 1 + 5u);
}

TEST_F(UiUpdate, ImagesOfOneChunkOrLessAreRefusedWithoutTouchingTheDevice) {
    start_peer();
    // Images of 0 bytes, 1 byte and a single full chunk are refused as invalid input before any
    // write, report or log line. 257 bytes, two chunks, is the smallest image taken.
    for (std::size_t length : {0u, 1u, 256u}) {
        SCOPED_TRACE(length);
        const auto result = update_ui(image_of(length, 1), *serial, progress, T);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), LinkError::Kind::IoError);
        EXPECT_EQ(result.error().os_error()->kind(), "InvalidInput");
    }
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(progress.reports().empty());
    EXPECT_TRUE(update_lines().empty());
    // The peer still waits for its length: an image that is taken still goes through.
    const Bytes image = image_of(257, 1);
    ASSERT_TRUE(update_ui(image, *serial, progress, T).has_value());
    EXPECT_TRUE(peer().accepted(image));
}

} // namespace
} // namespace board_update_test
