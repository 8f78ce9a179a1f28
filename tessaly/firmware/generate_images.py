#!/usr/bin/python3
"""Writes the stand-in firmware images that the updater carries.

The real firmware is built elsewhere; these images have its lengths and formats, so that every
byte count, block count and address the updater derives from them is the real one. Their
content is a deterministic pseudo-random stream with the start of each board's flash laid out
as the board expects it (a vector table, the RP2040's checked second-stage boot block), so
that a byte sent twice, skipped or out of order shows in the flash it ends up in.

    generate_images.py [--check] [folder]

writes the four images into the folder (default: next to this script), or with --check only
compares them with what is there and exits with 1 on a difference.
"""

import hashlib
import pathlib
import struct
import sys

USB_IMAGE = "usb-firmware.uf2"
VOICE_UPDATE_IMAGE = "voice-update-firmware.bin"
UI_IMAGE = "ui-firmware.bin"
VOICE_IMAGE = "voice-firmware.bin"

VOICE_UPDATE_LENGTH = 42_252  # bytes
UI_LENGTH = 909_588  # bytes
VOICE_LENGTH = 511_581  # bytes

UF2_BLOCKS = 214
UF2_PAYLOAD_SIZE = 256  # bytes per block
UF2_MAGIC_START0 = 0x0A324655
UF2_MAGIC_START1 = 0x9E5D5157
UF2_MAGIC_END = 0x0AB16F30
UF2_FLAG_FAMILY_ID_PRESENT = 0x00002000
RP2040_FAMILY_ID = 0xE48BFF56
RP2040_FLASH_BASE = 0x10000000
RP2040_BOOT2_SIZE = 256  # bytes, the last 4 of them its CRC

STM32_FLASH_BASE = 0x08000000
STM32_INITIAL_STACK = 0x20020000  # top of 128 KiB of SRAM
STM32_VECTORS = 98  # entries, the stack pointer included


def stream(seed: str, length: int) -> bytes:
    """Bytes from SHA-256 in counter mode: the same on every machine and Python version."""
    out = bytearray()
    counter = 0
    while len(out) < length:
        out += hashlib.sha256(f"{seed}/{counter}".encode()).digest()
        counter += 1
    return bytes(out[:length])


def crc32_mpeg2(data: bytes) -> int:
    """The CRC that the RP2040's boot ROM checks its second-stage boot block with."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def rp2040_flash(seed: str, length: int) -> bytes:
    boot2 = stream(seed + "/boot2", RP2040_BOOT2_SIZE - 4)
    boot2 += struct.pack("<I", crc32_mpeg2(boot2))
    return boot2 + stream(seed, length - len(boot2))


def stm32_flash(seed: str, length: int) -> bytes:
    # Odd handler addresses: Thumb code, as the processor requires.
    body = stream(seed, length)
    vectors = [STM32_INITIAL_STACK]
    for entry in range(1, STM32_VECTORS):
        offset = struct.unpack_from("<H", body, 4 * entry)[0] & 0x3FFE
        vectors.append(STM32_FLASH_BASE + 0x200 + offset | 1)
    table = struct.pack(f"<{STM32_VECTORS}I", *vectors)
    return table + body[len(table):]


def uf2(payload: bytes) -> bytes:
    assert len(payload) == UF2_BLOCKS * UF2_PAYLOAD_SIZE
    blocks = bytearray()
    for number in range(UF2_BLOCKS):
        data = payload[number * UF2_PAYLOAD_SIZE:(number + 1) * UF2_PAYLOAD_SIZE]
        blocks += struct.pack(
            "<8I",
            UF2_MAGIC_START0,
            UF2_MAGIC_START1,
            UF2_FLAG_FAMILY_ID_PRESENT,
            RP2040_FLASH_BASE + UF2_PAYLOAD_SIZE * number,
            UF2_PAYLOAD_SIZE,
            number,
            UF2_BLOCKS,
            RP2040_FAMILY_ID,
        )
        blocks += data + bytes(476 - UF2_PAYLOAD_SIZE)
        blocks += struct.pack("<I", UF2_MAGIC_END)
    return bytes(blocks)


def images() -> dict:
    return {
        USB_IMAGE: uf2(rp2040_flash("usb", UF2_BLOCKS * UF2_PAYLOAD_SIZE)),
        VOICE_UPDATE_IMAGE: stm32_flash("voice-update", VOICE_UPDATE_LENGTH),
        UI_IMAGE: rp2040_flash("ui", UI_LENGTH),
        VOICE_IMAGE: stm32_flash("voice", VOICE_LENGTH),
    }


def main(argv: list) -> int:
    check = "--check" in argv
    rest = [a for a in argv if a != "--check"]
    folder = pathlib.Path(rest[0]) if rest else pathlib.Path(__file__).resolve().parent
    differing = []
    for name, content in images().items():
        path = folder / name
        if check:
            if not path.exists() or path.read_bytes() != content:
                differing.append(name)
        else:
            path.write_bytes(content)
    for name in differing:
        print(f"{folder / name} differs from what the generator makes", file=sys.stderr)
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
