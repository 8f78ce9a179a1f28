// The RtMidi back end against real MIDI ports: a private JACK server with the dummy driver, and
// a simulated synthesizer made of RtMidi virtual ports named like the real one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <RtMidi.h>

#include "jack_server.h"
#include "kestrin_core/backends/midi_rtmidi.h"
#include "kestrin_core/midi_connection.h"

#if defined(__SANITIZE_THREAD__)
// RtMidi hands every outgoing JACK message to the JACK process thread through libjack's
// lock-free ring buffer (one writer, one reader), whose order comes from memory barriers inside
// the uninstrumented library. ThreadSanitizer sees only the two memcpy calls and reports a race
// that is not one. Only races inside that ring buffer are silenced, in this binary only; the
// handoff between the MIDI thread and our own code stays checked.
extern "C" const char* __tsan_default_suppressions() {
    return "race:jack_ringbuffer_write\n"
           "race:jack_ringbuffer_read\n"
           "race:jack_ringbuffer_peek\n";
}
#endif

namespace {

using kestrin_core::format_link_error;
using kestrin_core::MIDI_CLIENT_NAME;
using kestrin_core::MidiSystem;
using kestrin_core::open_midi_connection;
using kestrin_core::send_sysex_command;
using kestrin_core::sysex_command_message;
using kestrin_core::SysexCommand;
using kestrin_core_tests::JackServer;
using Bytes = std::vector<std::uint8_t>;
using ::testing::Contains;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Without real-time scheduling the dummy server has xruns, during which JACK may drop a MIDI
// message. A request therefore goes out again when no answer has come within ANSWER_WAIT, up
// to ATTEMPTS times; an answer that never comes still fails the test.
constexpr auto ANSWER_WAIT = std::chrono::seconds(1);
constexpr int ATTEMPTS = 10;

Bytes bytes_of(SysexCommand command) {
    auto message = sysex_command_message(command);
    return Bytes(message.begin(), message.end());
}

// 45 bytes: the reply header, three equal 10-byte hashes and a 7-byte version text.
Bytes version_reply() {
    Bytes reply = {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x05};
    for (int hash = 0; hash < 3; ++hash)
        reply.insert(reply.end(), {0x24, 0x28, 0x00, 0x12, 0x2A, 0x77, 0x03, 0x00, 0x00, 0x00});
    for (char c : std::string("1.3.1-b"))
        reply.push_back(static_cast<std::uint8_t>(c));
    reply.push_back(0xF7);
    return reply;
}

Bytes long_sysex() {
    Bytes message(1024);
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<std::uint8_t>(i % 0x80);
    message.front() = 0xF0;
    message.back() = 0xF7;
    return message;
}

// Messages arriving on any thread, for a test that waits for them.
class Inbox {
public:
    void push(Bytes message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        changed_.notify_all();
    }

    bool wait_for(const Bytes& message, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
        });
    }

    std::vector<Bytes> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> messages_;
};

// The synthesizer's side of the link: JACK clients named "Orvane" with one port per direction.
// RequestVersion is answered with the version reply; RestoreUsbMidi with a timing clock, an
// active sensing and a 1,024-byte SysEx message.
class SimulatedSynth {
public:
    explicit SimulatedSynth(bool with_input = true) {
        out_.openVirtualPort("Orvane MIDI 1");
        if (with_input) {
            in_.ignoreTypes(false, false, false);
            in_.setCallback(&SimulatedSynth::on_message, this);
            in_.openVirtualPort("Orvane MIDI 1");
        }
    }

    Inbox& received() { return received_; }

private:
    static void on_message(double, std::vector<unsigned char>* message, void* self) {
        auto* synth = static_cast<SimulatedSynth*>(self);
        Bytes bytes(message->begin(), message->end());
        synth->received_.push(bytes);
        if (bytes == bytes_of(SysexCommand::RequestVersion)) {
            synth->out_.sendMessage(version_reply().data(), version_reply().size());
        } else if (bytes == bytes_of(SysexCommand::RestoreUsbMidi)) {
            for (const Bytes& reply : {Bytes{0xF8}, Bytes{0xFE}, long_sysex()})
                synth->out_.sendMessage(reply.data(), reply.size());
        }
    }

    Inbox received_;
    // The input answers through the output, so it is declared last and closed first.
    RtMidiOut out_{RtMidi::UNIX_JACK, "Orvane"};
    RtMidiIn in_{RtMidi::UNIX_JACK, "Orvane"};
};

class RtMidiOverJack : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = JackServer::start();
        if (!started)
            GTEST_SKIP() << "No JACK server could be started, so there are no real MIDI ports "
                            "to test with: "
                         << started.error();
        server_.emplace(std::move(*started));
        backend_ = kestrin_core::make_rtmidi_backend({MidiSystem::Jack});
        kestrin_core::set_midi_backend(backend_.get());
    }

    void TearDown() override { kestrin_core::set_midi_backend(nullptr); }

    kestrin_core::MidiInputHandler into(Inbox& inbox) {
        return [&inbox](std::uint64_t, std::span<const std::uint8_t> message) {
            inbox.push(Bytes(message.begin(), message.end()));
        };
    }

    // Sends `command` until `answer` arrives in `inbox`.
    static bool request(kestrin_core::MidiConnection& connection, SysexCommand command,
                        Inbox& inbox, const Bytes& answer) {
        for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
            auto sent = send_sysex_command(connection, command);
            EXPECT_TRUE(sent) << sent.error().debug_text();
            if (inbox.wait_for(answer, ANSWER_WAIT))
                return true;
        }
        return false;
    }

    std::optional<JackServer> server_;
    std::unique_ptr<kestrin_core::MidiBackend> backend_;
};

