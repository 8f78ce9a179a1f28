/*
 * Runs the update worker end to end against a simulated synth, with the engine's real MIDI, serial
 * and drive code working over simulated backends and a fake clock. The Update fixture wires these
 * together, resets the reported USB hash and puts the window in the Updating state. Its run_update
 * runs the worker on a thread, joins it, runs the jobs it posted and extracts the fatal message
 * from the log. Tests check the firmware each board ends up with, the order of log lines, retry
 * counts and pauses, and, through two row tables, that every failure leaves the failed panel,
 * closed MIDI, and restore sent only where expected.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "handlers.h"
#include "kestrin_core/midi_connection.h"
#include "support/fatal.h"
#include "tessaly_firmware/firmware_bundle.h"
#include "testing/fake_clock.h"
#include "testing/fake_drive_system.h"
#include "testing/forwarding_serial.h"
#include "testing/memory_logger.h"
#include "testing/scoped_serial_backend.h"
#include "testing/scoped_simulated_orvane.h"
#include "testing/simulated_drive_system.h"
#include "update_worker.h"
#include "version_check.h"
#include "window_fixture.h"

namespace {

using tessaly::UpdateState;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::BootStep;
using testing_support::Fault;
using testing_support::OrvaneConfig;
using testing_support::UiStep;

using Bytes = std::vector<std::uint8_t>;

// Every synth is given the voice update image and reports the carried USB hash once it has been
// flashed; the given config sets every other field.
OrvaneConfig synth_with(OrvaneConfig config = {}) {
    config.voice_update_image.assign(tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.begin(),
                                     tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.end());
    config.usb_hash_after_flash = tessaly::UPDATER_VERSION_HASH;
    return config;
}

// The payloads of the carried UF2 file, in block order.
Bytes uf2_payload(std::span<const std::uint8_t> uf2) {
    // Each 512-byte block carries 256 payload bytes starting at offset 32; a 1024-byte file yields
    // bytes 32..287 and then 544..799. A trailing partial block is skipped.
    Bytes out;
    for (std::size_t block = 0; block + 512 <= uf2.size(); block += 512)
        out.insert(out.end(), uf2.begin() + static_cast<long>(block) + 32,
                   uf2.begin() + static_cast<long>(block) + 32 + 256);
    return out;
}

// Serial ports that remember whether the MIDI ports were still open when they were closed, and
// the port faults that the engine cannot turn into a LinkError: a listing that fails, and the
// device vanishing before a purge.
class CloseOrderBackend final : public testing_support::ForwardingSerialBackend {
public:
    // Every port the inner backend opens is wrapped in a Port, so closes and purges are seen here;
    // this backend must outlive all of its ports.
    CloseOrderBackend(kestrin_core::SerialBackend& inner, testing_support::FakeMidiBackend& midi,
                      testing_support::SimulatedOrvane& synth)
        : ForwardingSerialBackend(inner), midi_(midi), synth_(synth) {}

    // For every serial port closed: whether MIDI input and output were both still open.
    std::vector<bool> midi_open_at_serial_close() const {
        // Ports close on the worker thread while the test reads from its own thread, hence the
        // lock.
        std::lock_guard lock(mutex_);
        return closes_;
    }

    void fail_listings() { fail_listings_ = true; }
    // The device goes away just before the n-th purge (counted from 1) of any port.
    void vanish_at_purge(int n) { vanish_at_purge_ = n; }

    // When set, listing fails with EACCES, an OS error rather than a link failure.
    kestrin_core::SerialResult<std::vector<kestrin_core::SerialPortInfo>> list_ports() override {
        if (fail_listings_)
            return std::unexpected(support::OsError::from_errno(EACCES));
        return ForwardingSerialBackend::list_ports();
    }

protected:
    std::unique_ptr<kestrin_core::SerialPort>
    wrap(std::unique_ptr<kestrin_core::SerialPort> port) override {
        return std::make_unique<Port>(std::move(port), *this);
    }

private:
    class Port final : public testing_support::ForwardingSerialPort {
    public:
        Port(std::unique_ptr<kestrin_core::SerialPort> inner, CloseOrderBackend& owner)
            : ForwardingSerialPort(std::move(inner)), owner_(owner) {}
        // The inner port is closed before anything is recorded, so the entry states whether both
        // MIDI directions were open at the moment the serial port closed.
        ~Port() override {
            close_inner();
            std::lock_guard lock(owner_.mutex_);
            owner_.closes_.push_back(owner_.midi_.open_inputs() > 0 &&
                                     owner_.midi_.open_outputs() > 0);
        }
        kestrin_core::SerialResult<> purge() override {
            // purges_ counts across all ports and the pre-increment makes the first purge 1, so a
            // vanish_at_purge_ of 0 never matches; with 2, the device disconnects just before the
            // second purge.
            if (++owner_.purges_ == owner_.vanish_at_purge_)
                owner_.synth_.serial().disconnect();
            return ForwardingSerialPort::purge();
        }

    private:
        CloseOrderBackend& owner_;
    };

    testing_support::FakeMidiBackend& midi_;
    testing_support::SimulatedOrvane& synth_;
    // Mutable so that the const getter can lock it.
    mutable std::mutex mutex_;
    std::vector<bool> closes_;
    // Atomic because a test sets these flags while the worker thread reads them.
    std::atomic<bool> fail_listings_{false};
    std::atomic<int> vanish_at_purge_{0};
    std::atomic<int> purges_{0};
};

// The whole program's side of an update: a headless window on this thread, the worker on its
// own, the simulated synth behind the engine's real MIDI, serial and drive code, and time on
// a fake clock.
class Update : public tessaly::testing_ui::HeadlessWindow {
protected:
    // Members are built in declaration order: synth_ before drives_ and serial_, which take
    // references into it, and each guard right after the backend it installs. reported_usb_hash is
    // zeroed so stage one is due unless a test sets the carried hash.
    explicit Update(OrvaneConfig config = synth_with())
        : synth_(std::move(config)), drives_(*synth_), drive_guard_(drives_),
          serial_(synth_.serial_backend(), synth_.midi(), *synth_), serial_guard_(serial_) {
        tessaly::reported_usb_hash = 0;
        window().set_state(UpdateState::Updating);
    }

    // Runs the worker to its end, as the Start handler's thread would, and then the jobs it
    // posted. Returns the message of the fatal error that ended it, as the hook logged it.
    std::optional<std::string> run_update() {
        // Anything escaping run_update is caught here, so the test fails instead of the process
        // terminating.
        bool escaped = false;
        std::thread worker([&, handle = handle()]() mutable {
            try {
                tessaly::run_update(std::move(handle));
            } catch (...) {
                escaped = true;
            }
        });
        worker.join();
        EXPECT_FALSE(escaped) << "the worker's own frame let a failure out";
        run_jobs();
        std::optional<std::string> fatal;
        // A fatal record reads thread '<unnamed>' panicked at '<message>': ..., and the message is
        // the text before the first "': ".
        constexpr std::string_view OPENING = "thread '<unnamed>' panicked at '";
        for (const auto& record : log_->records())
            if (record.target == "panic" && record.message.starts_with(OPENING)) {
                // At most one fatal record may appear per run.
                EXPECT_FALSE(fatal.has_value()) << "a second fatal record: " << record.message;
                std::string_view rest = std::string_view(record.message).substr(OPENING.size());
                fatal = std::string(rest.substr(0, rest.find("': ")));
            }
        return fatal;
    }

    // Only records with the application's own target, as formatted lines; engine records are left
    // out.
    std::vector<std::string> app_lines() {
        std::vector<std::string> out;
        for (const auto& record : log_->records())
            if (record.target == "tessaly")
                out.push_back(record.line());
        return out;
    }

    // Shared checks for every failure: the fatal message, Failed state with the connection error
    // text, the restore count, the application's ERROR line, the fatal record as the last line,
    // and both MIDI directions closed.
    void expect_failed(const std::optional<std::string>& fatal, std::string_view message,
                       bool restore_sent) {
        EXPECT_EQ(fatal, std::optional<std::string>(message));
        EXPECT_EQ(window().get_state(), UpdateState::Failed);
        EXPECT_EQ(window().get_error_message(), tessaly::CONNECTION_ERROR_TEXT);
        EXPECT_EQ(synth_->restore_usb_midi_count(), restore_sent ? 1u : 0u);
        auto lines = log_->lines();
        // The application's ERROR line carries the text after the first ": ", so "Failed to update
        // USB: ConnectionError" gives "ERROR [tessaly] ConnectionError".
        const std::string debug_text(message.substr(message.find(": ") + 2));
        EXPECT_THAT(lines, Contains("ERROR [tessaly] " + debug_text));
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.back(),
                    StartsWith("ERROR [support::fatal] thread '<unnamed>' panicked at '" +
                               std::string(message) + "'"));
        EXPECT_EQ(synth_.midi().open_inputs(), 0u);
        EXPECT_EQ(synth_.midi().open_outputs(), 0u);
    }

    testing_support::ScopedMemoryLogger log_;
    testing_support::ScopedFakeClock clock_;
    testing_support::ScopedSimulatedOrvane synth_;
    testing_support::SimulatedDriveSystem drives_;
    testing_support::ScopedDriveSystem drive_guard_;
    CloseOrderBackend serial_;
    testing_support::ScopedSerialBackend serial_guard_;
};

// No fatal record, and every board holds the carried image: the USB board holds the UF2 payloads
// in block order.
TEST_F(Update, AFullUpdateBringsEveryBoardToTheCarriedFirmware) {
    EXPECT_EQ(run_update(), std::nullopt);

    EXPECT_EQ(window().get_state(), UpdateState::Done);
    EXPECT_EQ(window().get_stage(), 4);
    EXPECT_EQ(window().get_stage_count(), 4);
    // Reads back as many bytes as the carried voice image holds.
    EXPECT_EQ(synth_->voice_flash_image(tessaly::VOICE_FIRMWARE_IMAGE.size()),
              Bytes(tessaly::VOICE_FIRMWARE_IMAGE.begin(), tessaly::VOICE_FIRMWARE_IMAGE.end()));
    auto ui = synth_->ui_peer_sessions();
    ASSERT_EQ(ui.size(), 1u);
    EXPECT_EQ(ui[0]->received(),
              Bytes(tessaly::UI_FIRMWARE_IMAGE.begin(), tessaly::UI_FIRMWARE_IMAGE.end()));
    ASSERT_TRUE(synth_->usb_firmware().has_value());
    EXPECT_EQ(synth_->usb_firmware()->address, 0x10000000u);
    EXPECT_EQ(synth_->usb_firmware()->bytes, uf2_payload(tessaly::USB_FIRMWARE_IMAGE));
    EXPECT_EQ(synth_->restore_usb_midi_count(), 1u);
    // Serial closed while MIDI was still open, then MIDI closed too.
    EXPECT_THAT(serial_.midi_open_at_serial_close(), ElementsAreArray({true}));
    EXPECT_EQ(synth_.midi().open_inputs(), 0u);
    EXPECT_EQ(synth_.midi().open_outputs(), 0u);
    EXPECT_THAT(log_->lines(), Not(Contains(StartsWith("ERROR"))));
}

// With the carried hash already reported, stage one logs and skips without ever listing drives.
TEST_F(Update, WithTheCarriedUsbFirmwareReportedStageOneIsSkipped) {
    tessaly::reported_usb_hash = tessaly::UPDATER_VERSION_HASH;
    EXPECT_EQ(run_update(), std::nullopt);
    EXPECT_EQ(window().get_state(), UpdateState::Done);
    EXPECT_FALSE(synth_->usb_firmware().has_value());
    EXPECT_EQ(drives_.listings(), 0);

    // The application's own lines, in order; the engine's lines fall between them.
    const std::vector<std::string> expected_start = {
        "DEBUG [tessaly] Updating USB firmware",
        "DEBUG [tessaly] Setting stage to Some(1)/4",
        "DEBUG [tessaly] USB firmware already updated, skipping",
        "DEBUG [tessaly] Setting stage to Some(2)/4",
        "DEBUG [tessaly] Setting status to Connecting...",
        "DEBUG [tessaly] Uploading voice update firmware",
    };
    auto lines = log_->lines();
    auto app = app_lines();
    ASSERT_GE(app.size(), expected_start.size());
    EXPECT_EQ(std::vector<std::string>(app.begin(), app.begin() + 6), expected_start);
    // Index of an exact line, or lines.size() when the line is missing.
    auto position = [&](std::string_view line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    // Index of the first line at or after from that starts with prefix, or lines.size() when there
    // is none.
    auto first_with = [&](std::string_view prefix, long from) {
        auto it = std::find_if(lines.begin() + from, lines.end(),
                               [&](const std::string& l) { return l.starts_with(prefix); });
        return it - lines.begin();
    };
    const long connecting = position("DEBUG [tessaly] Setting status to Connecting...");
    const long uploading = position("DEBUG [tessaly] Uploading voice update firmware");
    const long ui = position("DEBUG [tessaly] Updating UI firmware");
    const long stage3 = position("DEBUG [tessaly] Setting stage to Some(3)/4");
    const long voice = position("DEBUG [tessaly] Updating voice firmware");
    const long stage4 = position("DEBUG [tessaly] Setting stage to Some(4)/4");
    const long restoring = position("DEBUG [tessaly] Restoring USB MIDI");
    const long end = static_cast<long>(lines.size());
    // The connection lines, then each update's own lines in its place.
    EXPECT_LT(connecting, first_with("TRACE [kestrin_core::midi_connection]", 0));
    EXPECT_LT(first_with("DEBUG [kestrin_core::serial_connection]", 0), uploading);
    EXPECT_LT(first_with("INFO [kestrin_core::firmware_update]", uploading), ui);
    // Stage 3 is announced on the line right after the UI update starts, and stage 4 right after
    // the voice update starts.
    EXPECT_EQ(stage3, ui + 1);
    EXPECT_LT(first_with("INFO [kestrin_core::firmware_update]", stage3), voice);
    EXPECT_EQ(stage4, voice + 1);
    EXPECT_LT(first_with("INFO [kestrin_core::firmware_update]", stage4), restoring);
    // Restoring USB MIDI is the last line of the whole log.
    EXPECT_EQ(restoring, end - 1);
}

class UpdateWithLateMidi : public Update {
protected:
    // The MIDI ports stay hidden from the first three listings.
    UpdateWithLateMidi() : Update(synth_with({.midi_listings_hidden = 3})) {}
};

// Three failed MIDI opens, each followed by a one-second pause on the fake clock, then success;
// the serial connection opens on its first try.
TEST_F(UpdateWithLateMidi, MidiFoundOnlyAtTheFourthAttemptTakesThreePausesBeforeSerialRetries) {
    tessaly::reported_usb_hash = tessaly::UPDATER_VERSION_HASH;
    EXPECT_EQ(run_update(), std::nullopt);
    EXPECT_EQ(window().get_state(), UpdateState::Done);
    auto app = app_lines();
    EXPECT_EQ(std::count(app.begin(), app.end(),
                         "DEBUG [tessaly] Error opening MIDI connection: DeviceNotFoundError"),
              3);
    EXPECT_THAT(app, Not(Contains(StartsWith("DEBUG [tessaly] Error opening serial"))));
    auto sleeps = clock_->sleeps();
    // Counts only the one-second sleeps among all the sleeps the fake clock recorded.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::seconds(1)), 3);
}

class UpdateWithVanishingBootDrive : public Update {
protected:
    // Every sync of a file on the boot drive fails.
    UpdateWithVanishingBootDrive() : Update(synth_with({.drive_fails_syncs = true})) {}
};

TEST_F(UpdateWithVanishingBootDrive, AFlushThatFailsAfterTheLastByteIsAWarningAndTheUpdateGoesOn) {
    EXPECT_EQ(run_update(), std::nullopt);

    EXPECT_EQ(window().get_state(), UpdateState::Done);
    ASSERT_TRUE(synth_->usb_firmware().has_value());
    EXPECT_EQ(synth_->usb_firmware()->bytes, uf2_payload(tessaly::USB_FIRMWARE_IMAGE));
    auto lines = log_->lines();
    const auto warning = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("WARN [kestrin_core::firmware_update] Couldn't sync ");
    });
    ASSERT_NE(warning, lines.end());
    // The warning names the file and carries the EIO code of the failed sync.
    EXPECT_THAT(*warning, HasSubstr("firmware.uf2: Os { code: " + std::to_string(EIO)));
    // The next stage found the board back and went on.
    EXPECT_THAT(std::vector<std::string>(warning, lines.end()),
                Contains("DEBUG [tessaly] Setting stage to Some(2)/4"));
    EXPECT_THAT(lines, Not(Contains(StartsWith("ERROR"))));
}

// One row per way an update can fail.
struct FailureRow {
    std::string name;
    OrvaneConfig config;
    // Sets the reported USB hash so that stage one is skipped.
    bool usb_already_updated;
    // Applied to the synth after the fixture is built; it may be null.
    std::function<void(testing_support::SimulatedOrvane&)> faults;
    std::string fatal_message;
    // Whether exactly one restore of USB MIDI is expected.
    bool restore_sent;
    // One entry per serial port closed, as midi_open_at_serial_close() reports; it is empty when
    // no serial port was ever closed.
    std::vector<bool> midi_open_at_serial_close;
};

// Prints the row's name, so a failing parameter is identified by name.
std::ostream& operator<<(std::ostream& out, const FailureRow& row) { return out << row.name; }

class UpdateFailure : public Update, public ::testing::WithParamInterface<FailureRow> {
protected:
    // The row's config reaches the Update base before the synth is built, and its faults are
    // applied to the synth right after.
    UpdateFailure() : Update(synth_with(GetParam().config)) {
        if (GetParam().usb_already_updated)
            tessaly::reported_usb_hash = tessaly::UPDATER_VERSION_HASH;
        if (GetParam().faults)
            GetParam().faults(*synth_);
    }
};

TEST_P(UpdateFailure, ShowsTheErrorTextSendsRestoreWhereDueAndEndsTheWorker) {
    const FailureRow& row = GetParam();
    expect_failed(run_update(), row.fatal_message, row.restore_sent);
    EXPECT_EQ(serial_.midi_open_at_serial_close(), row.midi_open_at_serial_close);
}

// The first three rows fail before the update sends restore, and the last three fail after it is
// due, so only those expect one restore.
const FailureRow FAILURES[] = {
    {"UsbDriveNeverAppears",
     {.drive_never_appears = true},
     false,
     nullptr,
     "Failed to update USB: ConnectionError",
     false,
     {}},
    {"MidiNeverPresent",
     {.midi_listings_hidden = 1000},
     true,
     nullptr,
     "Failed to open MIDI connection: DeviceNotFoundError",
     false,
     {false}},
    {"SerialNeverPresent",
     {.serial_listings_hidden = 1000},
     true,
     nullptr,
     "Failed to open serial connection: ConnectionError",
     false,
     {}},
    {"VoiceUpdateFirmwareNacked",
     {},
     true,
     [](testing_support::SimulatedOrvane& synth) {
         // The boot loader nacks its first Sync step.
         synth.boot_loader_faults().at(BootStep::Sync, 0, Fault::nack());
     },
     "Failed to update voice: ConnectionError",
     true,
     {true}},
    {"UiBoardFallsSilent",
     {},
     true,
     [](testing_support::SimulatedOrvane& synth) {
         // The UI board stops answering from chunk 5 onward, so the worker times out.
         synth.ui_peer_faults().at(UiStep::Chunk, 5, Fault::silence());
     },
     "Failed to update UI: Timeout",
     true,
     {true}},
    // Block 170 exists only in the second, larger voice image.
    {"VoiceFirmwareNacked",
     {},
     true,
     [](testing_support::SimulatedOrvane& synth) {
         synth.boot_loader_faults().at(BootStep::Data, 170, Fault::nack());
     },
     "Failed to update voice: ConnectionError",
     true,
     {true}},
};

// Each instantiated test is named after its row.
INSTANTIATE_TEST_SUITE_P(EveryStage, UpdateFailure, ::testing::ValuesIn(FAILURES),
                         [](const auto& info) { return info.param.name; });

// One row per fatal error that the engine raises itself, not through a LinkError; such a
// failure used to leave the window updating for good, with Exit refused.
struct FatalRow {
    std::string name;
    OrvaneConfig config;
    bool usb_already_updated;
    std::function<void(testing_support::FakeMidiBackend&, CloseOrderBackend&)> faults;
    // Expected start of the fatal message; the rest carries the OS or driver detail.
    std::string fatal_start;
    // How many restore commands the synth must have received.
    unsigned restores_sent;
    std::vector<bool> midi_open_at_serial_close;
};

std::ostream& operator<<(std::ostream& out, const FatalRow& row) { return out << row.name; }

// The SysEx message of a command, as the synth receives it.
Bytes sysex(std::uint8_t command) { return {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, command, 0xF7}; }

class UpdateFatal : public Update, public ::testing::WithParamInterface<FatalRow> {
protected:
    // These faults act on the fake MIDI backend and the serial wrapper instead of on the synth.
    UpdateFatal() : Update(synth_with(GetParam().config)) {
        if (GetParam().usb_already_updated)
            tessaly::reported_usb_hash = tessaly::UPDATER_VERSION_HASH;
        if (GetParam().faults)
            GetParam().faults(synth_.midi(), serial_);
    }
};

TEST_P(UpdateFatal, IsLoggedByTheHookThenShownLikeEveryOtherFailure) {
    const FatalRow& row = GetParam();
    std::optional<std::string> fatal = run_update();
    ASSERT_TRUE(fatal.has_value());
    EXPECT_THAT(*fatal, StartsWith(row.fatal_start));
    EXPECT_EQ(window().get_state(), UpdateState::Failed);
    EXPECT_EQ(window().get_error_message(), tessaly::CONNECTION_ERROR_TEXT);
    EXPECT_EQ(synth_->restore_usb_midi_count(), row.restores_sent);
    // The worker adds no line of its own: the hook's record is the failure's only one.
    EXPECT_THAT(app_lines(), Not(Contains(StartsWith("ERROR"))));
    // The last log line is the hook's record carrying the full fatal message.
    EXPECT_THAT(log_->lines().back(),
                StartsWith("ERROR [support::fatal] thread '<unnamed>' panicked at '" + *fatal));
    EXPECT_EQ(serial_.midi_open_at_serial_close(), row.midi_open_at_serial_close);
    EXPECT_EQ(synth_.midi().open_inputs(), 0u);
    EXPECT_EQ(synth_.midi().open_outputs(), 0u);
}

// Driver error returned for a refused send.
const kestrin_core::MidiError PORT_GONE{kestrin_core::MidiError::Kind::DriverError, "port gone"};

// Restores counted: none while the worker fails before the third purge, one from the third purge
// on.
const FatalRow FATALS[] = {
    {"BootDriveRefusesTheFile",
     {.drive_refuses_writes = true},
     false,
     nullptr,
     "Couldn't open ",
     0,
     {}},
    {"SerialPortsCannotBeListed",
     {},
     true,
     [](auto&, CloseOrderBackend& serial) { serial.fail_listings(); },
     "Failed to list serial ports: ",
     0,
     {}},
    // The first purge empties the new port; the device is gone before the drain's own.
    {"DeviceVanishesWhileTheNewPortIsDrained",
     {},
     true,
     [](auto&, CloseOrderBackend& serial) { serial.vanish_at_purge(2); },
     "Failed to purge serial port: ",
     0,
     {true}},
    {"DeviceVanishesWhileDrainedForTheBootLoader",
     {},
     true,
     [](auto&, CloseOrderBackend& serial) { serial.vanish_at_purge(3); },
     "Failed to purge serial port: ",
     1,
     {true}},
    {"StartBootloaderCannotBeSent",
     {},
     true,
     [](testing_support::FakeMidiBackend& midi, auto&) {
         // Only sends of exactly this message fail; every other send goes through.
         midi.fail_sends_of(sysex(0x01), PORT_GONE);
     },
     "Failed to send StartBootloader: ",
     1,
     {true}},
    {"StartVoiceCannotBeSent",
     {},
     true,
     [](testing_support::FakeMidiBackend& midi, auto&) {
         midi.fail_sends_of(sysex(0x02), PORT_GONE);
     },
     "Failed to send StartVoice: ",
     1,
     {true}},
    // The last command of a successful run: the failed send is the only one (the fake's
    // synth still hears it), it is not tried again.
    {"FinalRestoreCannotBeSent",
     {},
     true,
     [](testing_support::FakeMidiBackend& midi, auto&) {
         midi.fail_sends_of(sysex(0x03), PORT_GONE);
     },
     "Failed to restore USB MIDI: ",
     1,
     {true}},
};

// Each instantiated test is named after its row.
INSTANTIATE_TEST_SUITE_P(InsideTheEngine, UpdateFatal, ::testing::ValuesIn(FATALS),
                         [](const auto& info) { return info.param.name; });

class UpdateWithoutMidi : public Update {
protected:
    // MIDI stays hidden for more listings than the worker ever makes.
    UpdateWithoutMidi() : Update(synth_with({.midi_listings_hidden = 1000})) {}
};

// Twenty debug lines and one ERROR line make twenty-one failed opens, with twenty one-second
// pauses between them, and no serial open is ever tried.
TEST_F(UpdateWithoutMidi, MakesTwentyOneAttemptsTwentySecondsApartAndNoSerialRetry) {
    tessaly::reported_usb_hash = tessaly::UPDATER_VERSION_HASH;
    // The fatal message is not checked; this test counts only attempts and pauses.
    run_update();
    auto app = app_lines();
    EXPECT_EQ(std::count(app.begin(), app.end(),
                         "DEBUG [tessaly] Error opening MIDI connection: DeviceNotFoundError"),
              20);
    EXPECT_EQ(std::count(app.begin(), app.end(), "ERROR [tessaly] DeviceNotFoundError"), 1);
    EXPECT_THAT(app, Not(Contains(StartsWith("DEBUG [tessaly] Error opening serial"))));
    auto sleeps = clock_->sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::seconds(1)), 20);
}

// The MIDI system takes connections and never answers them: whichever stage asks first gives up
// after the answer limit, every later attempt fails at once, and the update ends on the failed
// panel, from where Exit is offered.
TEST_F(Update, AMidiSystemThatNeverAnswersEndsOnTheFailedPanel) {
    struct Case {
        std::uint64_t reported_hash;
        std::string fatal;
    };
    // With hash 0 the USB stage is the first to ask MIDI; with the carried hash the MIDI
    // connection stage asks first.
    const Case cases[] = {
        {0, "Failed to update USB: ConnectionError"},
        {tessaly::UPDATER_VERSION_HASH, "Failed to open MIDI connection: DeviceNotFoundError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fatal);
        // The fixture's synth, clock and MIDI carry over between cases, so each case clears the
        // log and resets the state first.
        log_->clear();
        window().set_state(UpdateState::Updating);
        tessaly::reported_usb_hash = c.reported_hash;
        // Client creation now blocks until it is released, so the worker waits for the MIDI
        // system's answer.
        synth_.midi().hold_client_creation();
        // Once one creation is held, the fake clock jumps by the answer limit so the worker's wait
        // ends without real delay; if none is held within 10 s, the clock is left alone.
        std::thread time_passes([this] {
            if (synth_.midi().wait_for_held_creations(1, std::chrono::seconds(10)))
                clock_->advance(kestrin_core::MIDI_SYSTEM_ANSWER_LIMIT);
        });
        auto fatal = run_update();
        time_passes.join();

        expect_failed(fatal, c.fatal, /*restore_sent=*/false);
        // Releasing the held clients lets the blocked creations finish, so the next case starts
        // without them.
        synth_.midi().release_held_clients();
        ASSERT_TRUE(synth_.midi().wait_for_clients_released(std::chrono::seconds(10)));
    }
}

} // namespace
