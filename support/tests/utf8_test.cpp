#include <gtest/gtest.h>

#include <string_view>

#include "support/utf8.h"

namespace {

constexpr std::string_view R = "\xEF\xBF\xBD"; // U+FFFD

std::string replaced(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text.append(R);
    return text;
}

TEST(Utf8, IllFormedSequencesAreRefusedAndRepairedOneReplacementPerMaximalSubpart) {
    struct Case {
        std::string_view bytes;
        bool valid;
        std::string lossy;
    };
    const Case cases[] = {
        // Well-formed, from one to four bytes, up to the last code point.
        {"", true, ""},
        {"1.3.1", true, "1.3.1"},
        {"caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},
        {"\xF0\x9F\x8E\xB9", true, "\xF0\x9F\x8E\xB9"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        // Around the surrogates: the neighbours are fine, the surrogates are not.
        {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},
        {"\xEE\x80\x80", true, "\xEE\x80\x80"},
        {"\xED\xA0\x80", false, replaced(3)},
        {"\xED\xBF\xBF", false, replaced(3)},
        // Overlong forms.
        {"\xC0\xAF", false, replaced(2)},
        {"\xC1\xBF", false, replaced(2)},
        {"\xE0\x80\xAF", false, replaced(3)},
        {"\xF0\x80\x80\xAF", false, replaced(4)},
        // Above U+10FFFF, and leads that never start a sequence.
        {"\xF4\x90\x80\x80", false, replaced(4)},
        {"\xF5\x80", false, replaced(2)},
        {"\xFF", false, replaced(1)},
        {"\x80x", false, replaced(1) + "x"},
        // Truncated at the end: the started sequence is one subpart.
        {"a\xC3", false, "a" + replaced(1)},
        {"\xE2\x82", false, replaced(1)},
        {"\xF0\x9F\x8E", false, replaced(1)},
        // Cut short by a byte that does not continue it: the subpart, then that byte.
        {"\xE2\x82x", false, replaced(1) + "x"},
        {"\xF0\x9F\x8E\xC3\xA9", false, replaced(1) + "\xC3\xA9"},
        {"\xE1\x80\xE2\x82\xAC", false, replaced(1) + "\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(support::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(support::decode_utf8_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, AWellFormedSequenceYieldsItsCodePointAndLength) {
    struct Case {
        std::string_view bytes;
        char32_t code_point;
        std::size_t length;
    };
    const Case cases[] = {
        {"\x7F", 0x7F, 1},
        {"\xC2\x80", 0x80, 2},
        {"\xDF\xBF", 0x7FF, 2},
        {"\xE3\x80\x80 ", 0x3000, 3},
        {"\xEF\xBF\xBF", 0xFFFF, 3},
        {"\xF0\x9F\x8E\xB9", 0x1F3B9, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
    };
    for (const Case& c : cases) {
        const support::Utf8Sequence sequence = support::first_utf8_sequence(c.bytes);
        EXPECT_TRUE(sequence.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(sequence.code_point, c.code_point) << testing::PrintToString(c.bytes);
        EXPECT_EQ(sequence.length, c.length) << testing::PrintToString(c.bytes);
    }
}

} // namespace
