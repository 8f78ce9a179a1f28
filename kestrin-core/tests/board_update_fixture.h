// A simulated synthesizer, found through the engine's own MIDI and serial code on the fake
// clock, with the reports and log lines of the board updates captured.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrin_core/midi_connection.h"
#include "kestrin_core/serial_connection.h"
#include "testing/fake_clock.h"
#include "testing/memory_logger.h"
#include "testing/recording_reporter.h"
#include "testing/scoped_simulated_orvane.h"

namespace board_update_test {

using Bytes = std::vector<std::uint8_t>;

// Bytes that differ from block to block and within each block, so that a block sent twice,
// skipped or misplaced shows in the flash.
inline Bytes image_of(std::size_t length, std::uint8_t seed) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 8));
    return out;
}

// The fractions i / (count - 1) for i = 0 ... count - 1, computed as 32-bit floats.
inline std::vector<float> fractions_for(std::size_t count) {
    std::vector<float> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(static_cast<float>(i) / static_cast<float>(count - 1));
    return out;
}

class BoardUpdate : public ::testing::Test {
protected:
    explicit BoardUpdate(testing_support::OrvaneConfig config = {}) : synth(std::move(config)) {}

    void connect() {
        auto midi_opened = kestrin_core::open_midi_connection([](std::uint64_t, auto) {});
        ASSERT_TRUE(midi_opened.has_value());
        midi.emplace(std::move(*midi_opened));
        auto serial_opened = kestrin_core::open_serial_connection();
        ASSERT_TRUE(serial_opened.has_value());
        serial.emplace(std::move(*serial_opened));
        forget_history();
    }

    // Starts counting writes, commands, reports and log lines from here.
    void forget_history() {
        writes_before = synth->serial().host_writes().size();
        commands_before = synth->commands().size();
        progress.clear();
        logger->clear();
    }

    // The host's serial writes since forget_history, one entry per write call.
    std::vector<Bytes> writes() {
        auto all = synth->serial().host_writes();
        return {all.begin() + static_cast<long>(writes_before), all.end()};
    }

    std::vector<testing_support::SynthCommand> commands() {
        auto all = synth->commands();
        return {all.begin() + static_cast<long>(commands_before), all.end()};
    }

    // The update's own log lines since forget_history.
    std::vector<std::string> update_lines() {
        std::vector<std::string> out;
        for (const auto& record : logger->records()) {
            if (record.target == "kestrin_core::firmware_update")
                out.push_back(record.line());
        }
        return out;
    }

    testing_support::ScopedFakeClock clock;
    testing_support::ScopedMemoryLogger logger;
    testing_support::ScopedSimulatedOrvane synth;
    testing_support::RecordingReporter progress;
    std::optional<kestrin_core::MidiConnection> midi;
    std::optional<kestrin_core::SerialConnection> serial;
    std::size_t writes_before = 0;
    std::size_t commands_before = 0;
};

} // namespace board_update_test
