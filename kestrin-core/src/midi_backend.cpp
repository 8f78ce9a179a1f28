#include "kestrin_core/midi_backend.h"

#include <atomic>

#include <fmt/format.h>

#include "kestrin_core/backends/midi_rtmidi.h"
#include "support/log.h"

namespace kestrin_core {
namespace {

std::atomic<MidiBackend*> installed{nullptr};

// Never destroyed: a thread that asked the MIDI system for a client may still be waiting for its
// answer when the process ends, and must find the back end in place when it gets one.
MidiBackend& default_backend() {
    static MidiBackend* const backend = make_rtmidi_backend().release();
    return *backend;
}

} // namespace

std::string_view midi_error_kind_name(MidiError::Kind kind) {
    switch (kind) {
    case MidiError::Kind::InvalidPort:
        return "InvalidPort";
    case MidiError::Kind::DriverError:
        return "DriverError";
    case MidiError::Kind::InvalidUse:
        return "InvalidUse";
    case MidiError::Kind::Unspecified:
        break;
    }
    return "Unspecified";
}

std::string MidiError::debug_text() const {
    // The MIDI system's text, which may quote a port's name: escaped, it stays on one line.
    return fmt::format("{}(\"{}\")", midi_error_kind_name(kind),
                       support::log::escaped(description));
}

MidiBackend& midi_backend() {
    MidiBackend* backend = installed.load(std::memory_order_acquire);
    return backend ? *backend : default_backend();
}

void set_midi_backend(MidiBackend* replacement) {
    installed.store(replacement, std::memory_order_release);
}

} // namespace kestrin_core
