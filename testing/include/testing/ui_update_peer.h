// The UI board's update peer, as the voice-update firmware runs it on the serial link: it says
// '1' when it starts (optionally after a line of start-up text), takes the image length as 4
// bytes least significant first, erases, says '1', then takes the image in 256-byte chunks (the
// last one shorter) and says '1' after each. It keeps everything it received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/serial_peer.h"

namespace testing_support {

// The answers that faults can hit.
enum class UiStep {
    Ready,  // the '1' at start-up
    Length, // the '1' after the erase that the length starts
    Chunk,  // the '1' after each chunk
};

struct UiPeerConfig {
    // Sent before the first '1', e.g. "UI updater v2\r\n".
    std::string startup_text{};
    // How long the erase after the length takes before the '1'.
    support::Duration erase_time{};
};

class UiUpdatePeer final : public SerialPeer {
public:
    static constexpr std::uint8_t READY = '1';
    static constexpr std::size_t CHUNK_SIZE = 256; // bytes

    explicit UiUpdatePeer(UiPeerConfig config = {});

    void start() override;
    void receive(std::span<const std::uint8_t> bytes) override;

    FaultPlan<UiStep>& faults() { return faults_; }

    // The length the host announced; nothing before all 4 bytes have come.
    std::optional<std::uint32_t> announced_length() const { return length_; }
    // The image bytes received after the length (never more than announced).
    const std::vector<std::uint8_t>& received() const { return image_; }
    // Chunks answered with '1' so far.
    std::size_t chunks_answered() const { return chunks_answered_; }
    // Bytes that arrived after the whole announced image: the host sent too much.
    std::size_t excess_bytes() const { return excess_; }
    // The transfer is whole: the length came and exactly that many bytes followed.
    bool complete() const { return length_ && image_.size() == *length_; }
    // What a UI board would flash: `expected` arrived whole and unchanged.
    bool accepted(std::span<const std::uint8_t> expected) const;

private:
    UiPeerConfig config_;
    FaultPlan<UiStep> faults_;
    std::vector<std::uint8_t> length_bytes_;
    std::optional<std::uint32_t> length_;
    std::vector<std::uint8_t> image_;
    std::size_t chunk_fill_ = 0;
    std::size_t chunks_answered_ = 0;
    std::size_t excess_ = 0;
    // A NACK or silence fault leaves the peer waiting for nothing more.
    bool stuck_ = false;
};

} // namespace testing_support
