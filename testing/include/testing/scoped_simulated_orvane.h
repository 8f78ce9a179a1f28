// A SimulatedOrvane installed as the process's MIDI system and serial back end for the
// lifetime of the guard: the code under test finds the synthesizer exactly as it would find
// the real one. Install a ScopedFakeClock first, so the synthesizer's delays cost no real time.
//
//     testing_support::ScopedFakeClock clock;
//     testing_support::ScopedSimulatedOrvane synth({.version_text = "1.3.1"});
//     ... kestrin_core::open_midi_connection(...), kestrin_core::open_serial_connection() ...
//     EXPECT_EQ(synth->voice_flash().image(image.size()), image);
#pragma once

#include "kestrin_core/serial_port.h"
#include "testing/fake_midi.h"
#include "testing/scoped_serial_backend.h"
#include "testing/simulated_orvane.h"
#include "testing/simulated_serial_backend.h"

namespace testing_support {

class ScopedSimulatedOrvane {
public:
    explicit ScopedSimulatedOrvane(OrvaneConfig config = {},
                                   std::vector<kestrin_core::SerialPortInfo> other_ports = {})
        : synth_(std::move(config)), serial_(synth_, std::move(other_ports)),
          serial_guard_(serial_) {
        synth_.attach(*midi_);
    }
    ~ScopedSimulatedOrvane() { synth_.detach(); }
    ScopedSimulatedOrvane(const ScopedSimulatedOrvane&) = delete;
    ScopedSimulatedOrvane& operator=(const ScopedSimulatedOrvane&) = delete;

    SimulatedOrvane& operator*() { return synth_; }
    SimulatedOrvane* operator->() { return &synth_; }
    FakeMidiBackend& midi() { return *midi_; }
    SimulatedSerialBackend& serial_backend() { return serial_; }

private:
    ScopedFakeMidi midi_;
    SimulatedOrvane synth_;
    SimulatedSerialBackend serial_;
    ScopedSerialBackend serial_guard_;
};

} // namespace testing_support
