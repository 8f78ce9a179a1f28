// The whole synthesizer as the updater meets it: MIDI ports on the fake MIDI system, the USB
// serial port (whose firmware changes with the commands), and the USB board's UF2 boot drive.
//
//     testing_support::ScopedFakeClock clock;
//     testing_support::ScopedFakeMidi midi;
//     testing_support::SimulatedOrvane synth({.version_text = "1.3.1"});
//     synth.attach(*midi);
//     ... run the code under test, then look at synth.voice_flash(), synth.ui_peer(),
//         synth.usb_firmware(), synth.commands() ...
//
// What the synthesizer does with each command:
// - RequestVersion: answers with the configured VersionReply (or nothing, or several, or late).
// - EnterMassStorage: the USB board reboots into its boot ROM. The MIDI ports and the serial
//   port vanish; the UF2 drive appears `drive_delay` later. Once a complete "firmware.uf2" that
//   passes the block checks is on it, the board flashes it, the drive vanishes and the ports
//   come back, the version reply now carrying the new USB hash.
// - StartBootloader: the serial port speaks the STM32 boot loader (freshly reset, flash kept).
// - StartVoice: the voice processor runs its flash: the voice-update image makes the serial
//   port the UI board's update peer; anything else leaves it silent.
// - RestoreUsbMidi: counted, nothing else.
//
// Thread-safe: MIDI commands arrive on whatever thread sends them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_midi.h"
#include "testing/flash_model.h"
#include "testing/simulated_serial_device.h"
#include "testing/stm32_boot_loader.h"
#include "testing/synth_messages.h"
#include "testing/uf2_drive.h"
#include "testing/ui_update_peer.h"

namespace testing_support {

struct OrvaneConfig {
    // Name of the MIDI input and output port.
    std::string midi_port_name = "Orvane";
    // USB ids of the serial port.
    std::uint16_t usb_vendor_id = 0x2E8A;
    std::uint16_t usb_product_id = 0x1FE5;

    // The version reply: hashes and text, or `raw_version_reply` sent exactly as given (for
    // odd lengths and headers). `version_replies` copies are sent per request (0: no answer).
    std::uint64_t ui_hash = 0x1111;
    std::uint64_t usb_hash = 0x1111;
    std::uint64_t voice_hash = 0x1111;
    std::string version_text = "1.0.0";
    std::optional<std::vector<std::uint8_t>> raw_version_reply = std::nullopt;
    unsigned version_replies = 1;
    // How long after the request the replies come. Zero: during the send, before it returns.
    // Otherwise a thread of the synthesizer's delivers them once the process clock has passed
    // that point, watching it in real time without moving it. That suits the steady clock; on
    // a fake clock, which jumps while the code under test sleeps, deliver late replies from the
    // test itself (FakeMidiBackend::deliver) at the moment the test needs them.
    support::Duration version_reply_delay{};

    // The USB hash that the board reports after flashing a UF2 image; without it, a hash
    // computed from the flashed bytes.
    std::optional<std::uint64_t> usb_hash_after_flash = std::nullopt;

    // How long after EnterMassStorage the UF2 drive appears.
    support::Duration drive_delay = std::chrono::seconds(3);
    bool drive_never_appears = false;
    // The drive is there, but "firmware.uf2" cannot be created on it.
    bool drive_refuses_writes = false;
    // The drive takes all of "firmware.uf2" (and the board flashes it), but the flush after
    // the last byte fails, as when the board reboots before the system has finished.
    bool drive_fails_syncs = false;

    // The ports are missing from this many listings before they show (for retries).
    unsigned midi_listings_hidden = 0;
    unsigned serial_listings_hidden = 0;

    // The image whose firmware answers as the UI board's update peer once started.
    std::vector<std::uint8_t> voice_update_image = {};
    BootLoaderConfig boot_loader = {};
    UiPeerConfig ui_peer = {};
};

class SimulatedOrvane {
public:
    enum class UsbBoard { Running, BootDrive };

