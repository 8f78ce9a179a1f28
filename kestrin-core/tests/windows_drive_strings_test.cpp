/*
 * Checks that split_logical_drive_strings cuts a UTF-16 buffer at every NUL and converts each
 * piece to UTF-8. Each piece is either text or an error. An empty buffer gives one empty piece,
 * and every NUL adds a piece, even the last one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrin_core/backends/windows_drive_strings.h"

namespace {

using kestrin_core::split_logical_drive_strings;

// Reports each error piece as a test failure, then puts "<error>" in its place so the whole list
// can still be compared.
std::vector<std::string> texts(std::u16string_view buffer) {
    std::vector<std::string> out;
    for (const auto& piece : split_logical_drive_strings({buffer.data(), buffer.size()})) {
        EXPECT_TRUE(piece.has_value()) << piece.error();
        out.push_back(piece.value_or("<error>"));
    }
    return out;
}

TEST(LogicalDriveStrings, EveryNulEndsAPieceAndNoPieceIsDropped) {
    using Pieces = std::vector<std::string>;
    struct Case {
        std::u16string_view buffer;
        Pieces pieces;
    };
    const Case cases[] = {
        {std::u16string_view(u"C:\\\0D:\\\0\0", 9), Pieces{"C:\\", "D:\\", "", ""}},
        {std::u16string_view(u"C:\\\0E:\\\0F:\\\0\0", 13), Pieces{"C:\\", "E:\\", "F:\\", "", ""}},
        // What a failed size query leaves: no buffer at all.
        {std::u16string_view(), Pieces{""}},
        // A buffer cut short without its NULs still gives what it holds.
        {std::u16string_view(u"C:\\"), Pieces{"C:\\"}},
        {std::u16string_view(u"\0", 1), Pieces{"", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(texts(c.buffer), c.pieces) << "buffer of " << c.buffer.size() << " units";
}

TEST(LogicalDriveStrings, PiecesAreConvertedToUtf8IncludingSurrogatePairs) {
    // A mounted folder with a name beyond the basic plane: U+00E9, U+20AC and U+1F3B9.
    constexpr char16_t text[] = u"C:\\caf\u00e9\u20ac\U0001F3B9\\\0";
    // std::size counts the literal's own NUL, so the buffer ends in two NULs and yields two empty
    // pieces.
    const std::u16string_view buffer(text, std::size(text));
    EXPECT_EQ(texts(buffer), (std::vector<std::string>{"C:\\caf\u00e9\u20ac\U0001F3B9\\", "", ""}));
}

TEST(LogicalDriveStrings, AnUnpairedSurrogateSpoilsOnlyItsOwnPiece) {
    // 0xD800 is followed by ':' and 0xDC00 stands alone, so pieces 1 and 2 fail while their
    // neighbours still convert.
    const char16_t buffer[] = {u'C', u':', u'\\', 0, u'X', 0xD800, u':', 0, 0xDC00, 0, 0};
    const auto pieces = split_logical_drive_strings(buffer);
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0], "C:\\");
    ASSERT_FALSE(pieces[1].has_value());
    EXPECT_NE(pieces[1].error().find("0xd800"), std::string::npos) << pieces[1].error();
    ASSERT_FALSE(pieces[2].has_value());
    EXPECT_EQ(pieces[3], "");
    EXPECT_EQ(pieces[4], "");
}

} // namespace