TEST_F(RtMidiOverJack, ARequestThroughRealPortsIsAnsweredWithTheWholeVersionReply) {
    SimulatedSynth synth;
    Inbox inbox;
    auto connection = open_midi_connection(into(inbox));
    ASSERT_TRUE(connection) << format_link_error(connection.error());

    ASSERT_TRUE(request(*connection, SysexCommand::RequestVersion, inbox, version_reply()))
        << "no version reply";

    EXPECT_THAT(synth.received().messages(), Each(bytes_of(SysexCommand::RequestVersion)));
    EXPECT_THAT(inbox.messages(), Each(version_reply()));
}

TEST_F(RtMidiOverJack, TimingClockActiveSensingAndA1024ByteSysExAllArriveWhole) {
    SimulatedSynth synth;
    Inbox inbox;
    auto connection = open_midi_connection(into(inbox));
    ASSERT_TRUE(connection) << format_link_error(connection.error());

    ASSERT_TRUE(request(*connection, SysexCommand::RestoreUsbMidi, inbox, long_sysex()));

    EXPECT_THAT(inbox.messages(), Contains(Bytes{0xF8}));
    EXPECT_THAT(inbox.messages(), Contains(Bytes{0xFE}));
    for (const Bytes& message : inbox.messages())
        EXPECT_TRUE(message.size() == 1 || message == long_sysex()) << message.size() << " bytes";
}

TEST_F(RtMidiOverJack, AMessageSentRightBeforeTheConnectionIsClosedStillArrivesWhole) {
    SimulatedSynth synth;
    const Bytes command = bytes_of(SysexCommand::EnterMassStorage);
    bool arrived = false;
    for (int attempt = 0; attempt < ATTEMPTS && !arrived; ++attempt) {
        {
            Inbox ignored;
            auto connection = open_midi_connection(into(ignored));
            ASSERT_TRUE(connection) << format_link_error(connection.error());
            auto sent = send_sysex_command(*connection, SysexCommand::EnterMassStorage);
            ASSERT_TRUE(sent) << sent.error().debug_text();
        }
        arrived = synth.received().wait_for(command, ANSWER_WAIT);
    }
    EXPECT_TRUE(arrived);
    EXPECT_THAT(synth.received().messages(), Each(command));
}

TEST_F(RtMidiOverJack, OurOwnPortsAreListedByJackButNeverOfferedAsTheSynthesizers) {
    SimulatedSynth synth;
    Inbox inbox;
    auto connection = open_midi_connection(into(inbox));
    ASSERT_TRUE(connection) << format_link_error(connection.error());

    // Our open input is a port that JACK offers to every sender, us included.
    RtMidiOut probe(RtMidi::UNIX_JACK, "probe");
    std::vector<std::string> jack_names;
    for (unsigned i = 0; i < probe.getPortCount(); ++i)
        jack_names.push_back(probe.getPortName(i));
    EXPECT_THAT(jack_names, Contains(StartsWith(std::string(MIDI_CLIENT_NAME) + ":")));

    auto outputs = kestrin_core::midi_backend().create_output();
    std::vector<std::string> offered;
    for (const auto& port : outputs->ports())
        offered.push_back(outputs->port_name(port).value_or("<unreadable>"));
    EXPECT_THAT(offered, Contains(StartsWith("Orvane")));
    for (const std::string& name : offered)
        EXPECT_THAT(name, ::testing::Not(StartsWith(std::string(MIDI_CLIENT_NAME))));
}

TEST_F(RtMidiOverJack, WithoutTheSynthesizersInputOurOwnOpenInputIsNotTakenForIt) {
    SimulatedSynth synth(/*with_input=*/false);
    Inbox inbox;

    auto connection = open_midi_connection(into(inbox));

    ASSERT_FALSE(connection);
    EXPECT_EQ(format_link_error(connection.error()), "DeviceNotFoundError");
}

TEST(RtMidiBackend, AMidiSystemThatCannotBeUsedHasNoPorts) {
    auto turn = kestrin_core_tests::JackTestTurn::take(std::chrono::seconds(120));
    ASSERT_TRUE(turn) << turn.error();
    kestrin_core_tests::JackShmCleanup cleanup;
    // No server of this name runs, and JACK clients never start one.
    setenv("JACK_DEFAULT_SERVER", "kestrin-test-no-such-server", 1);
    for (const auto& systems :
         {std::vector<MidiSystem>{}, std::vector<MidiSystem>{MidiSystem::Jack}}) {
        auto backend = kestrin_core::make_rtmidi_backend(systems);
        kestrin_core::set_midi_backend(backend.get());
        Inbox inbox;

        EXPECT_THAT(backend->create_input()->ports(), IsEmpty());
        EXPECT_THAT(backend->create_output()->ports(), IsEmpty());
        auto connection = open_midi_connection(
            [&inbox](std::uint64_t, std::span<const std::uint8_t>) { inbox.push({}); });
        ASSERT_FALSE(connection);
        EXPECT_EQ(format_link_error(connection.error()), "DeviceNotFoundError");
        kestrin_core::set_midi_backend(nullptr);
    }
}

} // namespace
