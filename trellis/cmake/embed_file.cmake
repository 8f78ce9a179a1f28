# Script mode: writes OUTPUT, a C++ source defining embedded::SYMBOL with the bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the single long line so compilers and editors cope with it.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.
#include <cstddef>
#include <span>

namespace embedded {
namespace {
alignas(16) const unsigned char data[${size} + 1] = {
${bytes}
0x00};
} // namespace
extern const std::span<const std::byte> ${SYMBOL};
const std::span<const std::byte> ${SYMBOL}{reinterpret_cast<const std::byte*>(data), ${size}};
} // namespace embedded
")
