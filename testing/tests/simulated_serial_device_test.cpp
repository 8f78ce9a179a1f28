/*
 * Checks the simulated serial device that sits between the host and one peer, on a fake clock.
 * Reads move the fake clock forward to the next due answer or to the timeout, without ever
 * sleeping the host. Writes can be cut short, and after a disconnect they are refused. Setting a
 * new peer drops the answers the old one still owed.
 */
#include "testing/simulated_serial_device.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/stm32_boot_loader.h"
#include "testing/ui_update_peer.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

class DeviceTest : public ::testing::Test {
protected:
    // A 64-byte read that must not fail; a timeout gives an empty result.
    Bytes read(support::Duration timeout) {
        Bytes buffer(64);
        auto n = device.read(buffer, timeout);
        EXPECT_TRUE(n.has_value());
        buffer.resize(n.value_or(0));
        return buffer;
    }

    ScopedFakeClock clock;
    SimulatedSerialDevice device;
};

TEST_F(DeviceTest, AReadWaitsOnTheClockForTheNextAnswerOrItsTimeout) {
    UiUpdatePeer peer{UiPeerConfig{"", 15s}};
    device.set_peer(&peer);
    EXPECT_EQ(read(1s), Bytes{'1'}) << "the peer says '1' as it starts";

    const support::Duration start = clock->elapsed();
    // A length of 512 as four little-endian bytes; the peer answers only after its 15 s erase.
    ASSERT_EQ(device.write(Bytes{0x00, 0x02, 0x00, 0x00}), 4u);
    EXPECT_EQ(read(1s), Bytes{});
    EXPECT_EQ(clock->elapsed() - start, 1s);
    EXPECT_EQ(read(20s), Bytes{'1'});
    EXPECT_EQ(clock->elapsed() - start, 15s) << "the read ends when the answer is due";
    EXPECT_TRUE(clock->sleeps().empty()) << "the device's pace is no sleep of the host";
}

TEST_F(DeviceTest, LinkFaultsLimitWritesAndDisconnect) {
    FlashModel flash;
    Stm32BootLoader loader(flash);
    device.set_peer(&loader);
    // Only the first three bytes are taken: the sync, then command 0x01 with its complement.
    device.accept_at_most(3);
    EXPECT_EQ(device.write(Bytes{0x7F, 0x01, 0xFE, 0x02, 0xFD}), 3u);
    EXPECT_EQ(device.host_writes(), (std::vector<Bytes>{{0x7F, 0x01, 0xFE}}));
    // ACK for the sync, then the command's answer framed by ACKs.
    EXPECT_EQ(read(1s), (Bytes{0x79, 0x79, 0x31, 0x00, 0x00, 0x79}));

    device.disconnect();
    EXPECT_EQ(device.write(Bytes{0x02}).error().code, EIO);
    Bytes buffer(4);
    EXPECT_EQ(device.read(buffer, 1s).error().code, EIO);
}

TEST_F(DeviceTest, ANewPeerReplacesTheOldOneAndItsPendingAnswers) {
    FlashModel flash;
    Stm32BootLoader loader(flash, BootLoaderConfig{.erase_time_per_page = 5s});
    device.set_peer(&loader);
    device.write(Bytes{0x7F, 0x44, 0xBB, 0xFF, 0xFF, 0x00});
    SilentPeer voice;
    device.set_peer(&voice);
    // The old loader's pending answers to the global erase are gone, so even 30 s bring nothing.
    EXPECT_EQ(read(30s), Bytes{});
}

} // namespace
} // namespace testing_support
