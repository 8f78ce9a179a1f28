// The voice processor's flash as its boot loader sees it: 4 erase pages of 128 KiB from
// 0x08000000. A byte can be programmed once after its page was erased; a page that was never
// erased still holds the old firmware and takes no writes, as on the real part.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace testing_support {

class FlashModel {
public:
    static constexpr std::uint32_t BASE = 0x08000000;
    static constexpr std::uint32_t PAGE_SIZE = 128 * 1024; // bytes
    static constexpr unsigned PAGE_COUNT = 4;
    static constexpr std::uint32_t SIZE = PAGE_SIZE * PAGE_COUNT; // bytes
    static constexpr std::uint8_t ERASED = 0xFF;

    enum class PageState {
        OldFirmware, // never erased: every byte taken
        Erased,      // blank: every byte can be programmed once
        Programmed,  // erased, then partly or fully written
    };

    // Every page starts with the old firmware, `old_content` in every byte.
    explicit FlashModel(std::uint8_t old_content = 0x00);

    // True when [address, address + length) lies inside the flash.
    static bool contains(std::uint32_t address, std::size_t length);

    void erase_page(unsigned page);
    void erase_all();
    // Programs `data` at `address`. Nothing changes and the result is false when any byte lies
    // outside the flash or was programmed since its page's last erase.
    bool program(std::uint32_t address, std::span<const std::uint8_t> data);

    // `length` bytes from `address`; the range must lie inside the flash.
    std::span<const std::uint8_t> read(std::uint32_t address, std::size_t length) const;
    // The first `length` bytes of the flash, to compare with a firmware image.
    std::vector<std::uint8_t> image(std::size_t length) const;

    PageState page_state(unsigned page) const;
    unsigned erase_count(unsigned page) const { return erase_counts_.at(page); }

private:
    std::vector<std::uint8_t> memory_;
    // Per byte: programmed since its page's last erase (or holding the old firmware).
    std::vector<bool> taken_;
    std::array<unsigned, PAGE_COUNT> erase_counts_{};
};

} // namespace testing_support
