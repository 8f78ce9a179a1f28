#include "trellis/number_text.h"

#include <array>
#include <charconv>
#include <cmath>

namespace trellis {
namespace {

constexpr double SINGLE_PRECISION_LIMIT = 16777216.0; // 2^24: every integer below is a float

template <typename T>
std::string fixed_shortest(T value) {
    // The longest fixed form of a double: 309 integer digits, or 324 fraction digits after
    // "-0.", with room to spare.
    std::array<char, 400> buffer;
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed);
    if (error != std::errc())
        return {};
    return std::string(buffer.data(), end);
}

} // namespace

std::string number_text(double value) {
    if (std::fabs(value) < SINGLE_PRECISION_LIMIT)
        return fixed_shortest(static_cast<float>(value));
    return fixed_shortest(value);
}

} // namespace trellis
