// UF2 files as the USB board's boot ROM takes them: 512-byte blocks, each with two start magics,
// flags, a target address, a 256-byte payload, its block number, the block count, the RP2040
// family ID and an end magic. check_uf2 looks at a file block by block the way the board would
// before flashing it; make_uf2 builds correct files for tests.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace testing_support::uf2 {

constexpr std::size_t BLOCK_SIZE = 512;   // bytes
constexpr std::size_t PAYLOAD_SIZE = 256; // bytes per block, the only size the ROM takes
constexpr std::uint32_t MAGIC_START0 = 0x0A324655;
constexpr std::uint32_t MAGIC_START1 = 0x9E5D5157;
constexpr std::uint32_t MAGIC_END = 0x0AB16F30;
constexpr std::uint32_t FLAG_NOT_MAIN_FLASH = 0x00000001;
constexpr std::uint32_t FLAG_FAMILY_ID_PRESENT = 0x00002000;
constexpr std::uint32_t RP2040_FAMILY_ID = 0xE48BFF56;
constexpr std::uint32_t FLASH_START = 0x10000000;
constexpr std::uint32_t FLASH_END = 0x11000000; // the largest external flash the ROM addresses

// What the board would flash: contiguous bytes from `address`.
struct FlashImage {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
    std::uint32_t block_count = 0;

    bool operator==(const FlashImage&) const = default;
};

// The image in `file`, or a text naming the first block that is wrong and why, e.g.
// "block 3: family ID 0x12345678 is not 0xe48bff56".
std::expected<FlashImage, std::string> check_uf2(std::span<const std::uint8_t> file);

// A correct UF2 file that flashes `payload` at `address`, the last block padded with zeros.
std::vector<std::uint8_t> make_uf2(std::span<const std::uint8_t> payload,
                                   std::uint32_t address = FLASH_START);

} // namespace testing_support::uf2
