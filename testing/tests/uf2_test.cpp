/*
 * Tests the UF2 checker, which turns a file of 512-byte blocks into a flash image and rejects each
 * damaged header field with a message that names the block. It also tests Uf2Drive, a temporary
 * folder that looks like the board's boot drive, checks a copied firmware.uf2, can refuse writes,
 * and disappears when the drive is destroyed.
 */
#include "testing/uf2.h"
#include "testing/uf2_drive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace testing_support {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The pattern i ^ (i >> 8) keeps content from repeating every 256 bytes: byte 256 is 1, not 0, so
// a block placed at the wrong address shows up.
Bytes payload(std::size_t length) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = std::uint8_t(i ^ (i >> 8));
    return out;
}

// Writes `value` little-endian at byte `offset` of 512-byte block `block`; each damage case below
// overwrites one header field this way.
void put(Bytes& file, std::size_t block, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        file[block * 512 + offset + static_cast<std::size_t>(i)] = std::uint8_t(value >> (8 * i));
}

TEST(Uf2Check, AWellFormedFileYieldsItsFlashImage) {
    const Bytes data = payload(1000);
    const Bytes file = uf2::make_uf2(data);
    // 1000 bytes fill four blocks of 256 payload bytes each, so the image is padded to 1024 bytes
    // starting at 0x10000000.
    ASSERT_EQ(file.size(), 4u * 512u);
    auto image = uf2::check_uf2(file);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->address, 0x10000000u);
    EXPECT_EQ(image->block_count, 4u);
    ASSERT_EQ(image->bytes.size(), 1024u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image->bytes.begin()));
}

TEST(Uf2Check, EachBrokenFieldIsRejectedNamingTheBlock) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* message;
    };
    // The offsets patched are the header fields: 0 and 4 hold the start magics, 8 the flags, 12
    // the address, 16 the payload size, 20 the block number, 24 the count, 28 the family, and 508
    // the end magic. Block 2 must sit at 0x10000000 + 2 × 256 = 0x10000200, and 0x10000080 is not
    // a multiple of 256.
    const std::vector<Case> cases = {
        {"first start magic", [](Bytes& f) { put(f, 1, 0, 0x0A324654); },
         "block 1: bad start magic"},
        {"second start magic", [](Bytes& f) { put(f, 2, 4, 0); }, "block 2: bad start magic"},
        {"end magic", [](Bytes& f) { put(f, 0, 508, 0); }, "block 0: bad end magic"},
        {"no family flag", [](Bytes& f) { put(f, 1, 8, 0); }, "block 1: no family ID flag"},
        {"not main flash", [](Bytes& f) { put(f, 1, 8, 0x2001); },
         "block 1: marked as not for main flash"},
        {"family", [](Bytes& f) { put(f, 2, 28, 0x68ED2B88); },
         "block 2: family ID 0x68ed2b88 is not 0xe48bff56"},
        {"payload size", [](Bytes& f) { put(f, 0, 16, 476); }, "block 0: payload of 476 bytes"},
        {"block number", [](Bytes& f) { put(f, 1, 20, 2); }, "block 1: numbered 2"},
        {"block count", [](Bytes& f) { put(f, 3, 24, 5); },
         "block 3: says 5 blocks, the file holds 4"},
        {"unaligned address", [](Bytes& f) { put(f, 0, 12, 0x10000080); },
         "block 0: target address 0x10000080 outside flash or unaligned"},
        {"address in RAM", [](Bytes& f) { put(f, 0, 12, 0x20000000); },
         "block 0: target address 0x20000000 outside flash or unaligned"},
        {"gap", [](Bytes& f) { put(f, 2, 12, 0x10000400); },
         "block 2: target address 0x10000400 where 0x10000200 follows"},
        {"truncated", [](Bytes& f) { f.resize(f.size() - 1); },
         "the file is 2047 bytes, not a whole number of 512-byte blocks"},
        {"empty", [](Bytes& f) { f.clear(); }, "the file is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh file, so no two faults combine and each message is the first
        // one the checker meets.
        Bytes file = uf2::make_uf2(payload(1000));
        c.damage(file);
        auto image = uf2::check_uf2(file);
        ASSERT_FALSE(image.has_value());
        EXPECT_EQ(image.error(), c.message);
    }
}

TEST(Uf2DriveFolder, LooksLikeTheBootDriveAndChecksWhatIsCopiedOntoIt) {
    std::filesystem::path folder;
    {
        Uf2Drive drive;
        folder = drive.folder();
        EXPECT_EQ(drive.root().back(), '/');
        std::ifstream info(folder / "INFO_UF2.TXT");
        std::string text((std::istreambuf_iterator<char>(info)), {});
        EXPECT_THAT(text, ::testing::HasSubstr("Board-ID: RPI-RP2"));
        // Checked before anything has been copied, this must report that the firmware is missing.
        EXPECT_EQ(drive.check_firmware().error(), "no firmware.uf2 on the drive");

        const Bytes file = uf2::make_uf2(payload(700));
        std::ofstream(folder / "firmware.uf2", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
        ASSERT_TRUE(drive.check_firmware().has_value());
        // The 700 bytes take three 256-byte blocks.
        EXPECT_EQ(drive.check_firmware()->block_count, 3u);

        // Once writes are refused, opening firmware.uf2 for writing must fail.
        drive.refuse_writes();
        std::ofstream refused(folder / "firmware.uf2", std::ios::binary | std::ios::trunc);
        EXPECT_FALSE(refused.is_open());
    }
    // Destroying the drive removes its whole folder.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(Uf2DriveFolder, ADriveOfAnotherKindHasNoInformationFile) {
    // Built with an empty board string, the drive gets no information file at all.
    Uf2Drive other("");
    EXPECT_FALSE(std::filesystem::exists(other.folder() / "INFO_UF2.TXT"));
}

} // namespace
} // namespace testing_support
