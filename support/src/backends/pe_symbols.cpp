/*
 * Reads the functions out of a PE image's COFF symbol table and answers which of them holds a
 * given image-relative address. parse checks the MZ and PE signatures, reads the file header,
 * records each section's start and end, then walks the 18-byte symbol records. It keeps only
 * function symbols of external or static storage that have a name and a real section, and sorts
 * them by address. Every read goes through Reader, which gives nothing instead of reading past the
 * bytes. function_at binary-searches that sorted list and demangles the name it finds.
 */
#include "pe_symbols.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>

namespace support::detail {
namespace {

constexpr std::size_t FILE_HEADER_SIZE = 20;
constexpr std::size_t SECTION_HEADER_SIZE = 40;
constexpr std::size_t SYMBOL_SIZE = 18;
constexpr std::uint16_t FUNCTION_TYPE = 0x20; // derived type "function" of a symbol
constexpr std::uint8_t EXTERNAL_SYMBOL = 2;
constexpr std::uint8_t STATIC_SYMBOL = 3;

// Little-endian fields at offsets checked by the caller's reader.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}

    // Checks offset first so that bytes_.size() - offset cannot wrap: with 100 bytes, offset 96
    // and size 4 pass, while offset 97 and size 4 fail.
    bool has(std::size_t offset, std::size_t size) const {
        return offset <= bytes_.size() && size <= bytes_.size() - offset;
    }
    template <typename T>
    std::optional<T> read(std::size_t offset) const {
        if (!has(offset, sizeof(T)))
            return std::nullopt;
        T value;
        // Copies the bytes rather than casting the pointer, since a file offset need not be
        // aligned for T.
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }
    // A text of at most `limit` bytes, ending at its first NUL.
    std::string text(std::size_t offset, std::size_t limit) const {
        if (offset >= bytes_.size())
            return {};
        // Clamping the limit keeps strnlen inside the bytes; a name with no NUL within the limit
        // is cut at the limit.
        limit = std::min(limit, bytes_.size() - offset);
        const char* start = reinterpret_cast<const char*>(bytes_.data() + offset);
        return std::string(start, strnlen(start, limit));
    }

private:
    std::span<const std::byte> bytes_;
};

// __cxa_demangle returns a malloc'd buffer, which the unique_ptr frees; any nonzero status, as for
// a plain C name, gives back the name unchanged.
std::string demangled(const std::string& name) {
    int status = -1;
    std::unique_ptr<char, decltype(&std::free)> plain(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && plain ? std::string(plain.get()) : name;
}

} // namespace

PeSymbols PeSymbols::parse(std::span<const std::byte> image) {
    PeSymbols symbols;
    const Reader file(image);
    const auto pe_offset = file.read<std::uint32_t>(0x3C);
    if (!pe_offset || file.read<std::uint16_t>(0) != 0x5A4D /* MZ */ ||
        file.read<std::uint32_t>(*pe_offset) != 0x00004550 /* PE\0\0 */)
        return symbols;
    // The file header begins after the 4-byte signature; its field at +2 is the section count, +8
    // the symbol table's file offset, +12 the symbol count and +16 the optional header's size. A
    // table offset of zero means there is no table.
    const std::size_t header = std::size_t{*pe_offset} + 4;
    const auto section_count = file.read<std::uint16_t>(header + 2);
    const auto table = file.read<std::uint32_t>(header + 8);
    const auto symbol_count = file.read<std::uint32_t>(header + 12);
    const auto optional_size = file.read<std::uint16_t>(header + 16);
    if (!section_count || !table || !symbol_count || !optional_size || *table == 0)
        return symbols;

    struct Section {
        std::uint32_t start, end;
    };
    std::vector<Section> sections;
    // Section headers follow the 20-byte file header and the optional header; in each 40-byte
    // header, +8 is the size in memory and +12 the start address. A header outside the bytes ends
    // parse with no functions.
    const std::size_t first_section = header + FILE_HEADER_SIZE + *optional_size;
    for (std::size_t i = 0; i < *section_count; ++i) {
        const std::size_t at = first_section + i * SECTION_HEADER_SIZE;
        const auto size = file.read<std::uint32_t>(at + 8);
        const auto start = file.read<std::uint32_t>(at + 12);
        if (!size || !start)
            return symbols;
        sections.push_back({*start, *start + *size});
    }

    // The string table starts right after the symbol records: a table at 0x1000 with 3 symbols
    // puts it at 0x1000 + 54 = 0x1036.
    const std::size_t strings = std::size_t{*table} + std::size_t{*symbol_count} * SYMBOL_SIZE;
    for (std::size_t i = 0; i < *symbol_count; ++i) {
        const std::size_t at = *table + i * SYMBOL_SIZE;
        // This check covers all 18 bytes of the record, which is what lets the dereferences below
        // go unchecked.
        if (!file.has(at, SYMBOL_SIZE))
            break;
        const auto value = *file.read<std::uint32_t>(at + 8);
        const auto section = *file.read<std::int16_t>(at + 12);
        const auto type = *file.read<std::uint16_t>(at + 14);
        const auto storage = *file.read<std::uint8_t>(at + 16);
        const auto aux = *file.read<std::uint8_t>(at + 17);
        // Auxiliary records follow their symbol and are skipped with it: a symbol at index 4 with
        // one auxiliary record makes the next one read index 6.
        i += aux;
        // Bits 4 to 7 of the type hold the derived type; section numbers count from 1, so zero and
        // negative numbers name no section.
        if ((type & 0xF0) != FUNCTION_TYPE || section < 1 ||
            static_cast<std::size_t>(section) > sections.size() ||
            (storage != EXTERNAL_SYMBOL && storage != STATIC_SYMBOL))
            continue;
        // A long name lies in the string table after the symbols: zero, then its offset.
        std::string name = *file.read<std::uint32_t>(at) == 0
                               ? file.text(strings + *file.read<std::uint32_t>(at + 4), 4096)
                               : file.text(at, 8);
        if (name.empty())
            continue;
        // A symbol's value is its offset within its section, so the image-relative address is the
        // section start plus that offset.
        const Section& home = sections[static_cast<std::size_t>(section) - 1];
        symbols.functions_.push_back({home.start + value, home.end, std::move(name)});
    }
    std::ranges::sort(symbols.functions_, {}, &Function::rva);
    return symbols;
}

std::optional<std::string> PeSymbols::function_at(std::uint32_t rva) const {
    // upper_bound finds the first function beyond rva, so the one before it is the nearest at or
    // below. With functions at 0x1000 and 0x1200, rva 0x1150 picks 0x1000, unless that function's
    // section ends at or below 0x1150.
    auto after = std::ranges::upper_bound(functions_, rva, {}, &Function::rva);
    if (after == functions_.begin())
        return std::nullopt;
    const Function& function = *std::prev(after);
    if (rva >= function.section_end)
        return std::nullopt;
    // Names are demangled on lookup, so parse stores only the raw names.
    return demangled(function.name);
}

} // namespace support::detail
