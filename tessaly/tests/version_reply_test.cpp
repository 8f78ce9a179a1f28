/*
 * Checks how a version reply's bytes become three hashes and a text, and how that text is trimmed
 * of white space. The reply helper builds header, hashes, text and a last byte that a test may
 * change.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tessaly_firmware/firmware_bundle.h"
#include "text.h"
#include "version_reply.h"

namespace {

using tessaly::decode_hash;
using tessaly::parse_version_reply;

std::vector<std::uint8_t> reply(std::array<std::uint8_t, 10> ui, std::array<std::uint8_t, 10> usb,
                                std::array<std::uint8_t, 10> voice, std::string_view text,
                                std::uint8_t last = 0xF7) {
    std::vector<std::uint8_t> bytes = {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x05};
    bytes.insert(bytes.end(), ui.begin(), ui.end());
    bytes.insert(bytes.end(), usb.begin(), usb.end());
    bytes.insert(bytes.end(), voice.begin(), voice.end());
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(last);
    return bytes;
}

constexpr std::array<std::uint8_t, 10> UPDATER = {0x24, 0x28, 0x00, 0x12, 0x2A,
                                                  0x77, 0x03, 0x00, 0x00, 0x00};

TEST(VersionReply, HashesAreTenSevenBitGroupsLeastSignificantFirst) {
    struct Case {
        std::array<std::uint8_t, 10> bytes;
        std::uint64_t value;
    };
    // Byte i is shifted left by 7·i and combined, with no masking. 0x80 first stays 0x80. 0x03
    // tenth shifts by 63, so only its low bit fits in 64 bits. Ten 0x7F fill 70 bits, whose top
    // six fall away, leaving all ones.
    const Case cases[] = {
        {UPDATER, 0xfbaa2401424},
        {{0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}, 0xFFFFFFFFFFFFFFFF},
        {{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x80},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}, 0x8000000000000000},
        {{}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_hash(c.bytes), c.value);
}

TEST(VersionReply, AReplyGivesItsThreeHashesAndItsText) {
    auto bytes = reply(UPDATER, UPDATER, {1}, "1.3.1");
    auto parsed = parse_version_reply(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->ui_hash, 0xfbaa2401424u);
    EXPECT_EQ(parsed->usb_hash, 0xfbaa2401424u);
    EXPECT_EQ(parsed->voice_hash, 1u);
    EXPECT_EQ(parsed->text, "1.3.1");
}

TEST(VersionReply, ShortMessagesAndOtherHeadersAreIgnoredAndTheLastByteIsNotExamined) {
    auto exact = reply({}, {}, {}, "");
    // 7 header bytes, 30 hash bytes and the last byte make 38, the shortest message accepted.
    ASSERT_EQ(exact.size(), 38u);
    ASSERT_TRUE(parse_version_reply(exact));
    EXPECT_EQ(parse_version_reply(exact)->text, "");

    auto too_short = exact;
    too_short.pop_back();
    EXPECT_FALSE(parse_version_reply(too_short));

    // The values just below and just above the expected byte 4 are both refused.
    for (std::uint8_t byte4 : {0x7D, 0x7F}) {
        auto other = exact;
        other[4] = byte4;
        EXPECT_FALSE(parse_version_reply(other));
    }
    auto request = exact;
    // 0x04 in byte 6 marks a request rather than a reply, so it is refused.
    request[6] = 0x04;
    EXPECT_FALSE(parse_version_reply(request));

    auto unterminated = reply({}, {}, {}, "ab", 0x00);
    // The text is everything between the hashes and the last byte, whatever that byte holds: 40
    // bytes leave "ab".
    ASSERT_EQ(unterminated.size(), 40u);
    ASSERT_TRUE(parse_version_reply(unterminated));
    EXPECT_EQ(parse_version_reply(unterminated)->text, "ab");
}

TEST(SynthText, TrimmingRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    // Only the ends are trimmed, so the inner space of "1.3 .1" stays. The replacement character
    // is not white space, so only the space after it goes.
    const Case cases[] = {
        {" 1.3.1\n", "1.3.1"},
        {"\t1.3 .1 \r\n", "1.3 .1"},
        {"\xC2\xA0"
         "1.3.1"
         "\xE3\x80\x80",
         "1.3.1"},                      // no-break and ideographic space
        {"\xE2\x80\xA8x\xC2\x85", "x"}, // line separator, next line
        {" \n\t ", ""},
        {"", ""},
        {"Unknown", "Unknown"},
        {"\xEF\xBF\xBD ", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tessaly::trim_white_space(c.text), c.trimmed) << c.text;
}

} // namespace
