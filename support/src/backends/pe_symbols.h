// The function names in a Windows program's own COFF symbol table. Programs built with
// mingw-w64 carry one unless they are stripped; the system's debugging library does not read
// it, so the fatal-error hook does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace support::detail {

class PeSymbols {
public:
    // The functions of a PE image file's symbol table; none when the bytes are not a PE image
    // or it has no table. Every offset is checked against the bytes: a damaged file gives
    // fewer names, never a read outside them.
    static PeSymbols parse(std::span<const std::byte> image);

    // The name of the function whose code holds the image-relative address `rva`, demangled
    // when it is a C++ name; nothing when no function symbol lies at or below it in the same
    // section.
    std::optional<std::string> function_at(std::uint32_t rva) const;

    bool empty() const { return functions_.empty(); }

private:
    struct Function {
        std::uint32_t rva;
        std::uint32_t section_end;
        std::string name;
    };
    std::vector<Function> functions_; // by rva
};

} // namespace support::detail
