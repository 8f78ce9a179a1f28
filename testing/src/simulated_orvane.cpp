/*
 * Simulates the synthesizer as the code under test sees it through fake MIDI, serial and drive
 * backends. MIDI commands drive the USB board's state. Entering mass storage hides the MIDI ports
 * and the serial peer, and a UF2 drive appears after a configured delay. A valid UF2 written there
 * sets the board running again with a new hash. Serial traffic goes to the voice peer, a fresh
 * boot loader session or a UI update session, depending on the last command. mutex_ guards the
 * state, and delayed version replies come from threads joined in the destructor.
 */
#include "testing/simulated_orvane.h"

#include <algorithm>

namespace testing_support {
namespace {

// FNV-1a over the flashed bytes: any change to the firmware gives another hash.
std::uint64_t hash_of(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::uint8_t byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

} // namespace

// midi_hidden_ and serial_hidden_ count how many listings still hide the ports, so the device
// shows up only after that many scans. Serial traffic goes first to the voice peer.
SimulatedOrvane::SimulatedOrvane(OrvaneConfig config)
    : config_(std::move(config)), midi_hidden_(config_.midi_listings_hidden),
      serial_hidden_(config_.serial_listings_hidden), usb_hash_(config_.usb_hash) {
    serial_.set_peer(&voice_);
}

// stopping_ is set first, so that pending reply threads stop waiting and return without
// delivering. Only then is each thread joined and the MIDI hook removed.
SimulatedOrvane::~SimulatedOrvane() {
    stopping_ = true;
    for (std::thread& thread : reply_threads_)
        thread.join();
    detach();
}

void SimulatedOrvane::attach(FakeMidiBackend& midi) {
    {
        std::lock_guard lock(mutex_);
        midi_ = &midi;
    }
    midi.set_event_hook([this](const FakeMidiEvent& event) { on_midi_event(event); });
    std::lock_guard lock(mutex_);
    // Ports show only when no hidden listings remain and the USB board is running.
    show_midi_ports(midi_hidden_ == 0 && usb_board_ == UsbBoard::Running);
}

void SimulatedOrvane::detach() {
    FakeMidiBackend* midi;
    {
        std::lock_guard lock(mutex_);
        midi = std::exchange(midi_, nullptr);
    }
    if (midi)
        midi->set_event_hook({});
}

// Callers hold mutex_. Does nothing when no backend is attached; an empty list removes the port
// from both directions.
void SimulatedOrvane::show_midi_ports(bool shown) {
    if (!midi_)
        return;
    std::vector<FakeMidiPort> ports;
    if (shown)
        ports.push_back(FakeMidiPort{config_.midi_port_name});
    midi_->set_input_ports(ports);
    midi_->set_output_ports(ports);
}

void SimulatedOrvane::on_midi_event(const FakeMidiEvent& event) {
    // Each input listing first runs poll so that time-based changes happen, then counts down one
    // hidden listing. The listing that brings the count to zero reveals the ports, if the board is
    // running.
    if (event.kind == FakeMidiEvent::Kind::ListInputs) {
        poll();
        std::lock_guard lock(mutex_);
        if (midi_hidden_ > 0 && --midi_hidden_ == 0)
            show_midi_ports(usb_board_ == UsbBoard::Running);
        return;
    }
    if (event.kind != FakeMidiEvent::Kind::Send)
        return;
    // Bytes that do not parse as a command are ignored.
    if (std::optional<SynthCommand> command = parse_synth_command(event.bytes))
        on_command(*command);
}

// The command is recorded and the state changed under the lock; replies are collected there and
// delivered after it is released.
void SimulatedOrvane::on_command(SynthCommand command) {
    std::vector<std::vector<std::uint8_t>> replies;
    FakeMidiBackend* midi = nullptr;
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        switch (command) {
        case SynthCommand::RequestVersion:
            // version_replies may be zero, giving no reply, or more than one, giving several
            // copies of the same reply.
            for (unsigned i = 0; i < config_.version_replies; ++i)
                replies.push_back(version_reply());
            midi = midi_;
            break;
        case SynthCommand::EnterMassStorage:
            usb_board_ = UsbBoard::BootDrive;
            // poll compares against this instant; the drive appears on the first poll at or after
            // it.
            drive_due_ = support::clock().now() + config_.drive_delay;
            show_midi_ports(false);
            // The serial port lives on the USB board, so it goes with it.
            serial_.set_peer(nullptr);
            break;
        case SynthCommand::StartBootloader: {
            // Each StartBootloader gets a new session over the shared flash, with the currently
            // set faults copied in. Sessions are kept for inspection after the serial peer has
            // moved on.
            auto session = std::make_unique<Stm32BootLoader>(flash_, config_.boot_loader);
            session->faults() = boot_faults_;
            serial_.set_peer(session.get());
            boot_sessions_.push_back(std::move(session));
            break;
        }
        case SynthCommand::StartVoice: {
            const std::vector<std::uint8_t>& update = config_.voice_update_image;
            // The flash changes under the serial device's lock, as the boot loader writes it.
            bool runs_update =
                !update.empty() && FlashModel::contains(FlashModel::BASE, update.size()) &&
                serial_.locked([&] { return flash_.image(update.size()) == update; });
            // The UI update peer answers only when flash from BASE holds exactly the configured
            // image. In every other case the voice peer answers, including when no image is
            // configured.
            if (runs_update) {
                auto session = std::make_unique<UiUpdatePeer>(config_.ui_peer);
                session->faults() = ui_faults_;
                serial_.set_peer(session.get());
                ui_sessions_.push_back(std::move(session));
            } else {
                serial_.set_peer(&voice_);
            }
            break;
        }
        case SynthCommand::RestoreUsbMidi:
            ++restores_;
            break;
        }
    }
    // Only RequestVersion sets midi, so every other command ends here.
    if (!midi || replies.empty())
        return;
    if (config_.version_reply_delay == support::Duration{}) {
        // Delivered outside the lock: the code under test may do anything in its handler.
        for (std::vector<std::uint8_t>& reply : replies)
            midi->deliver(std::move(reply));
        return;
    }
    // With a delay, a thread waits until the due instant and then delivers. It is added to
    // reply_threads_ under the lock, so the destructor joins it.
    const support::Instant due = support::clock().now() + config_.version_reply_delay;
    std::lock_guard lock(mutex_);
    reply_threads_.emplace_back([this, midi, due, replies = std::move(replies)]() mutable {
        // Real-time polling of the process clock: this thread must not move a fake clock.
        constexpr auto poll_interval = std::chrono::milliseconds(1);
        while (!stopping_ && support::clock().now() < due)
            std::this_thread::sleep_for(poll_interval);
        if (stopping_)
            return;
        // A reply to a connection closed meanwhile is lost, as on the wire.
        for (std::vector<std::uint8_t>& reply : replies)
            midi->deliver(std::move(reply));
    });
}

std::vector<std::uint8_t> SimulatedOrvane::version_reply() const {
    // A configured raw reply overrides the built one. Otherwise usb_hash_ reflects any flashing
    // done so far.
    if (config_.raw_version_reply)
        return *config_.raw_version_reply;
    return make_version_reply(config_.ui_hash, usb_hash_, config_.voice_hash, config_.version_text);
}

// Each call made while the board runs and hidden listings remain uses one of them: with
// serial_hidden_ at 2, the first two calls return false and the third true. Calls made while the
// board is not running use none.
bool SimulatedOrvane::serial_port_listed() {
    poll();
    std::lock_guard lock(mutex_);
    if (usb_board_ != UsbBoard::Running)
        return false;
    if (serial_hidden_ > 0) {
        --serial_hidden_;
        return false;
    }
    return true;
}

// The pointer is used after the lock is released, and it is valid until poll resets the drive
// after a successful flash.
const Uf2Drive* SimulatedOrvane::uf2_drive() {
    poll();
    std::lock_guard lock(mutex_);
    return drive_.get();
}

std::optional<std::string> SimulatedOrvane::uf2_drive_root() {
    poll();
    std::lock_guard lock(mutex_);
    if (!drive_)
        return std::nullopt;
    return drive_->root();
}

// Moves the mass-storage sequence on; each query calls it, so the board progresses only when the
// code under test looks. It acts only in BootDrive: first making the drive appear when due, then
// checking what has been written to it.
void SimulatedOrvane::poll() {
    std::lock_guard lock(mutex_);
    if (usb_board_ != UsbBoard::BootDrive)
        return;
    if (!drive_) {
        if (config_.drive_never_appears || support::clock().now() < *drive_due_)
            return;
        drive_ = std::make_unique<Uf2Drive>();
        if (config_.drive_refuses_writes)
            drive_->refuse_writes();
        return;
    }
    std::optional<std::vector<std::uint8_t>> file = drive_->firmware_file();
    // With no file, or an empty one, the board keeps waiting.
    if (!file || file->empty())
        return;
    std::expected<uf2::FlashImage, std::string> image = uf2::check_uf2(*file);
    if (!image) {
        // The boot ROM passes over blocks it cannot use and keeps waiting; so does the board.
        last_uf2_error_ = image.error();
        return;
    }
    last_uf2_error_.clear();
    // Without a configured hash, the FNV-1a hash of the checked image bytes becomes the USB hash
    // that version replies report.
    usb_hash_ = config_.usb_hash_after_flash.value_or(hash_of(image->bytes));
    usb_firmware_ = std::move(*image);
    // The drive vanishes, serial goes back to the voice peer, and the MIDI ports return unless
    // hidden listings remain.
    drive_.reset();
    usb_board_ = UsbBoard::Running;
    serial_.set_peer(&voice_);
    show_midi_ports(midi_hidden_ == 0);
}

std::vector<std::uint8_t> SimulatedOrvane::voice_flash_image(std::size_t length) const {
    // Read under the serial device's lock, the same lock the boot loader writes under.
    return serial_.locked([&] { return flash_.image(length); });
}

// The pointers stay owned by this simulation.
std::vector<const Stm32BootLoader*> SimulatedOrvane::boot_loader_sessions() const {
    std::lock_guard lock(mutex_);
    std::vector<const Stm32BootLoader*> out;
    for (const auto& session : boot_sessions_)
        out.push_back(session.get());
    return out;
}

std::vector<const UiUpdatePeer*> SimulatedOrvane::ui_peer_sessions() const {
    std::lock_guard lock(mutex_);
    std::vector<const UiUpdatePeer*> out;
    for (const auto& session : ui_sessions_)
        out.push_back(session.get());
    return out;
}

std::vector<SynthCommand> SimulatedOrvane::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

unsigned SimulatedOrvane::restore_usb_midi_count() const {
    std::lock_guard lock(mutex_);
    return restores_;
}

SimulatedOrvane::UsbBoard SimulatedOrvane::usb_board() const {
    std::lock_guard lock(mutex_);
    return usb_board_;
}

std::optional<uf2::FlashImage> SimulatedOrvane::usb_firmware() const {
    std::lock_guard lock(mutex_);
    return usb_firmware_;
}

std::string SimulatedOrvane::last_uf2_error() const {
    std::lock_guard lock(mutex_);
    return last_uf2_error_;
}

std::uint64_t SimulatedOrvane::usb_hash() const {
    std::lock_guard lock(mutex_);
    return usb_hash_;
}

} // namespace testing_support
