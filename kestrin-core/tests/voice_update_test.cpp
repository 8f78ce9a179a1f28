#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board_update_fixture.h"
#include "kestrin_core/firmware_update.h"
#include "support/fatal.h"

namespace board_update_test {
namespace {

using namespace std::chrono_literals;
using kestrin_core::LinkError;
using kestrin_core::TimeLimit;
using kestrin_core::update_voice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::BootOperation;
using testing_support::BootStep;
using testing_support::Fault;
using testing_support::SynthCommand;

constexpr TimeLimit T{10, 0};

std::string line(std::string_view level, std::string_view message) {
    return fmt::format("{} [kestrin_core::firmware_update] {}", level, message);
}

class VoiceUpdate : public BoardUpdate {
protected:
    VoiceUpdate(testing_support::OrvaneConfig config = {}) : BoardUpdate(std::move(config)) {}

    const testing_support::Stm32BootLoader& boot_loader() {
        return *synth->boot_loader_sessions().back();
    }
};

TEST_F(VoiceUpdate, TheImageLandsInFlashWithTheBlocksPagesAndFramesItsLengthGives) {
    struct Case {
        std::size_t length;
        Bytes erase_frame; // after 44 BB: P - 1, each page, the checksum
        std::size_t blocks;
        // The last block's address frame: the address and its checksum; then n - 1.
        Bytes last_address_frame;
        std::uint8_t last_count_less_one;
    };
    const Case cases[] = {
        {42'252, {0x00, 0x00, 0x00, 0x00, 0x00}, 166, {0x08, 0x00, 0xA5, 0x00, 0xAD}, 0x0B},
        {511'581,
         {0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x03},
         1'999,
         {0x08, 0x07, 0xCE, 0x00, 0xC1},
         0x5C},
        {131'072, {0x00, 0x00, 0x00, 0x00, 0x00}, 512, {0x08, 0x01, 0xFF, 0x00, 0xF6}, 0xFF},
        {131'073,
         {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00},
         513,
         {0x08, 0x02, 0x00, 0x00, 0x0A},
         0x00},
        // The shortest image taken: a full block and one byte.
        {257, {0x00, 0x00, 0x00, 0x00, 0x00}, 2, {0x08, 0x00, 0x01, 0x00, 0x09}, 0x00},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes image = image_of(c.length, static_cast<std::uint8_t>(c.length));
        forget_history();

        ASSERT_TRUE(update_voice(image, *midi, *serial, progress, T).has_value());

        EXPECT_EQ(synth->voice_flash().image(image.size()), image);
        EXPECT_THAT(commands(),
                    ElementsAre(SynthCommand::StartBootloader, SynthCommand::StartVoice));

        // One write per step that ends in an acknowledgement: sync, 44 BB, the erase frame,
        // then per block 31 CE, the address frame and the data frame.
        const auto sent = writes();
        ASSERT_EQ(sent.size(), 3 + 3 * c.blocks);
        EXPECT_EQ(sent[0], Bytes{0x7F});
        EXPECT_EQ(sent[1], (Bytes{0x44, 0xBB}));
        EXPECT_EQ(sent[2], c.erase_frame);
        const auto last = sent.end() - 3;
        const std::size_t last_size = c.length - 256 * (c.blocks - 1);
        EXPECT_EQ(last[0], (Bytes{0x31, 0xCE}));
        EXPECT_EQ(last[1], c.last_address_frame);
        Bytes data_frame{c.last_count_less_one};
        data_frame.insert(data_frame.end(), image.end() - static_cast<long>(last_size),
                          image.end());
        std::uint8_t data_checksum = 0;
        for (std::uint8_t byte : data_frame)
            data_checksum ^= byte;
        data_frame.push_back(data_checksum);
        EXPECT_EQ(last[2], data_frame);

        const auto& operations = boot_loader().operations();
        ASSERT_EQ(operations.size(), 2 + c.blocks);
        EXPECT_EQ(operations[1].kind, BootOperation::Kind::Erase);
        for (const auto& operation : operations)
            EXPECT_TRUE(operation.acknowledged) << operation.refusal;

        const std::size_t pages = (c.erase_frame.size() - 3) / 2;
        EXPECT_THAT(
            update_lines(),
            ElementsAre(line("INFO", "Connecting to voice"), line("DEBUG", "Starting bootloader"),
                        line("DEBUG", "Connecting to bootloader"),
                        line("INFO", fmt::format("Erasing voice: {} pages", pages)),
                        line("DEBUG", "Sending checksum"), line("DEBUG", "Waiting for voice"),
                        line("INFO", "Programming voice"), line("DEBUG", "Starting voice")));

        const auto reports = progress.reports();
        ASSERT_GE(reports.size(), 6u);
        EXPECT_EQ(
            std::vector<std::string>(reports.begin(), reports.begin() + 6),
            (std::vector<std::string>{"status Connecting...", "progress 0", "busy on",
                                      "status Erasing...", "status Programming...", "busy off"}));
        auto fractions = progress.fractions();
        fractions.erase(fractions.begin()); // the 0 of the start
        EXPECT_EQ(fractions, fractions_for(c.blocks));
    }
}

TEST_F(VoiceUpdate, ANackAfterABlocksAddressEndsTheUpdateBeforeItsDataAndStartVoice) {
    connect();
    synth->boot_loader_faults().at(BootStep::Address, 3, Fault::nack());
    const auto result = update_voice(image_of(42'252, 7), *midi, *serial, progress, T);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LinkError::Kind::ConnectionError);
    const auto sent = writes();
    // Sync, 44 BB, the erase frame, 3 whole blocks, then the fourth's command and address.
    ASSERT_EQ(sent.size(), 3 + 3 * 3 + 2u);
    EXPECT_EQ(sent.back(), (Bytes{0x08, 0x00, 0x03, 0x00, 0x0B})) << "the address frame is last";
    EXPECT_THAT(commands(), ElementsAre(SynthCommand::StartBootloader));
    EXPECT_EQ(progress.fractions().size(), 1u + 3);
    EXPECT_EQ(update_lines().back(), line("INFO", "Programming voice"));
}

TEST_F(VoiceUpdate, ABootLoaderThatNeverAnswersTheSyncTimesOutBeforeAnyErase) {
    connect();
    synth->boot_loader_faults().always(BootStep::Sync, Fault::silence());
    const auto start = clock->elapsed();
    const auto result = update_voice(image_of(42'252, 7), *midi, *serial, progress, T);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), LinkError::Kind::Timeout);
    // The drain of the port (one port timeout), then the sync's wait of T plus at most one
    // port timeout.
    const auto took = clock->elapsed() - start;
    EXPECT_GE(took, 11s);
    EXPECT_LE(took, 12s);
    EXPECT_THAT(writes(), ElementsAre(Bytes{0x7F}));
    EXPECT_THAT(update_lines(), ElementsAre(line("INFO", "Connecting to voice"),
                                            line("DEBUG", "Starting bootloader"),
                                            line("DEBUG", "Connecting to bootloader")));
    EXPECT_THAT(commands(), ElementsAre(SynthCommand::StartBootloader));
}

class SlowErase : public VoiceUpdate {
protected:
    SlowErase()
        : VoiceUpdate(testing_support::OrvaneConfig{.boot_loader = {.erase_time_per_page = 19s}}) {}
};

TEST_F(SlowErase, AnEraseAnsweredAfter19SecondsSucceedsWithADeadlineOf10) {
    connect();
    const Bytes image = image_of(42'252, 9);
    ASSERT_TRUE(update_voice(image, *midi, *serial, progress, T).has_value());
    EXPECT_EQ(synth->voice_flash().image(image.size()), image);
}

TEST_F(VoiceUpdate, ImagesOfOneBlockOrLessAreRefusedWithoutTouchingTheDevice) {
    connect();
    for (std::size_t length : {0u, 1u, 255u, 256u}) {
        SCOPED_TRACE(length);
        const auto result = update_voice(image_of(length, 1), *midi, *serial, progress, T);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), LinkError::Kind::IoError);
        EXPECT_EQ(result.error().os_error()->kind(), "InvalidInput");
        EXPECT_THAT(result.error().os_error()->message, HasSubstr("too short"));
    }
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(progress.reports().empty());
    EXPECT_TRUE(update_lines().empty());
}

TEST_F(VoiceUpdate, AStartBootloaderThatCannotBeSentEndsTheThread) {
    connect();
    synth.midi().fail_sends(
        kestrin_core::MidiError{kestrin_core::MidiError::Kind::DriverError, "gone"});
    try {
        (void)update_voice(image_of(42'252, 1), *midi, *serial, progress, T);
        FAIL() << "no fatal error";
    } catch (const support::FatalError& error) {
        EXPECT_THAT(error.message(), HasSubstr("StartBootloader"));
        EXPECT_THAT(error.message(), HasSubstr("gone"));
    }
    EXPECT_TRUE(writes().empty());
}

} // namespace
} // namespace board_update_test
