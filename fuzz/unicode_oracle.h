// A plain, slow reading of UTF-8 for the fuzz targets to hold the program's own decoders
// against: one code point at a time, nothing shared with the code under test.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace fuzz_oracle {

// The code points of `text`, or nothing when it is not well-formed UTF-8.
inline std::optional<std::vector<char32_t>> code_points(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80   ? 1
                             : lead < 0xC0 ? 0
                             : lead < 0xE0 ? 2
                             : lead < 0xF0 ? 3
                             : lead < 0xF8 ? 4
                                           : 0;
        if (length == 0 || text.size() - i < length)
            return std::nullopt;
        char32_t value = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            value = (value << 6) | (next & 0x3F);
        }
        static constexpr char32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < SHORTEST[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return std::nullopt;
        out.push_back(value);
        i += length;
    }
    return out;
}

inline bool is_utf8(std::string_view text) { return code_points(text).has_value(); }

// Unicode's White_Space property.
inline bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace fuzz_oracle
