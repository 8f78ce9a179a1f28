// The update worker: brings the synth's boards to the carried firmware in four stages (USB
// board, connections and the voice-update firmware, UI board, voice processor), reporting to
// the window only through posted jobs.
#pragma once

#include <chrono>
#include <string_view>

#include "kestrin_core/link_error.h"
#include "kestrin_core/midi_connection.h"
#include "tessaly_ui/updater_window.h"

namespace tessaly {

inline constexpr unsigned USB_COPY_ATTEMPTS = 20;              // drive scans
inline constexpr std::chrono::seconds USB_COPY_RETRY_DELAY{1}; // after a scan that failed
inline constexpr unsigned CONNECT_RETRIES = 20;                // after the first attempt
inline constexpr std::chrono::seconds CONNECT_RETRY_DELAY{1};  // before each retry

// The only failure text the window ever shows.
inline constexpr std::string_view CONNECTION_ERROR_TEXT =
    "Error connecting to Orvane.\n"
    "Please ensure it is connected\n"
    "to the computer with a USB cable.\n"
    "\n"
    "Turn the synth off and on again,\n"
    "detach the USB cable and attach it again\n"
    "then try running the update again.";

// The worker's body and outermost frame. Every failure ends the update with a fatal error
// ("Failed to update UI: Timeout", ...) that is logged here by the fatal-error hook. A failure
// that report_update_error did not show (one raised inside the engine, or the last
// RestoreUsbMidi not sent) is then shown the same way, so that the window never stays busy;
// inside a board update such a failure also sends RestoreUsbMidi. The serial connection is
// always closed before the MIDI connection.
void run_update(WeakWindowHandle window);

// Logs the error's debug text at ERROR, shows CONNECTION_ERROR_TEXT with the failed state and,
// when a MIDI connection is given, asks the synth to bring its USB MIDI back (the result is
// ignored). Returns the error unchanged.
kestrin_core::LinkError report_update_error(kestrin_core::LinkError error,
                                            kestrin_core::MidiConnection* midi,
                                            const WeakWindowHandle& window);

} // namespace tessaly
