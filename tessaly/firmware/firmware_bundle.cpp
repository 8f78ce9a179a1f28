#include "tessaly_firmware/firmware_bundle.h"

#include <cstddef>

namespace tessaly {
namespace {

constexpr bool hash_text_matches_number() {
    std::uint64_t value = 0;
    for (char digit : UPDATER_VERSION_HASH_TEXT) {
        if (digit >= '0' && digit <= '9')
            value = value * 16 + static_cast<std::uint64_t>(digit - '0');
        else if (digit >= 'a' && digit <= 'f')
            value = value * 16 + static_cast<std::uint64_t>(digit - 'a' + 10);
        else
            return false;
    }
    return value == UPDATER_VERSION_HASH && UPDATER_VERSION_HASH_TEXT.front() != '0';
}
static_assert(hash_text_matches_number());

} // namespace
} // namespace tessaly

// The assembler copies each file into read-only data as it is, and refuses to build when a
// file does not have the length the program was made for. PE/COFF names its read-only
// sections differently, has no hidden symbols and no way back to the previous section; the
// compiler is still in its text section where top-level assembly is put.
#ifdef _WIN32
#define TESSALY_EMBED_START(symbol) ".section .rdata$" #symbol ",\"dr\"\n.balign 16\n"
#define TESSALY_EMBED_END ".text\n"
#else
#define TESSALY_EMBED_START(symbol)                                                                \
    ".section .rodata." #symbol ",\"a\",@progbits\n.balign 16\n.hidden " #symbol "\n"
#define TESSALY_EMBED_END ".previous\n"
#endif
#define TESSALY_EMBED(symbol, file, length)                                                        \
    asm(TESSALY_EMBED_START(symbol) ".globl " #symbol "\n" #symbol ":\n"                           \
                                    ".incbin \"" TESSALY_FIRMWARE_DIR "/" file "\"\n"              \
                                    ".if . - " #symbol " - " #length "\n"                          \
                                    ".error \"" file " must be " #length " bytes long\"\n"         \
                                    ".endif\n" TESSALY_EMBED_END)

TESSALY_EMBED(tessaly_usb_firmware_image, "usb-firmware.uf2", 109568);
TESSALY_EMBED(tessaly_voice_update_firmware_image, "voice-update-firmware.bin", 42252);
TESSALY_EMBED(tessaly_ui_firmware_image, "ui-firmware.bin", 909588);
TESSALY_EMBED(tessaly_voice_firmware_image, "voice-firmware.bin", 511581);

extern "C" {
extern const std::uint8_t tessaly_usb_firmware_image[];
extern const std::uint8_t tessaly_voice_update_firmware_image[];
extern const std::uint8_t tessaly_ui_firmware_image[];
extern const std::uint8_t tessaly_voice_firmware_image[];
}

namespace tessaly {

constinit const std::span<const std::uint8_t> USB_FIRMWARE_IMAGE{tessaly_usb_firmware_image,
                                                                 109568};
constinit const std::span<const std::uint8_t> VOICE_UPDATE_FIRMWARE_IMAGE{
    tessaly_voice_update_firmware_image, 42252};
constinit const std::span<const std::uint8_t> UI_FIRMWARE_IMAGE{tessaly_ui_firmware_image, 909588};
constinit const std::span<const std::uint8_t> VOICE_FIRMWARE_IMAGE{tessaly_voice_firmware_image,
                                                                   511581};

} // namespace tessaly
