// The version check: asks the synthesizer for its firmware version on its own thread, shows
// the answer in the window and remembers the USB board's firmware hash for the update.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "progress.h"
#include "tessaly_ui/updater_window.h"

namespace tessaly {

// How long the check waits for the synth's answer, and how often it looks.
inline constexpr std::chrono::milliseconds VERSION_REPLY_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds VERSION_POLL_INTERVAL{100};

// The USB board's firmware hash from the last version reply; 0 until one arrives. Written by
// the MIDI input callback, read by the update worker.
extern std::atomic<std::uint64_t> reported_usb_hash;

// The body of the version-check thread; it owns its handle to the window.
void check_synth_version(WeakWindowHandle window);

// The MIDI input callback of the check, on the MIDI system's thread: a version reply sets the
// reported USB hash and the synth's text ("Corrupted" when its three hashes disagree); every
// other message is ignored. Never throws and never leaves the text locked.
void on_version_reply(std::uint64_t timestamp_us, std::span<const std::uint8_t> message,
                      std::shared_ptr<SynthVersion>& version) noexcept;

} // namespace tessaly
