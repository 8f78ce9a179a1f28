/*
 * Exercises the simulated synthesizer through the fake MIDI layer and its serial device, mostly on
 * a fake clock that the tests move forward by hand. Listener opens an engine MIDI connection whose
 * callback copies every received message into shared storage, and OrvaneTest builds a fresh
 * synthesizer on each start call and attaches it to the fake MIDI. The cases cover version
 * replies, the USB board's trip through its UF2 drive, which firmware answers on the serial port,
 * boot-loader faults that outlive a session, and ports that appear only after some listings. A
 * last test runs without the fake clock to check a delayed reply in real time.
 */
#include "testing/simulated_orvane.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "kestrin_core/midi_connection.h"
#include "testing/fake_clock.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using kestrin_core::LinkError;
using kestrin_core::SysexCommand;

// An open MIDI connection to the synthesizer that keeps every message it receives.
struct Listener {
    // Shared pointers let the callback keep the lock and the store alive, even if the Listener is
    // copied or destroyed first.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Bytes>> received = std::make_shared<std::vector<Bytes>>();

    kestrin_core::LinkResult<kestrin_core::MidiConnection> open() {
        return kestrin_core::open_midi_connection(
            [mutex = mutex, received = received](std::uint64_t, std::span<const std::uint8_t> m) {
                // The callback can run on another thread, as the real-time test below relies on,
                // so it locks before storing.
                std::lock_guard lock(*mutex);
                received->emplace_back(m.begin(), m.end());
            });
    }
    // Returns a copy taken under the lock, so the caller never reads while the callback appends.
    std::vector<Bytes> messages() const {
        std::lock_guard lock(*mutex);
        return *received;
    }
};

// A single read of up to 600 bytes; a timeout and an error both give an empty result.
Bytes read_all(SimulatedSerialDevice& serial, support::Duration timeout = 1s) {
    Bytes buffer(600);
    auto n = serial.read(buffer, timeout);
    buffer.resize(n.value_or(0));
    return buffer;
}

void send(kestrin_core::MidiConnection& connection, SysexCommand command) {
    ASSERT_TRUE(kestrin_core::send_sysex_command(connection, command).has_value());
}

// Writes `image` from the flash start the way an updater does over the boot loader.
void flash_over_boot_loader(SimulatedSerialDevice& serial, const Bytes& image) {
    // Every step must be answered by exactly one ACK (0x79) within 30 s.
    auto exchange = [&](Bytes bytes) {
        ASSERT_EQ(serial.write(bytes), bytes.size());
        ASSERT_EQ(read_all(serial, 30s), Bytes{0x79});
    };
    exchange({0x7F});
    exchange({0x44, 0xBB});
    // Only page 0 is erased, so the image must fit in that first page.
    exchange({0x00, 0x00, 0x00, 0x00, 0x00});
    for (std::size_t at = 0; at < image.size(); at += 256) {
        std::size_t n = std::min<std::size_t>(256, image.size() - at);
        // Blocks of 256 bytes from FlashModel::BASE, framed the same way as the engine's update in
        // the link tests.
        std::uint32_t address = FlashModel::BASE + static_cast<std::uint32_t>(at);
        exchange({0x31, 0xCE});
        Bytes frame{std::uint8_t(address >> 24), std::uint8_t(address >> 16),
                    std::uint8_t(address >> 8), std::uint8_t(address)};
        frame.push_back(frame[0] ^ frame[1] ^ frame[2] ^ frame[3]);
        exchange(frame);
        Bytes data{std::uint8_t(n - 1)};
        data.insert(data.end(), image.begin() + static_cast<long>(at),
                    image.begin() + static_cast<long>(at + n));
        std::uint8_t checksum = 0;
        for (std::uint8_t byte : data)
            checksum ^= byte;
        data.push_back(checksum);
        exchange(data);
    }
}

class OrvaneTest : public ::testing::Test {
protected:
    // A second call replaces the synthesizer, so each case in a loop starts from its own
    // configuration.
    void start(OrvaneConfig config) {
        synth = std::make_unique<SimulatedOrvane>(std::move(config));
        synth->attach(*midi);
    }

    // The connection is destroyed before the listener at the end of this scope, closing the port
    // once the command has been sent.
    void enter_mass_storage() {
        Listener listener;
        auto connection = listener.open();
        ASSERT_TRUE(connection.has_value());
        send(*connection, SysexCommand::EnterMassStorage);
    }

    ScopedFakeClock clock;
    ScopedFakeMidi midi;
    std::unique_ptr<SimulatedOrvane> synth;
};

TEST_F(OrvaneTest, AnswersAVersionRequestWithTheConfiguredReply) {
    start({.ui_hash = 7, .usb_hash = 0xfbaa2401424, .voice_hash = 9, .version_text = "1.3.1"});
    Listener listener;
    auto connection = listener.open();
    ASSERT_TRUE(connection.has_value());
    send(*connection, SysexCommand::RequestVersion);
    EXPECT_EQ(listener.messages(),
              std::vector<Bytes>{make_version_reply(7, 0xfbaa2401424, 9, "1.3.1")});
    // The synthesizer also records each command it understood.
    EXPECT_EQ(synth->commands(), std::vector<SynthCommand>{SynthCommand::RequestVersion});
}

