/*
 * Checks the carried firmware images as raw bytes: their exact lengths, the block layout of the
 * USB image, and the first two words of both voice images. All words are read through word_at.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "tessaly_firmware/firmware_bundle.h"

namespace {

using tessaly::UI_FIRMWARE_IMAGE;
using tessaly::USB_FIRMWARE_IMAGE;
using tessaly::VOICE_FIRMWARE_IMAGE;
using tessaly::VOICE_UPDATE_FIRMWARE_IMAGE;

std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t value;
    // memcpy rather than a pointer cast, so any offset is allowed whatever its alignment.
    std::memcpy(&value, bytes.data() + offset, sizeof value); // little-endian, like the images
    return value;
}

TEST(FirmwareBundle, TheImagesOfVersion131HaveTheirExactLengths) {
    EXPECT_EQ(tessaly::FIRMWARE_VERSION, "1.3.1");
    EXPECT_EQ(USB_FIRMWARE_IMAGE.size(), 109'568u);
    EXPECT_EQ(VOICE_UPDATE_FIRMWARE_IMAGE.size(), 42'252u);
    EXPECT_EQ(UI_FIRMWARE_IMAGE.size(), 909'588u);
    EXPECT_EQ(VOICE_FIRMWARE_IMAGE.size(), 511'581u);
    // The four lengths sum to the total, so a change to any one of them shows here too.
    EXPECT_EQ(USB_FIRMWARE_IMAGE.size() + VOICE_UPDATE_FIRMWARE_IMAGE.size() +
                  UI_FIRMWARE_IMAGE.size() + VOICE_FIRMWARE_IMAGE.size(),
              1'572'989u);
}

TEST(FirmwareBundle, EveryUf2BlockOfTheUsbImageTargetsTheNextFlashPageOfTheRp2040) {
    constexpr std::size_t BLOCK_SIZE = 512; // bytes
    // 214 blocks of 512 bytes are 109,568 bytes, the length checked above.
    ASSERT_EQ(USB_FIRMWARE_IMAGE.size(), 214 * BLOCK_SIZE);
    for (std::uint32_t number = 0; number < 214; ++number) {
        const auto block = USB_FIRMWARE_IMAGE.subspan(number * BLOCK_SIZE, BLOCK_SIZE);
        SCOPED_TRACE(number);
        EXPECT_EQ(word_at(block, 0), 0x0A324655u);
        EXPECT_EQ(word_at(block, 4), 0x9E5D5157u);
        EXPECT_EQ(word_at(block, 8), 0x00002000u);
        // Each block targets the next 256-byte page, so block 3 targets 0x10000300.
        EXPECT_EQ(word_at(block, 12), 0x10000000u + 256 * number);
        EXPECT_EQ(word_at(block, 16), 256u);
        EXPECT_EQ(word_at(block, 20), number);
        EXPECT_EQ(word_at(block, 24), 214u);
        EXPECT_EQ(word_at(block, 28), 0xE48BFF56u);
        // The payload takes bytes 32 to 287, and everything up to the final word at 508 must be
        // zero.
        for (std::size_t i = 32 + 256; i < 508; ++i)
            ASSERT_EQ(block[i], 0) << "padding byte " << i;
        EXPECT_EQ(word_at(block, 508), 0x0AB16F30u);
    }
}

TEST(FirmwareBundle, TheVoiceImagesBeginWithAVectorTableIntoTheirFlash) {
    for (auto image : {VOICE_UPDATE_FIRMWARE_IMAGE, VOICE_FIRMWARE_IMAGE}) {
        // The top twelve bits must be 0x200, so the word lies from 0x20000000 to 0x200FFFFF.
        EXPECT_EQ(word_at(image, 0) & 0xFFF00000u, 0x20000000u) << "stack pointer in SRAM";
        const std::uint32_t reset = word_at(image, 4);
        EXPECT_EQ(reset & 1, 1u) << "Thumb entry";
        EXPECT_GE(reset, 0x08000000u);
        // The reset address must fall inside the image as placed at 0x08000000. For the
        // 42,252-byte update image, that means below 0x0800A50C.
        EXPECT_LT(reset, 0x08000000u + image.size());
    }
}

} // namespace
