// The drive listing as Windows gives it: GetLogicalDriveStringsW fills a buffer of UTF-16 units
// with every root path followed by a NUL, and one more NUL at the end.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kestrin_core {

// The drive type that GetDriveTypeW returns for a removable drive.
inline constexpr std::uint32_t DRIVE_REMOVABLE = 2;

// Splits the whole buffer at every NUL unit into pieces, in order, and converts each to UTF-8.
// No piece is dropped: the NULs at the end give empty pieces (C:\ NUL D:\ NUL NUL gives C:\,
// D:\ and two empty pieces), and an empty buffer (what a failed call leaves) gives one empty
// piece. A piece with an unpaired surrogate becomes an error that names it, in its place.
std::vector<std::expected<std::string, std::string>>
split_logical_drive_strings(std::span<const char16_t> buffer);

} // namespace kestrin_core