    explicit SimulatedOrvane(OrvaneConfig config = {});
    ~SimulatedOrvane();
    SimulatedOrvane(const SimulatedOrvane&) = delete;
    SimulatedOrvane& operator=(const SimulatedOrvane&) = delete;

    // Shows the ports on `midi` and answers what is sent there. `midi` must outlive the
    // synthesizer or be detached first; it takes over the fake's event hook.
    void attach(FakeMidiBackend& midi);
    void detach();

    const OrvaneConfig& config() const { return config_; }

    // --- what the platform fakes ask ---
    // Whether the serial port is listed now; counts one listing.
    bool serial_port_listed();
    SimulatedSerialDevice& serial() { return serial_; }
    // The UF2 drive, when it is there now (after EnterMassStorage and the delay, until the board
    // has taken a firmware). Looking also lets the board take a finished "firmware.uf2". The
    // pointer dies when the board takes its firmware, which a poll on another thread may do:
    // where threads share the synthesizer, use uf2_drive_root().
    const Uf2Drive* uf2_drive();
    // The drive's root path ("/tmp/orvane-uf2-XXXXXX/"), when the drive is there now.
    std::optional<std::string> uf2_drive_root();

    // Looks at the drive: takes a complete, valid "firmware.uf2" as the boot ROM would. The
    // fakes call it on every listing; tests may call it too.
    void poll();

    // --- what tests check ---
    // The first `length` bytes of the voice processor's flash, safe while a link still runs.
    std::vector<std::uint8_t> voice_flash_image(std::size_t length) const;
    // The flash, the sessions and the peers in them change on the thread that writes to the
    // serial port (a real-time link's own thread). Look at them once that has stopped, or from
    // the thread that drives the port.
    FlashModel& voice_flash() { return flash_; }
    // The boot loader and UI peer sessions, oldest first (one per StartBootloader/StartVoice).
    std::vector<const Stm32BootLoader*> boot_loader_sessions() const;
    std::vector<const UiUpdatePeer*> ui_peer_sessions() const;
    // Faults for every later session; each session counts the occurrences from 0 afresh.
    FaultPlan<BootStep>& boot_loader_faults() { return boot_faults_; }
    FaultPlan<UiStep>& ui_peer_faults() { return ui_faults_; }

    std::vector<SynthCommand> commands() const;
    unsigned restore_usb_midi_count() const;
    UsbBoard usb_board() const;
    // The UF2 image the board flashed last, and why the last "firmware.uf2" it saw was refused.
    std::optional<uf2::FlashImage> usb_firmware() const;
    std::string last_uf2_error() const;
    std::uint64_t usb_hash() const;

private:
    void on_midi_event(const FakeMidiEvent& event);
    void on_command(SynthCommand command);
    void show_midi_ports(bool shown);
    std::vector<std::uint8_t> version_reply() const;

    OrvaneConfig config_;
    mutable std::mutex mutex_;
    FakeMidiBackend* midi_ = nullptr;
    SimulatedSerialDevice serial_;
    FlashModel flash_;
    FaultPlan<BootStep> boot_faults_;
    FaultPlan<UiStep> ui_faults_;
    std::vector<std::unique_ptr<Stm32BootLoader>> boot_sessions_;
    std::vector<std::unique_ptr<UiUpdatePeer>> ui_sessions_;
    SilentPeer voice_;

    std::vector<SynthCommand> commands_;
    unsigned restores_ = 0;
    unsigned midi_hidden_ = 0;
    unsigned serial_hidden_ = 0;
    UsbBoard usb_board_ = UsbBoard::Running;
    std::optional<support::Instant> drive_due_;
    std::unique_ptr<Uf2Drive> drive_;
    std::optional<uf2::FlashImage> usb_firmware_;
    std::string last_uf2_error_;
    std::uint64_t usb_hash_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> reply_threads_;
};

} // namespace testing_support
