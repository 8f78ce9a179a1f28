// The Windows URL opener: the command interpreter's start command hands the address to the
// system's default handler for web addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

// The interpreter's command line that opens `url`: cmd.exe /c start "" "<url>". Nothing for an
// address the interpreter would not pass on unchanged (a quote, a percent sign, which it
// expands even between quotes, or a control character).
std::optional<std::wstring> start_command_line(std::string_view url);

} // namespace tessaly