TEST_F(OrvaneTest, VersionRepliesCanBeMissingRepeatedOrOddlyShaped) {
    // Returned byte for byte when it is configured as the raw reply.
    const Bytes odd{0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x05, 0x01};
    struct Case {
        OrvaneConfig config;
        std::vector<Bytes> expected;
    };
    // No reply at all, the same reply twice, and a raw reply that bypasses make_version_reply.
    const std::vector<Case> cases = {
        {{.version_replies = 0}, {}},
        {{.ui_hash = 1, .usb_hash = 2, .voice_hash = 3, .version_text = "x", .version_replies = 2},
         {make_version_reply(1, 2, 3, "x"), make_version_reply(1, 2, 3, "x")}},
        {{.raw_version_reply = odd}, {odd}},
    };
    for (const Case& c : cases) {
        // A fresh synthesizer and a fresh listener per case, so replies from an earlier case are
        // never counted.
        start(c.config);
        Listener listener;
        auto connection = listener.open();
        ASSERT_TRUE(connection.has_value());
        send(*connection, SysexCommand::RequestVersion);
        EXPECT_EQ(listener.messages(), c.expected);
    }
}

TEST_F(OrvaneTest, MassStorageRebootsTheUsbBoardIntoItsDriveAndBackWithTheNewHash) {
    start({.usb_hash = 0x1234, .usb_hash_after_flash = 0xfbaa2401424, .drive_delay = 3s});
    {
        Listener listener;
        auto connection = listener.open();
        ASSERT_TRUE(connection.has_value());
        send(*connection, SysexCommand::EnterMassStorage);
    }
    Listener listener;
    // Once the board is in mass storage, the MIDI port disappears from the listing, and the serial
    // port with it.
    EXPECT_EQ(listener.open().error().kind(), LinkError::Kind::DeviceNotFoundError);
    EXPECT_FALSE(synth->serial_port_listed());
    // With drive_delay at 3 s, the drive is absent at 2.9 s and present at exactly 3 s.
    clock->advance(2900ms);
    EXPECT_EQ(synth->uf2_drive(), nullptr) << "the drive takes its time to appear";
    clock->advance(100ms);
    const Uf2Drive* drive = synth->uf2_drive();
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(synth->uf2_drive_root(), drive->root());

    // A damaged file is passed over; the board keeps waiting on its drive.
    Bytes firmware = uf2::make_uf2(Bytes(1000, 0x5A));
    Bytes damaged = firmware;
    // Flips one bit inside the second 512-byte block; the board rejects the file and names block
    // 1.
    damaged[512 + 28] ^= 0x01;
    std::ofstream(drive->folder() / "firmware.uf2", std::ios::binary)
        .write(reinterpret_cast<const char*>(damaged.data()), static_cast<long>(damaged.size()));
    // poll lets the board look at its drive; the bad file is reported but not taken.
    synth->poll();
    EXPECT_EQ(synth->usb_board(), SimulatedOrvane::UsbBoard::BootDrive);
    EXPECT_EQ(synth->last_uf2_error(), "block 1: family ID 0xe48bff57 is not 0xe48bff56");

    std::ofstream(drive->folder() / "firmware.uf2", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(firmware.data()), static_cast<long>(firmware.size()));
    auto reopened = listener.open(); // the listing lets the board take the file
    EXPECT_FALSE(reopened.has_value()) << "the ports return with the next listing";
    EXPECT_EQ(synth->usb_board(), SimulatedOrvane::UsbBoard::Running);
    EXPECT_EQ(synth->uf2_drive(), nullptr);
    ASSERT_TRUE(synth->usb_firmware().has_value());
    EXPECT_EQ(synth->usb_firmware()->address, uf2::FLASH_START);
    // The firmware is loaded at the flash start, all 4 blocks of it.
    EXPECT_EQ(synth->usb_firmware()->block_count, 4u);

    // The second listing after the flash shows the ports again.
    reopened = listener.open();
    ASSERT_TRUE(reopened.has_value());
    send(*reopened, SysexCommand::RequestVersion);
    const std::vector<Bytes> replies = listener.messages();
    ASSERT_EQ(replies.size(), 1u);
    // Only bytes 17 through 26 of the reply are compared, against fixed values.
    EXPECT_EQ(Bytes(replies[0].begin() + 17, replies[0].begin() + 27),
              Bytes({0x24, 0x28, 0x00, 0x12, 0x2A, 0x77, 0x03, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(synth->serial_port_listed());
}

TEST_F(OrvaneTest, TheDriveCanStayAwayOrRefuseTheFirmware) {
    // With drive_never_appears set, no drive shows up even after a minute.
    start({.drive_never_appears = true});
    enter_mass_storage();
    clock->advance(60s);
    EXPECT_EQ(synth->uf2_drive(), nullptr);

    // start replaces the first synthesizer; drive_delay 0 makes the drive appear at once, but it
    // refuses the file, so the stream cannot open.
    start({.drive_delay = 0s, .drive_refuses_writes = true});
    enter_mass_storage();
    const Uf2Drive* drive = synth->uf2_drive();
    ASSERT_NE(drive, nullptr);
    std::ofstream file(drive->folder() / "firmware.uf2", std::ios::binary | std::ios::trunc);
    EXPECT_FALSE(file.is_open());
}

TEST_F(OrvaneTest, TheSerialPortFollowsTheVoiceProcessorsFirmware) {
    const Bytes update_image(42'252, 0x3C);
    // The UI peer settings are its startup text and its erase time.
    start({.voice_update_image = update_image, .ui_peer = {"UI peer\r\n", 20s}});
    Listener listener;
    auto connection = listener.open();
    ASSERT_TRUE(connection.has_value());
    SimulatedSerialDevice& serial = synth->serial();

    // The port starts with the voice firmware running, which never answers the sync.
    serial.write(Bytes{0x7F});
    EXPECT_EQ(read_all(serial), Bytes{}) << "the voice firmware is silent";

    send(*connection, SysexCommand::StartBootloader);
    flash_over_boot_loader(serial, update_image);
    send(*connection, SysexCommand::StartVoice);
    Bytes hello = read_all(serial);
    // When flash holds the configured voice_update_image, the UI peer serves the port and sends
    // its startup text, then '1'.
    EXPECT_EQ(std::string(hello.begin(), hello.end()), "UI peer\r\n1");
    ASSERT_EQ(synth->ui_peer_sessions().size(), 1u);

    send(*connection, SysexCommand::StartBootloader);
    // Any other image leaves the port silent after StartVoice, as the 5 s read shows.
    flash_over_boot_loader(serial, Bytes(3000, 0x77));
    send(*connection, SysexCommand::StartVoice);
    EXPECT_EQ(read_all(serial, 5s), Bytes{}) << "the voice image does not talk on the port";
    // Each StartBootloader opened a boot-loader session of its own.
    EXPECT_EQ(synth->boot_loader_sessions().size(), 2u);
    EXPECT_EQ(synth->voice_flash().image(3000), Bytes(3000, 0x77));

    send(*connection, SysexCommand::RestoreUsbMidi);
    EXPECT_EQ(synth->restore_usb_midi_count(), 1u);
}

TEST_F(OrvaneTest, FaultsReachEveryLaterSession) {
    start({});
    // A NACK on the first sync answer, set once before any session starts.
    synth->boot_loader_faults().at(BootStep::Sync, 0, Fault::nack());
    Listener listener;
    auto connection = listener.open();
    ASSERT_TRUE(connection.has_value());
    // In each of the two sessions, the first sync gets NACK (0x1F) and the retry gets ACK, so
    // occurrences count from the start of each session.
    for (int session = 0; session < 2; ++session) {
        send(*connection, SysexCommand::StartBootloader);
        synth->serial().write(Bytes{0x7F});
        EXPECT_EQ(read_all(synth->serial()), Bytes{0x1F});
        synth->serial().write(Bytes{0x7F});
        EXPECT_EQ(read_all(synth->serial()), Bytes{0x79});
    }
}

TEST_F(OrvaneTest, PortsCanShowOnlyAfterSomeListings) {
    // MIDI is hidden from the first two listings, and serial from the first one.
    start({.midi_listings_hidden = 2, .serial_listings_hidden = 1});
    Listener listener;
    EXPECT_FALSE(listener.open().has_value());
    EXPECT_FALSE(listener.open().has_value());
    EXPECT_TRUE(listener.open().has_value());
    // serial_port_listed is itself a listing, so the second call sees the port.
    EXPECT_FALSE(synth->serial_port_listed());
    EXPECT_TRUE(synth->serial_port_listed());
}

} // namespace
} // namespace testing_support

namespace testing_support {
namespace {

TEST(OrvaneInRealTime, ALateVersionReplyComesAfterItsDelay) {
    using namespace std::chrono_literals;
    ScopedFakeMidi midi;
    // No fake clock here: the 50 ms delay passes in real time.
    SimulatedOrvane synth({.version_text = "late", .version_reply_delay = 50ms});
    synth.attach(*midi);
    Listener listener;
    auto connection = listener.open();
    ASSERT_TRUE(connection.has_value());
    const auto start = std::chrono::steady_clock::now();
    send(*connection, SysexCommand::RequestVersion);
    // A busy machine may keep this thread from looking for longer than the delay: only a reply
    // seen before the delay has passed came too early.
    const bool answered = !listener.messages().empty();
    EXPECT_FALSE(answered && std::chrono::steady_clock::now() - start < 50ms)
        << "the reply came before its delay";
    // Polls for up to 5 s so that a slow machine still gets its reply.
    while (listener.messages().empty() && std::chrono::steady_clock::now() - start < 5s)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    ASSERT_EQ(listener.messages().size(), 1u);
    // The hashes left out of the config come back as 0x1111.
    EXPECT_EQ(listener.messages()[0], make_version_reply(0x1111, 0x1111, 0x1111, "late"));
}

} // namespace
} // namespace testing_support
