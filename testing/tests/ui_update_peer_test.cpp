/*
 * Tests the simulated UI updater on a fake clock. The peer greets and then answers '1'; it takes a
 * four-byte little-endian length and answers '1' only after its erase delay; it answers every full
 * 256-byte chunk with '1'; and it accepts only an image whose length and bytes both match. Replies
 * queue with a due time and are collected with take_due, so nothing arrives until the test
 * advances the clock. Faults can change or withhold one named answer.
 */
#include "testing/ui_update_peer.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Fills each byte with i * 7 + 3, cut to eight bits, so that every chunk's contents differ.
Bytes image_of(std::size_t length) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = std::uint8_t(i * 7 + 3);
    return out;
}

// Encodes the image's length as four bytes, lowest first, which is the order the peer reads it in.
Bytes length_of(const Bytes& image) {
    auto n = static_cast<std::uint32_t>(image.size());
    return {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
}

class UiPeerTest : public ::testing::Test {
protected:
    // Collects only the output whose due time has come at the fake clock's current time.
    Bytes due() { return peer.output().take_due(support::clock().now()); }
    // Sends the image in chunks of `chunk` bytes and returns how many were answered with '1'.
    std::size_t send_chunks(const Bytes& image, std::size_t chunk = 256) {
        std::size_t answered = 0;
        for (std::size_t at = 0; at < image.size(); at += chunk) {
            // The last chunk may be shorter: 909588 = 3553 × 256 + 20, so 3554 chunks are sent.
            std::size_t n = std::min(chunk, image.size() - at);
            peer.receive(std::span<const std::uint8_t>(image).subspan(at, n));
            if (due() == Bytes{'1'})
                ++answered;
        }
        return answered;
    }

    ScopedFakeClock clock;
    // The peer greets with this text and takes 20 s to erase, which the first test checks at 19 s
    // and at 20 s.
    UiUpdatePeer peer{UiPeerConfig{"UI updater ready\r\n", 20s}};
};

TEST_F(UiPeerTest, ACorrectTransferIsAnsweredStepByStepAndAccepted) {
    const Bytes image = image_of(909'588);
    peer.start();
    Bytes hello = due();
    EXPECT_EQ(std::string(hello.begin(), hello.end()), "UI updater ready\r\n1");

    peer.receive(length_of(image));
    // 909588 is 0x000DE114, sent lowest byte first.
    EXPECT_EQ(length_of(image), (Bytes{0x14, 0xE1, 0x0D, 0x00}));
    EXPECT_EQ(peer.announced_length(), 909'588u);
    clock->advance(19s);
    EXPECT_EQ(due(), Bytes{}) << "the erase is still running";
    clock->advance(1s);
    EXPECT_EQ(due(), Bytes{'1'});

    EXPECT_EQ(send_chunks(image), 3554u);
    EXPECT_EQ(peer.chunks_answered(), 3554u);
    EXPECT_TRUE(peer.accepted(image));
}

TEST_F(UiPeerTest, CorruptedTransfersAreNotAccepted) {
    const Bytes image = image_of(1000);
    struct Case {
        const char* name;
        std::function<void(UiUpdatePeer&)> send;
        std::size_t answered;
    };
    // 1000 bytes make three full chunks plus a 232-byte tail. A flipped byte still draws all four
    // answers, so only accepted() catches it. A chunk of 255 bytes draws none. Reversed, the
    // length reads as 0xE8030000, so the 232-byte tail is no full chunk of that much larger image
    // and only three answers come.
    const std::vector<Case> cases = {
        {"a flipped byte",
         [&](UiUpdatePeer& p) {
             Bytes bad = image;
             bad[300] ^= 0x01;
             p.receive(length_of(image));
             p.receive(bad);
         },
         4},
        {"a chunk that falls short",
         [&](UiUpdatePeer& p) {
             p.receive(length_of(image));
             p.receive(std::span<const std::uint8_t>(image).first(255));
         },
         0},
        {"bytes beyond the announced length",
         [&](UiUpdatePeer& p) {
             p.receive(length_of(image));
             p.receive(image);
             p.receive(Bytes{0x00, 0x00});
         },
         4},
        {"the length sent big-endian",
         [&](UiUpdatePeer& p) {
             Bytes length = length_of(image);
             std::reverse(length.begin(), length.end());
             p.receive(length);
             p.receive(image);
         },
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh peer with the default configuration, not the fixture's peer.
        UiUpdatePeer subject;
        subject.start();
        c.send(subject);
        EXPECT_EQ(subject.chunks_answered(), c.answered);
        EXPECT_FALSE(subject.accepted(image));
    }
}

TEST_F(UiPeerTest, FaultsSilenceOrSlowTheNamedAnswer) {
    const Bytes image = image_of(600);
    // Chunk faults count from 0: the first chunk is answered at once, the second only after a
    // further 5 s, and the third never, even after 60 s. The garbage fault appends 'x' to the
    // greeting.
    peer.faults().at(UiStep::Ready, 0, Fault::garbage({'x'}));
    peer.faults().at(UiStep::Chunk, 1, Fault::slow(5s));
    peer.faults().at(UiStep::Chunk, 2, Fault::silence());
    peer.start();
    Bytes hello = due();
    EXPECT_EQ(hello.back(), 'x');
    peer.receive(length_of(image));
    clock->advance(20s);
    EXPECT_EQ(due(), Bytes{'1'});
    peer.receive(std::span<const std::uint8_t>(image).first(256));
    EXPECT_EQ(due(), Bytes{'1'});
    peer.receive(std::span<const std::uint8_t>(image).subspan(256, 256));
    EXPECT_EQ(due(), Bytes{});
    clock->advance(5s);
    EXPECT_EQ(due(), Bytes{'1'});
    peer.receive(std::span<const std::uint8_t>(image).subspan(512));
    clock->advance(60s);
    EXPECT_EQ(due(), Bytes{});
}

} // namespace
} // namespace testing_support
