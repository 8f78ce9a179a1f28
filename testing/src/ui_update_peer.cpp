/*
 * Simulates the receiving side of a UI firmware update over a byte stream. start sends the startup
 * text and a READY; receive then reads a four-byte little-endian length and answers READY after
 * config_.erase_time. Image bytes follow, with an answer after every CHUNK_SIZE bytes and after
 * the last byte. faults_ supplies the behaviour for each step, and a false from answer leaves the
 * peer stuck, ignoring input as it also does once disconnected.
 */
#include "testing/ui_update_peer.h"

#include <algorithm>

namespace testing_support {

UiUpdatePeer::UiUpdatePeer(UiPeerConfig config) : config_(std::move(config)) {}

void UiUpdatePeer::start() {
    std::vector<std::uint8_t> hello(config_.startup_text.begin(), config_.startup_text.end());
    output_.send(hello);
    if (!answer(READY, faults_.next(UiStep::Ready)))
        stuck_ = true;
}

void UiUpdatePeer::receive(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t byte : bytes) {
        if (disconnected_ || stuck_)
            return;
        // No length yet means the header is still arriving, e.g. 00 10 00 00 gives 4096.
        if (!length_) {
            length_bytes_.push_back(byte);
            if (length_bytes_.size() < 4)
                continue;
            length_ = std::uint32_t{length_bytes_[0]} | (std::uint32_t{length_bytes_[1]} << 8) |
                      (std::uint32_t{length_bytes_[2]} << 16) |
                      (std::uint32_t{length_bytes_[3]} << 24);
            if (!answer(READY, faults_.next(UiStep::Length), config_.erase_time))
                stuck_ = true;
            continue;
        }
        // Bytes past the declared length are only counted; with length 0, every byte lands here
        // and no chunk is answered.
        if (image_.size() == *length_) {
            ++excess_;
            continue;
        }
        image_.push_back(byte);
        ++chunk_fill_;
        // A short final chunk is also answered; with a chunk size of 4 and length 10, answers
        // follow bytes 4, 8 and 10.
        if (chunk_fill_ == CHUNK_SIZE || image_.size() == *length_) {
            chunk_fill_ = 0;
            ++chunks_answered_;
            if (!answer(READY, faults_.next(UiStep::Chunk)))
                stuck_ = true;
        }
    }
}

bool UiUpdatePeer::accepted(std::span<const std::uint8_t> expected) const {
    return complete() && excess_ == 0 && std::ranges::equal(image_, expected);
}

} // namespace testing_support
