#include "version_check.h"

#include <string>

#include "kestrin_core/midi_connection.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/utf8.h"
#include "tessaly_firmware/firmware_bundle.h"
#include "version_reply.h"

namespace tessaly {
namespace {

constexpr std::string_view LOG_TARGET = "tessaly";

// Doubles as "still waiting": the check ends as soon as the text is anything else.
constexpr std::string_view WAITING_TEXT = "1.0";
constexpr std::string_view CORRUPTED_TEXT = "Corrupted";

bool still_waiting(SynthVersion& version) {
    std::lock_guard lock(version.mutex);
    return version.text == WAITING_TEXT;
}

void set_text(SynthVersion& version, std::string text) {
    {
        std::lock_guard lock(version.mutex);
        version.text.swap(text);
    }
    // The old text is freed here, outside the lock.
}

} // namespace

std::atomic<std::uint64_t> reported_usb_hash{0};

void on_version_reply(std::uint64_t /*timestamp_us*/, std::span<const std::uint8_t> message,
                      std::shared_ptr<SynthVersion>& version) noexcept {
    std::optional<VersionReply> reply = parse_version_reply(message);
    if (!reply)
        return;
    reported_usb_hash.store(reply->usb_hash);
    try {
        LOG_DEBUG("Got version hashes: UI {:x}, USB {:x}, Voice {:x}", reply->ui_hash,
                  reply->usb_hash, reply->voice_hash);
        LOG_DEBUG("Updater version hash is {}", UPDATER_VERSION_HASH_TEXT);
        const bool agree = reply->ui_hash == reply->usb_hash && reply->ui_hash == reply->voice_hash;
        // The synth's bytes are not trusted to be UTF-8: the window needs a valid text.
        set_text(*version,
                 agree ? support::decode_utf8_lossy(reply->text) : std::string(CORRUPTED_TEXT));
    } catch (...) {
        // Out of memory on the MIDI thread: this reply is lost, the check goes on.
    }
}

void check_synth_version(WeakWindowHandle window) {
    auto version = std::make_shared<SynthVersion>(std::string(UNKNOWN_VERSION_TEXT));
    LOG_DEBUG("Opening MIDI connection");
    {
        auto connection = kestrin_core::open_midi_connection(on_version_reply, version);
        if (!connection) {
            LOG_ERROR("Failed to open MIDI connection to check version: {}",
                      kestrin_core::format_link_error(connection.error()));
        } else {
            set_text(*version, std::string(WAITING_TEXT));
            LOG_DEBUG("Requesting version from synth");
            (void)kestrin_core::send_sysex_command(*connection,
                                                   kestrin_core::SysexCommand::RequestVersion);
            support::Clock& clock = support::clock();
            const support::Instant requested = clock.now();
            // The text is looked at before the time, so an answer that is in place at the
            // last look still counts.
            while (still_waiting(*version)) {
                auto elapsed =
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - requested);
                if (elapsed >= VERSION_REPLY_TIMEOUT)
                    break;
                clock.sleep_for(VERSION_POLL_INTERVAL);
            }
        }
        // The connection closes here, input first: no reply can change the text any more.
    }
    set_current_version(window, std::move(version));
}

} // namespace tessaly
