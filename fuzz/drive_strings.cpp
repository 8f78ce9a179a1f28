// Windows' drive listing buffer: every NUL ends a piece, no piece is lost or invented, and each
// piece is either its exact text or an error for an unpaired surrogate that is really there.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kestrin_core/backends/windows_drive_strings.h"
#include "unicode_oracle.h"

namespace {

// Values below 0x10000 pass through as one unit; larger ones become a high and low surrogate pair.
// For example, U+1F600 gives 0xF600 after subtracting 0x10000, so the units are 0xD800 + 0x3D =
// 0xD83D and 0xDC00 + 0x200 = 0xDE00.
std::u16string to_utf16(const std::vector<char32_t>& code_points) {
    std::u16string out;
    for (char32_t c : code_points) {
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    return out;
}

// A high surrogate directly followed by a low one is a pair and both are skipped. Any other
// surrogate unit returns true: a low one first, or a high one at the end or before a non-low unit.
bool has_unpaired_surrogate(std::u16string_view units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF)
            ++i;
        else if (u >= 0xD800 && u <= 0xDFFF)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::u16string buffer;
    // Bytes are paired little-endian into UTF-16 units, and an odd last byte is dropped.
    for (std::size_t i = 0; i + 1 < size; i += 2)
        buffer.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

    const auto pieces = kestrin_core::split_logical_drive_strings(buffer);

    std::vector<std::u16string_view> expected;
    std::size_t start = 0;
    // The loop runs to size() inclusive, so the text after the last NUL is a piece even when it is
    // empty. With n NULs there are n+1 pieces, and an empty buffer gives one empty piece.
    for (std::size_t i = 0; i <= buffer.size(); ++i) {
        if (i == buffer.size() || buffer[i] == u'\0') {
            expected.push_back(std::u16string_view(buffer).substr(start, i - start));
            start = i + 1;
        }
    }
    FUZZ_CHECK(pieces.size() == expected.size(), "{} pieces for {} NULs", pieces.size(),
               expected.size() - 1);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // A refused piece passes only if its slice of the buffer really holds an unpaired
        // surrogate.
        if (!pieces[i]) {
            FUZZ_CHECK(has_unpaired_surrogate(expected[i]), "piece {} refused: {}", i,
                       pieces[i].error());
            continue;
        }
        // An accepted piece must decode as UTF-8 and encode back to exactly the same units as its
        // slice.
        const auto code_points = fuzz_oracle::code_points(*pieces[i]);
        FUZZ_CHECK(code_points.has_value(), "piece {} is not UTF-8", i);
        FUZZ_CHECK(to_utf16(*code_points) == expected[i], "piece {} is not the buffer's text", i);
    }
    return 0;
}
