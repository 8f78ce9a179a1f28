/*
 * Models a flash memory of SIZE bytes starting at BASE, split into pages of PAGE_SIZE. Each byte
 * carries a taken flag: a taken byte cannot be programmed again until its page is erased, and
 * erasing sets it to ERASED. Per-page erase counts let page_state tell untouched pages from erased
 * or reprogrammed ones. All bytes start with old_content and marked taken, so any program call
 * needs an erase first.
 */
#include "testing/flash_model.h"

#include <algorithm>

namespace testing_support {

FlashModel::FlashModel(std::uint8_t old_content) : memory_(SIZE, old_content), taken_(SIZE, true) {}

// The offset is widened to 64 bits so a huge length cannot wrap. For example, BASE+SIZE-4 with
// length 4 fits, and length 5 does not.
bool FlashModel::contains(std::uint32_t address, std::size_t length) {
    if (address < BASE)
        return false;
    std::uint64_t offset = address - BASE;
    return offset + length <= SIZE;
}

// Clears the taken flags so the page can be programmed again, and counts the erase for page_state.
void FlashModel::erase_page(unsigned page) {
    std::size_t start = std::size_t{page} * PAGE_SIZE;
    std::fill_n(memory_.begin() + static_cast<std::ptrdiff_t>(start), PAGE_SIZE, ERASED);
    std::fill_n(taken_.begin() + static_cast<std::ptrdiff_t>(start), PAGE_SIZE, false);
    ++erase_counts_.at(page);
}

void FlashModel::erase_all() {
    for (unsigned page = 0; page < PAGE_COUNT; ++page)
        erase_page(page);
}

// All or nothing: the range and every byte's taken flag are checked before anything is written. A
// second program of the same byte fails until its page is erased.
bool FlashModel::program(std::uint32_t address, std::span<const std::uint8_t> data) {
    if (!contains(address, data.size()))
        return false;
    std::size_t offset = address - BASE;
    for (std::size_t i = 0; i < data.size(); ++i)
        if (taken_[offset + i])
            return false;
    for (std::size_t i = 0; i < data.size(); ++i) {
        memory_[offset + i] = data[i];
        taken_[offset + i] = true;
    }
    return true;
}

std::span<const std::uint8_t> FlashModel::read(std::uint32_t address, std::size_t length) const {
    return std::span<const std::uint8_t>(memory_).subspan(address - BASE, length);
}

std::vector<std::uint8_t> FlashModel::image(std::size_t length) const {
    length = std::min<std::size_t>(length, SIZE);
    return std::vector<std::uint8_t>(memory_.begin(),
                                     memory_.begin() + static_cast<std::ptrdiff_t>(length));
}

// A page that has never been erased reports OldFirmware whatever its content. After an erase, a
// single programmed byte makes the page Programmed.
FlashModel::PageState FlashModel::page_state(unsigned page) const {
    if (erase_counts_.at(page) == 0)
        return PageState::OldFirmware;
    auto first = taken_.begin() + static_cast<std::ptrdiff_t>(std::size_t{page} * PAGE_SIZE);
    bool any = std::find(first, first + PAGE_SIZE, true) != first + PAGE_SIZE;
    return any ? PageState::Programmed : PageState::Erased;
}

} // namespace testing_support
