/*
 * Tests the synth's eight-byte SysEx commands (parsing, which accepts only exact messages, and
 * building, which round-trips) and the byte layout of the version reply with its 7-bit hash
 * groups.
 */
#include "testing/synth_messages.h"

#include <gtest/gtest.h>

namespace testing_support {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SynthMessages, OnlyTheExactEightByteCommandsAreRecognised) {
    EXPECT_EQ(parse_synth_command(Bytes{0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x03, 0xF7}),
              SynthCommand::RestoreUsbMidi);
    EXPECT_EQ(parse_synth_command(Bytes{0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x04, 0xF7}),
              SynthCommand::RequestVersion);
    const std::vector<Bytes> not_commands = {
        {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x05, 0xF7}, // no such command
        {0xF0, 0x00, 0x6E, 0x36, 0x7E, 0x03, 0x01, 0xF7}, // another maker
        {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x01},       // cut short
        {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x01, 0xF7, 0xF7},
        {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x01, 0x00},
    };
    for (const Bytes& message : not_commands)
        EXPECT_FALSE(parse_synth_command(message).has_value());
    // Every value from 0 to 4 is built into a message and must parse back to the same command.
    for (std::uint8_t value = 0; value <= 4; ++value) {
        auto command = static_cast<SynthCommand>(value);
        auto message = synth_command_message(command);
        EXPECT_EQ(parse_synth_command(message), command);
    }
}

TEST(SynthMessages, AVersionReplyCarriesSevenBitHashGroupsAndTheText) {
    // The hash is split into 7-bit groups, lowest first: 0x80 gives {0x00, 0x01}. For all 64 bits
    // set, nine groups hold 63 bits, so the tenth holds bit 63 alone and is 0x01.
    EXPECT_EQ(encode_version_hash(0xfbaa2401424),
              (std::array<std::uint8_t, 10>{0x24, 0x28, 0x00, 0x12, 0x2A, 0x77, 0x03, 0, 0, 0}));
    EXPECT_EQ(encode_version_hash(0x80),
              (std::array<std::uint8_t, 10>{0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encode_version_hash(~0ull)[9], 0x01);

    Bytes reply = make_version_reply(1, 2, 3, "1.3.1");
    // The reply has 38 fixed bytes plus the text: a 7-byte header, three 10-byte fields that begin
    // with the numbers at 7, 17 and 27, the text from 37, and a closing 0xF7. Five text bytes give
    // 43, and an empty text gives 38.
    ASSERT_EQ(reply.size(), 38u + 5u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 7),
              (Bytes{0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x05}));
    EXPECT_EQ(reply[7], 1);
    EXPECT_EQ(reply[17], 2);
    EXPECT_EQ(reply[27], 3);
    EXPECT_EQ(std::string(reply.begin() + 37, reply.end() - 1), "1.3.1");
    EXPECT_EQ(reply.back(), 0xF7);
    EXPECT_EQ(make_version_reply(0, 0, 0, "").size(), 38u);
}

} // namespace
} // namespace testing_support
