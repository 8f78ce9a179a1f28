/*
 * Checks and builds UF2 files made of 512-byte blocks whose little-endian 32-bit words hold
 * magics, flags, target address, payload length, block number, block count and family ID, with
 * data from byte 32. check_uf2 walks the blocks in order, returns a message naming the index of
 * the first block that breaks a rule, and otherwise joins the payloads into one FlashImage based
 * at the first block's address. make_uf2 writes blocks in that same layout from a payload and a
 * start address.
 */
#include "testing/uf2.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace testing_support::uf2 {
namespace {

// Field offsets inside a block.
constexpr std::size_t FLAGS = 8;
constexpr std::size_t TARGET_ADDRESS = 12;
constexpr std::size_t PAYLOAD_LENGTH = 16;
constexpr std::size_t BLOCK_NUMBER = 20;
constexpr std::size_t NUMBER_OF_BLOCKS = 24;
constexpr std::size_t FAMILY_ID = 28;
constexpr std::size_t DATA = 32;
constexpr std::size_t MAGIC_END_AT = 508;

// Reads four bytes as a little-endian word, e.g. 01 02 00 00 reads 0x201; offset+3 must lie inside
// the block, which holds for the fixed offsets on full blocks.
std::uint32_t word(std::span<const std::uint8_t> block, std::size_t offset) {
    return std::uint32_t{block[offset]} | (std::uint32_t{block[offset + 1]} << 8) |
           (std::uint32_t{block[offset + 2]} << 16) | (std::uint32_t{block[offset + 3]} << 24);
}

// Writes into bytes that must already exist, which is why make_uf2 allocates all its blocks zeroed
// before filling them.
void put_word(std::vector<std::uint8_t>& out, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[offset + static_cast<std::size_t>(i)] = std::uint8_t(value >> (8 * i));
}

} // namespace

std::expected<FlashImage, std::string> check_uf2(std::span<const std::uint8_t> file) {
    if (file.empty())
        return std::unexpected("the file is empty");
    if (file.size() % BLOCK_SIZE != 0)
        return std::unexpected(fmt::format(
            "the file is {} bytes, not a whole number of 512-byte blocks", file.size()));
    const std::size_t count = file.size() / BLOCK_SIZE;
    FlashImage image;
    image.block_count = static_cast<std::uint32_t>(count);
    // The address the next block must target, so the payloads form one contiguous image; block 0
    // sets image.address instead.
    std::uint32_t next_address = 0;
    for (std::size_t n = 0; n < count; ++n) {
        std::span<const std::uint8_t> block = file.subspan(n * BLOCK_SIZE, BLOCK_SIZE);
        auto fail = [n](std::string what) {
            return std::unexpected(fmt::format("block {}: {}", n, what));
        };
        if (word(block, 0) != MAGIC_START0 || word(block, 4) != MAGIC_START1)
            return fail("bad start magic");
        if (word(block, MAGIC_END_AT) != MAGIC_END)
            return fail("bad end magic");
        std::uint32_t flags = word(block, FLAGS);
        if (flags & FLAG_NOT_MAIN_FLASH)
            return fail("marked as not for main flash");
        if (!(flags & FLAG_FAMILY_ID_PRESENT))
            return fail("no family ID flag");
        if (word(block, FAMILY_ID) != RP2040_FAMILY_ID)
            return fail(fmt::format("family ID {:#x} is not {:#x}", word(block, FAMILY_ID),
                                    RP2040_FAMILY_ID));
        if (word(block, PAYLOAD_LENGTH) != PAYLOAD_SIZE)
            return fail(fmt::format("payload of {} bytes", word(block, PAYLOAD_LENGTH)));
        // Blocks must be numbered 0, 1, 2 in file order and all must state the real block count,
        // so reordered blocks or a file cut at a block boundary fail here.
        if (word(block, BLOCK_NUMBER) != n)
            return fail(fmt::format("numbered {}", word(block, BLOCK_NUMBER)));
        if (word(block, NUMBER_OF_BLOCKS) != count)
            return fail(fmt::format("says {} blocks, the file holds {}",
                                    word(block, NUMBER_OF_BLOCKS), count));
        std::uint32_t address = word(block, TARGET_ADDRESS);
        // The target must be payload-aligned and its whole payload must end at or before
        // FLASH_END; the bound is written as a subtraction so address plus PAYLOAD_SIZE cannot
        // wrap near 2^32.
        if (address % PAYLOAD_SIZE != 0 || address < FLASH_START ||
            address > FLASH_END - PAYLOAD_SIZE)
            return fail(fmt::format("target address {:#x} outside flash or unaligned", address));
        if (n == 0)
            image.address = address;
        else if (address != next_address)
            return fail(
                fmt::format("target address {:#x} where {:#x} follows", address, next_address));
        next_address = address + PAYLOAD_SIZE;
        // Only PAYLOAD_SIZE bytes from offset 32 are kept; the padding before the end magic is
        // ignored.
        image.bytes.insert(image.bytes.end(), block.begin() + DATA,
                           block.begin() + DATA + PAYLOAD_SIZE);
    }
    return image;
}

std::vector<std::uint8_t> make_uf2(std::span<const std::uint8_t> payload, std::uint32_t address) {
    // Rounds up to whole blocks and writes at least one, so an empty payload still gives a
    // one-block file of zeros, and a payload one byte past a multiple of PAYLOAD_SIZE takes an
    // extra block.
    const std::size_t count =
        std::max<std::size_t>(1, (payload.size() + PAYLOAD_SIZE - 1) / PAYLOAD_SIZE);
    std::vector<std::uint8_t> out(count * BLOCK_SIZE, 0);
    for (std::size_t n = 0; n < count; ++n) {
        std::size_t at = n * BLOCK_SIZE;
        put_word(out, at, MAGIC_START0);
        put_word(out, at + 4, MAGIC_START1);
        put_word(out, at + FLAGS, FLAG_FAMILY_ID_PRESENT);
        // Targets advance by PAYLOAD_SIZE per block, meeting check_uf2's contiguity rule;
        // alignment and range depend on the address passed in.
        put_word(out, at + TARGET_ADDRESS, address + static_cast<std::uint32_t>(n * PAYLOAD_SIZE));
        put_word(out, at + PAYLOAD_LENGTH, PAYLOAD_SIZE);
        put_word(out, at + BLOCK_NUMBER, static_cast<std::uint32_t>(n));
        put_word(out, at + NUMBER_OF_BLOCKS, static_cast<std::uint32_t>(count));
        put_word(out, at + FAMILY_ID, RP2040_FAMILY_ID);
        std::size_t from = n * PAYLOAD_SIZE;
        // The inner min clamps from to the payload size, so a block past the data copies nothing
        // instead of underflowing; the last partial block keeps its zero padding.
        std::size_t length =
            std::min(PAYLOAD_SIZE, payload.size() - std::min(from, payload.size()));
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(from), length,
                    out.begin() + static_cast<std::ptrdiff_t>(at + DATA));
        put_word(out, at + MAGIC_END_AT, MAGIC_END);
    }
    return out;
}

} // namespace testing_support::uf2
