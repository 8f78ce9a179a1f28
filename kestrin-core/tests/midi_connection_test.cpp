/*
 * Tests open_midi_connection and send_sysex_command against a fake MIDI system, a fake clock and
 * an in-memory logger. Opening lists inputs and connects the first port whose name starts with the
 * product name, then does the same for outputs. Any failure closes what was opened and releases
 * the caller's handler data before returning. The fixture hands that data over by shared_ptr and
 * keeps only a weak_ptr, so a test can see whether the connection still holds it. A derived
 * fixture holds client creation to test the limit on waiting for the MIDI system.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrin_core/midi_connection.h"
#include "testing/fake_clock.h"
#include "testing/fake_midi.h"
#include "testing/memory_logger.h"

namespace {

using kestrin_core::format_link_error;
using kestrin_core::MidiError;
using kestrin_core::open_midi_connection;
using kestrin_core::send_sysex_command;
using kestrin_core::SysexCommand;
using testing_support::FakeMidiEvent;
using testing_support::FakeMidiPort;
using Kind = FakeMidiEvent::Kind;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The error the fake returns for a refused port or send; tests expect it back unchanged and its
// debug text in trace lines.
const MidiError REFUSAL{MidiError::Kind::DriverError, "port busy"};

// What the caller's callback sees, kept alive by the callback's data; the fixture holds only a
// weak reference, so it can tell when the data has been released.
struct Received {
    // One entry per message handed to the handler, in arrival order; timestamps runs in step with
    // it.
    std::vector<Bytes> messages;
    std::vector<std::uint64_t> timestamps;
};

// Handler in the callback-plus-data form: copies the message bytes out of the span and stores the
// timestamp alongside.
void record(std::uint64_t timestamp_us, std::span<const std::uint8_t> message,
            std::shared_ptr<Received>& data) {
    data->messages.emplace_back(message.begin(), message.end());
    data->timestamps.push_back(timestamp_us);
}

class MidiConnectionTest : public ::testing::Test {
protected:
    // Hands the only owning reference to the connection (or to a failed open) and keeps a weak
    // one, so data_released shows whether it was dropped.
    kestrin_core::LinkResult<kestrin_core::MidiConnection> open() {
        auto data = std::make_shared<Received>();
        received_ = data;
        return open_midi_connection(record, std::move(data));
    }

    bool data_released() const { return received_.expired(); }
    std::shared_ptr<Received> received() const { return received_.lock(); }

    // The TRACE lines of the MIDI module, messages only.
    std::vector<std::string> trace_lines() {
        // Fails the test if any record is not a TRACE line from the midi_connection target, then
        // returns the messages in log order.
        std::vector<std::string> lines;
        for (const auto& record : log_->records()) {
            EXPECT_EQ(record.level, support::log::Level::Trace);
            EXPECT_EQ(record.target, "kestrin_core::midi_connection");
            lines.push_back(record.message);
        }
        return lines;
    }

    // Port names of fake events of one kind, in event order, e.g. every port connected as an
    // input.
    std::vector<std::string> connected_ports(Kind kind) {
        std::vector<std::string> ports;
        for (const auto& event : midi_->events())
            if (event.kind == kind)
                ports.push_back(event.port);
        return ports;
    }

    testing_support::ScopedMemoryLogger log_;
    testing_support::ScopedFakeMidi midi_;
    // Reassigned by each open(); being weak, it never keeps the handler data alive.
    std::weak_ptr<Received> received_;
};

// Every command must produce exactly its listed bytes, one message per send, and a successful send
// logs nothing.
TEST_F(MidiConnectionTest, EachCommandIsSentAsOneEightByteSysExMessage) {
    const std::vector<std::pair<SysexCommand, Bytes>> cases = {
        {SysexCommand::EnterMassStorage, {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x00, 0xF7}},
        {SysexCommand::StartBootloader, {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x01, 0xF7}},
        {SysexCommand::StartVoice, {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x02, 0xF7}},
        {SysexCommand::RestoreUsbMidi, {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x03, 0xF7}},
        {SysexCommand::RequestVersion, {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x04, 0xF7}},
    };
    midi_->set_input_ports({{"Orvane"}});
    midi_->set_output_ports({{"Orvane"}});
    auto connection = open();
    ASSERT_TRUE(connection);
    // Drops the opening trace lines so the last check sees only what sending logs.
    log_->clear();

    std::vector<Bytes> expected;
    for (const auto& [command, bytes] : cases) {
        EXPECT_TRUE(send_sysex_command(*connection, command));
        expected.push_back(bytes);
    }
    EXPECT_EQ(midi_->sent(), expected);
    EXPECT_THAT(log_->records(), IsEmpty());
}

TEST_F(MidiConnectionTest, AFailedSendReturnsTheSystemsErrorUnchangedWithoutRetryOrLogLine) {
    midi_->set_input_ports({{"Orvane"}});
    midi_->set_output_ports({{"Orvane"}});
    auto connection = open();
    ASSERT_TRUE(connection);
    log_->clear();
    midi_->fail_sends(REFUSAL);

    auto result = send_sysex_command(*connection, SysexCommand::StartBootloader);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), REFUSAL);
    EXPECT_EQ(result.error().debug_text(), "DriverError(\"port busy\")");
    // One message reached the fake, so the failed send was not repeated.
    EXPECT_EQ(midi_->sent().size(), 1u);
    EXPECT_THAT(log_->records(), IsEmpty());
    // The connection stays usable.
    midi_->fail_sends(std::nullopt);
    EXPECT_TRUE(send_sysex_command(*connection, SysexCommand::StartVoice));
}

// Matching is a case-sensitive prefix test on raw bytes: any suffix is allowed, but a leading
// space, a missing letter, other case or a differing first byte fail, and an empty name never
// matches. Both directions get the same name.
TEST_F(MidiConnectionTest, APortMatchesWhenItsNameStartsWithTheProductNameByteForByte) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Orvane", true},       {"Orvane 2", true},
        {"Orvane Synth", true}, {"Orvane:Orvane MIDI 1", true},
        {"orvane", false},      {" Orvane", false},
        {"Orvan", false},       {"ORVANE", false},
        {"Örvane", false},      {"", false},
    };
    for (const auto& [name, matches] : cases) {
        SCOPED_TRACE(name);
        midi_->set_input_ports({{name}});
        midi_->set_output_ports({{name}});

        auto connection = open();

        if (matches) {
            ASSERT_TRUE(connection);
        } else {
            ASSERT_FALSE(connection);
            EXPECT_EQ(format_link_error(connection.error()), "DeviceNotFoundError");
            // A failed open must still release the handler data.
            EXPECT_TRUE(data_released());
        }
    }
}

// Unreadable names are skipped rather than failing the open, and the first match in list order
// wins in each direction, so the second matching input is never connected.
TEST_F(MidiConnectionTest, TheFirstMatchingPortIsOpenedSkippingPortsWhoseNameCannotBeRead) {
    midi_->set_input_ports({{std::nullopt}, {"Thru"}, {"Orvane In A"}, {"Orvane In B"}});
    midi_->set_output_ports({{"Orvane Out A"}, {std::nullopt}, {"Orvane Out B"}});

    auto connection = open();

    ASSERT_TRUE(connection);
    EXPECT_THAT(connected_ports(Kind::ConnectInput), ElementsAre("Orvane In A"));
    EXPECT_THAT(connected_ports(Kind::ConnectOutput), ElementsAre("Orvane Out A"));
    for (const auto& event : midi_->events()) {
        if (event.kind == Kind::ConnectInput || event.kind == Kind::ConnectOutput) {
            EXPECT_EQ(event.connection_name, "Orvane");
        }
    }
    EXPECT_THAT(trace_lines(), ElementsAre("Opening MIDI input", "Opening MIDI output"));
}

// With no ports, opening stops after listing inputs: outputs are never listed and only the input
// trace line is written.
TEST_F(MidiConnectionTest, NothingPresentLogsOnlyOpeningTheInputAndReleasesTheCallback) {
    auto connection = open();

    ASSERT_FALSE(connection);
    EXPECT_EQ(format_link_error(connection.error()), "DeviceNotFoundError");
    EXPECT_THAT(trace_lines(), ElementsAre("Opening MIDI input"));
    EXPECT_TRUE(data_released());
    EXPECT_THAT(midi_->event_kinds(), ElementsAre(Kind::ListInputs));
}

// A refused connect ends the open with ConnectionError and the driver's text traced; the second
// matching input is not tried and the handler is released.
TEST_F(MidiConnectionTest, ARefusedInputIsAConnectionErrorAndTheNextMatchIsNotTried) {
    midi_->set_input_ports({{"Orvane 1", REFUSAL}, {"Orvane 2"}});
    midi_->set_output_ports({{"Orvane 1"}});

    auto connection = open();

    ASSERT_FALSE(connection);
    EXPECT_EQ(format_link_error(connection.error()), "ConnectionError");
    EXPECT_THAT(trace_lines(), ElementsAre("Opening MIDI input", "DriverError(\"port busy\")"));
    EXPECT_THAT(midi_->event_kinds(),
                ElementsAre(Kind::ListInputs, Kind::RefuseInput, Kind::ReleaseHandler));
    EXPECT_TRUE(data_released());
}

// The input already connected is closed before the handler is released, and no input stays open
// afterwards.
TEST_F(MidiConnectionTest, ARefusedOutputIsAConnectionErrorAfterTheInputIsClosed) {
    midi_->set_input_ports({{"Orvane"}});
    midi_->set_output_ports({{"Orvane 1", REFUSAL}, {"Orvane 2"}});

    auto connection = open();

    ASSERT_FALSE(connection);
    EXPECT_EQ(format_link_error(connection.error()), "ConnectionError");
    EXPECT_THAT(trace_lines(), ElementsAre("Opening MIDI input", "Opening MIDI output",
                                           "DriverError(\"port busy\")"));
    EXPECT_THAT(midi_->event_kinds(),
                ElementsAre(Kind::ListInputs, Kind::ConnectInput, Kind::ListOutputs,
                            Kind::RefuseOutput, Kind::CloseInput, Kind::ReleaseHandler));
    EXPECT_TRUE(data_released());
    EXPECT_EQ(midi_->open_inputs(), 0u);
}

// A missing output is DeviceNotFoundError, not ConnectionError; after the input is closed and the
// handler released, a delivered message reaches no handler, so deliver reports 0.
TEST_F(MidiConnectionTest, NoMatchingOutputClosesTheInputAndReleasesTheCallbackData) {
    midi_->set_input_ports({{"Orvane"}});
    midi_->set_output_ports({{"Other synth"}, {std::nullopt}});

    auto connection = open();

    ASSERT_FALSE(connection);
    EXPECT_EQ(format_link_error(connection.error()), "DeviceNotFoundError");
    EXPECT_THAT(trace_lines(), ElementsAre("Opening MIDI input", "Opening MIDI output"));
    EXPECT_THAT(midi_->event_kinds(),
                ElementsAre(Kind::ListInputs, Kind::ConnectInput, Kind::ListOutputs,
                            Kind::CloseInput, Kind::ReleaseHandler));
    EXPECT_TRUE(data_released());
    EXPECT_EQ(midi_->deliver({0xF0, 0xF7}), 0u);
}

// The hook fires when outputs are listed, after the input is connected but before the open
// returns; the message delivered then, stamped 17, must reach the handler data with that stamp.
TEST_F(MidiConnectionTest, AMessageArrivingBetweenTheInputAndTheOutputConnectReachesTheCallback) {
    const Bytes early = {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x05, 0xF7};
    midi_->set_input_ports({{"Orvane"}});
    midi_->set_output_ports({{"Orvane"}});
    midi_->set_event_hook([&](const FakeMidiEvent& event) {
        if (event.kind == Kind::ListOutputs)
            midi_->deliver(early, 17);
    });

    auto connection = open();

    ASSERT_TRUE(connection);
    auto data = received();
    ASSERT_TRUE(data);
    EXPECT_THAT(data->messages, ElementsAre(early));
    EXPECT_THAT(data->timestamps, ElementsAre(17u));
}

// Events are cleared inside the scope, so the check sees only the destruction order: input closed,
// handler released, output closed last.
TEST_F(MidiConnectionTest, ReleasingTheConnectionClosesTheInputReleasesTheDataThenClosesOutput) {
    midi_->set_input_ports({{"Orvane"}});
    midi_->set_output_ports({{"Orvane"}});
    {
        auto connection = open();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(send_sysex_command(*connection, SysexCommand::EnterMassStorage));
        EXPECT_EQ(midi_->sent().size(), 1u);
        midi_->clear_events();
    }

    EXPECT_THAT(midi_->event_kinds(),
                ElementsAre(Kind::CloseInput, Kind::ReleaseHandler, Kind::CloseOutput));
    EXPECT_TRUE(data_released());
    EXPECT_EQ(midi_->deliver({0xFE}), 0u);
    EXPECT_EQ(midi_->open_outputs(), 0u);
}

// A second thread delivers without pause while the connection is destroyed. released is set only
// after reset() returns, so any call that sees it counts as a violation, and the 1000 later
// deliveries must reach no handler.
TEST_F(MidiConnectionTest, OnceReleasedTheCallbackNeverRunsAgainWhileMessagesKeepArriving) {
    midi_->set_input_ports({{"Orvane"}});
    midi_->set_output_ports({{"Orvane"}});
    std::atomic<int> calls{0};
    std::atomic<bool> released{false};
    std::atomic<int> calls_after_release{0};
    auto opened = open_midi_connection(
        kestrin_core::MidiInputHandler([&](std::uint64_t, std::span<const std::uint8_t>) {
            ++calls;
            if (released)
                ++calls_after_release;
        }));
    ASSERT_TRUE(opened);
    std::optional<kestrin_core::MidiConnection> connection(std::move(*opened));
    std::atomic<bool> stop{false};
    std::thread midi_thread([&] {
        while (!stop)
            midi_->deliver({0xFE});
    });
    // Waits for a first call so reset() overlaps live deliveries.
    while (calls == 0)
        std::this_thread::yield();

    connection.reset();
    released = true;
    const std::size_t deliveries_after = [&] {
        std::size_t delivered = 0;
        for (int i = 0; i < 1000; ++i)
            delivered += midi_->deliver({0xF8});
        return delivered;
    }();
    stop = true;
    midi_thread.join();

    EXPECT_EQ(calls_after_release, 0);
    EXPECT_EQ(deliveries_after, 0u);
}

// Move-assigning over an open connection closes the old one's ports in the destructor's order and
// drops its data, while the second's data stays alive with one input open.
TEST_F(MidiConnectionTest, AssigningOverAnOpenConnectionClosesTheOldOneInTheSameOrder) {
    midi_->set_input_ports({{"Orvane"}});
    midi_->set_output_ports({{"Orvane"}});
    auto first = open();
    // Saved before the second open() overwrites received_.
    auto first_data = received_;
    auto second = open();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    midi_->clear_events();

    *first = std::move(*second);

    EXPECT_THAT(midi_->event_kinds(),
                ElementsAre(Kind::CloseInput, Kind::ReleaseHandler, Kind::CloseOutput));
    EXPECT_TRUE(first_data.expired());
    EXPECT_FALSE(data_released());
    EXPECT_EQ(midi_->open_inputs(), 1u);
}

// The clock is fake, so the answer limit passes only when the test says so; the real waits
// below only give the threads involved time to get where the test expects them.
class MidiSystemThatNeverAnswers : public MidiConnectionTest {
protected:
    // Bounds only real waits for threads to arrive; the answer limit passes only when the fake
    // clock is advanced.
    static constexpr auto THREADS_MEET = std::chrono::seconds(10);

    MidiSystemThatNeverAnswers() {
        midi_->set_input_ports({{"Orvane"}});
        midi_->set_output_ports({{"Orvane"}});
        // Client creation now blocks until released, as if the MIDI system never answers.
        midi_->hold_client_creation();
    }
    ~MidiSystemThatNeverAnswers() override {
        // Whatever is still held ends now, and the next test finds the system answering.
        midi_->release_held_clients();
        EXPECT_TRUE(midi_->wait_for_clients_released(THREADS_MEET));
    }

    testing_support::ScopedFakeClock clock_;
};

// With creation held, the clock moves 1 ms short of the limit and the open must still wait; one
// more ms makes it give up with DeviceNotFoundError. No fake events appear, since listing inputs
// never started.
TEST_F(MidiSystemThatNeverAnswers, CountsAsOneWithoutPortsOnceTheAnswerLimitHasPassed) {
    auto opening = std::async(std::launch::async, [this] { return open(); });
    ASSERT_TRUE(midi_->wait_for_held_creations(1, THREADS_MEET));

    clock_->advance(kestrin_core::MIDI_SYSTEM_ANSWER_LIMIT - std::chrono::milliseconds(1));
    EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "gave up before the limit";
    clock_->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(opening.wait_for(THREADS_MEET), std::future_status::ready);

    auto connection = opening.get();
    ASSERT_FALSE(connection);
    EXPECT_EQ(format_link_error(connection.error()), "DeviceNotFoundError");
    EXPECT_TRUE(data_released());
    EXPECT_THAT(trace_lines(),
                ElementsAre("Opening MIDI input", "The MIDI system does not answer within 5 s"));
    EXPECT_THAT(midi_->event_kinds(), IsEmpty());
}

// The timed-out creation is still pending, so a new open fails at once without starting a second
// one (waiting 50 ms for two held creations fails). Once the held client is released, opening runs
// the full list-and-connect sequence.
TEST_F(MidiSystemThatNeverAnswers, IsNotAskedAgainUntilItHasAnsweredThenWorksAsBefore) {
    auto opening = std::async(std::launch::async, [this] { return open(); });
    ASSERT_TRUE(midi_->wait_for_held_creations(1, THREADS_MEET));
    clock_->advance(kestrin_core::MIDI_SYSTEM_ANSWER_LIMIT);
    ASSERT_EQ(opening.wait_for(THREADS_MEET), std::future_status::ready);
    ASSERT_FALSE(opening.get());

    // The first question is still out: the next open fails at once, on the caller's thread,
    // without a second thread left waiting beside the first.
    auto again = open();
    ASSERT_FALSE(again);
    EXPECT_EQ(format_link_error(again.error()), "DeviceNotFoundError");
    EXPECT_FALSE(midi_->wait_for_held_creations(2, std::chrono::milliseconds(50)));

    // The late answer is closed by the thread that got it; from then on the system is asked
    // again, and it answers at once.
    midi_->release_held_clients();
    ASSERT_TRUE(midi_->wait_for_clients_released(THREADS_MEET));
    auto connection = open();
    ASSERT_TRUE(connection) << format_link_error(connection.error());
    EXPECT_THAT(midi_->event_kinds(), ElementsAre(Kind::ListInputs, Kind::ConnectInput,
                                                  Kind::ListOutputs, Kind::ConnectOutput));
}

// Released 1 ms before the limit, the answer is used: the open succeeds and traces only the two
// opening lines, with no timeout line.
TEST_F(MidiSystemThatNeverAnswers, AnAnswerWithinTheLimitIsTakenWithoutWaitingOut) {
    auto opening = std::async(std::launch::async, [this] { return open(); });
    ASSERT_TRUE(midi_->wait_for_held_creations(1, THREADS_MEET));
    clock_->advance(kestrin_core::MIDI_SYSTEM_ANSWER_LIMIT - std::chrono::milliseconds(1));
    midi_->release_held_clients();

    ASSERT_EQ(opening.wait_for(THREADS_MEET), std::future_status::ready);
    auto connection = opening.get();
    ASSERT_TRUE(connection) << format_link_error(connection.error());
    EXPECT_THAT(trace_lines(), ElementsAre("Opening MIDI input", "Opening MIDI output"));
}

} // namespace
