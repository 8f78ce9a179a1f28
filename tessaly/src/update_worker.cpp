#include "update_worker.h"

#include <optional>

#include "kestrin_core/firmware_update.h"
#include "kestrin_core/serial_connection.h"
#include "progress.h"
#include "support/clock.h"
#include "support/fatal.h"
#include "support/log.h"
#include "tessaly_firmware/firmware_bundle.h"
#include "version_check.h"

namespace tessaly {
namespace {

constexpr std::string_view LOG_TARGET = "tessaly";

using kestrin_core::format_link_error;
using kestrin_core::LinkError;
using kestrin_core::LinkResult;

// Ends the worker after a failed stage: the error is shown first, then the thread ends with
// the stage's text and the error's debug text.
[[noreturn]] void fail_stage(std::string_view stage_text, const LinkError& error,
                             kestrin_core::MidiConnection* midi, const WeakWindowHandle& window,
                             bool& shown) {
    LinkError reported = report_update_error(error, midi, window);
    shown = true;
    support::raise_fatal(stage_text, format_link_error(reported));
}

// Runs one board update with both connections open. A fatal error raised inside it (a command
// that cannot be sent, a port that cannot be purged) asks the synth for its USB MIDI back, as a
// failed board update does, before it goes on out of the worker.
template <typename Update>
LinkResult<> restoring_usb_midi_on_fatal(kestrin_core::MidiConnection& midi, Update update) {
    try {
        return update();
    } catch (...) {
        (void)kestrin_core::send_sysex_command(midi, kestrin_core::SysexCommand::RestoreUsbMidi);
        throw;
    }
}

// Tries `open` again, CONNECT_RETRIES times at most and CONNECT_RETRY_DELAY apart, while its
// latest attempt has failed; each failure but the last is logged with `what`.
template <typename T, typename Open>
void retry_open(LinkResult<T>& result, std::string_view what, Open open) {
    for (unsigned retry = 0; retry < CONNECT_RETRIES && !result; ++retry) {
        LOG_DEBUG("Error opening {} connection: {}", what, format_link_error(result.error()));
        support::clock().sleep_for(CONNECT_RETRY_DELAY);
        result = open();
    }
}

LinkResult<kestrin_core::MidiConnection> open_midi() {
    // The worker's MIDI input is only there to make the connection; it ignores every message.
    return kestrin_core::open_midi_connection(
        kestrin_core::MidiInputHandler([](std::uint64_t, std::span<const std::uint8_t>) {}));
}

} // namespace

LinkError report_update_error(LinkError error, kestrin_core::MidiConnection* midi,
                              const WeakWindowHandle& window) {
    LOG_ERROR("{}", format_link_error(error));
    show_error(window, std::string(CONNECTION_ERROR_TEXT));
    if (midi != nullptr)
        (void)kestrin_core::send_sysex_command(*midi, kestrin_core::SysexCommand::RestoreUsbMidi);
    return error;
}

namespace {

// The four stages. `shown` is set once a failure is in the window.
void run_stages(const WeakWindowHandle& window, bool& shown) {
    WindowProgress progress(window);

    // Stage 1: the USB board, unless it already reports the carried firmware.
    LOG_DEBUG("Updating USB firmware");
    set_stage(window, 1);
    if (reported_usb_hash.load() == UPDATER_VERSION_HASH) {
        LOG_DEBUG("USB firmware already updated, skipping");
    } else if (auto usb = kestrin_core::update_usb(USB_FIRMWARE_IMAGE, progress, USB_COPY_ATTEMPTS,
                                                   USB_COPY_RETRY_DELAY);
               !usb) {
        fail_stage("Failed to update USB", usb.error(), nullptr, window, shown);
    }

    // Stage 2: both connections, then the firmware that lets the voice processor pass the UI
    // board's image on. Declared MIDI first, so that leaving this function by any path closes
    // the serial port first.
    set_stage(window, 2);
    progress.set_status("Connecting...");
    progress.set_indeterminate(true);
    LinkResult<kestrin_core::MidiConnection> midi = open_midi();
    // Right after the first MIDI attempt, whatever came of it: the serial port may already be
    // there while the USB board is still starting its MIDI ports.
    LinkResult<kestrin_core::SerialConnection> serial = kestrin_core::open_serial_connection();
    retry_open(midi, "MIDI", open_midi);
    if (!midi)
        fail_stage("Failed to open MIDI connection", midi.error(), nullptr, window, shown);
    retry_open(serial, "serial", kestrin_core::open_serial_connection);
    if (!serial)
        fail_stage("Failed to open serial connection", serial.error(), nullptr, window, shown);

    LOG_DEBUG("Uploading voice update firmware");
    auto voice_update = [&] {
        return kestrin_core::update_voice(VOICE_UPDATE_FIRMWARE_IMAGE, *midi, *serial, progress,
                                          kestrin_core::SERIAL_TIMEOUT);
    };
    if (auto voice = restoring_usb_midi_on_fatal(*midi, voice_update); !voice)
        fail_stage("Failed to update voice", voice.error(), &*midi, window, shown);

    // Stage 3: the UI board, through the firmware just started on the voice processor.
    LOG_DEBUG("Updating UI firmware");
    set_stage(window, 3);
    auto ui_update = [&] {
        return kestrin_core::update_ui(UI_FIRMWARE_IMAGE, *serial, progress,
                                       kestrin_core::SERIAL_TIMEOUT);
    };
    if (auto ui = restoring_usb_midi_on_fatal(*midi, ui_update); !ui)
        fail_stage("Failed to update UI", ui.error(), &*midi, window, shown);

    // Stage 4: the voice processor's own firmware.
    LOG_DEBUG("Updating voice firmware");
    set_stage(window, 4);
    auto voice_firmware = [&] {
        return kestrin_core::update_voice(VOICE_FIRMWARE_IMAGE, *midi, *serial, progress,
                                          kestrin_core::SERIAL_TIMEOUT);
    };
    if (auto voice = restoring_usb_midi_on_fatal(*midi, voice_firmware); !voice)
        fail_stage("Failed to update voice", voice.error(), &*midi, window, shown);

    LOG_DEBUG("Restoring USB MIDI");
    if (auto sent =
            kestrin_core::send_sysex_command(*midi, kestrin_core::SysexCommand::RestoreUsbMidi);
        !sent)
        support::raise_fatal("Failed to restore USB MIDI", sent.error().debug_text());
    set_done(window);
    // Leaving closes the serial connection, then the MIDI connection.
}

} // namespace

void run_update(WeakWindowHandle window) {
    bool shown = false;
    try {
        run_stages(window, shown);
    } catch (...) {
        // The worker's outermost frame: the hook's record first, then the window. A fatal error
        // raised inside the engine never passed through report_update_error, and without this
        // the window would stay busy with Exit refused for the rest of the run.
        support::report_fatal(std::current_exception());
        if (!shown)
            (void)try_show_error(window, std::string(CONNECTION_ERROR_TEXT));
    }
}

} // namespace tessaly
