// The whole update, all four stages, against the simulated synthesizer behind a real
// pseudo-terminal, opened by the real serial back end, on the real clock, with a device that
// answers at once. Prints two ratios:
// - the update's wall time against the floor that the link itself sets: every acknowledged
//   exchange costs at least one round trip of the same pseudo-terminal, measured here first;
//   the drains that wait out one port timeout of silence are shown apart;
// - the CPU time the UI thread spends running its event loop, which drains the worker's
//   progress jobs, against the update's wall time and per job.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrin_core/firmware_update.h"
#include "kestrin_core/serial_connection.h"
#include "support/fatal.h"
#include "tessaly_firmware/firmware_bundle.h"
#include "testing/fake_drive_system.h"
#include "testing/fake_midi.h"
#include "testing/pty_serial_backend.h"
#include "testing/simulated_drive_system.h"
#include "testing/simulated_orvane.h"
#include "trellis/headless.h"
#include "update_worker.h"
#include "version_check.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Bytes = std::vector<std::uint8_t>;

constexpr int ROUND_TRIP_WARM_UP = 200;
constexpr int ROUND_TRIP_SAMPLES = 2000;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_update: %s\n", why.c_str());
    std::exit(1);
}

Seconds thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return Seconds(static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9);
}

// Answers each byte with ACK at once: the round trip of the link and nothing else.
class AckPeer final : public testing_support::SerialPeer {
public:
    void receive(std::span<const std::uint8_t> bytes) override {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            output_.send(kestrin_core::ACK);
    }
};

// Serial ports that count the acknowledged exchanges (the first read after writes) and the
// writes, and time the drains of `clear`, the only caller of read_byte. Used by the worker
// alone until it is joined.
class MeteredBackend final : public kestrin_core::SerialBackend {
public:
    explicit MeteredBackend(kestrin_core::SerialBackend& inner) : inner_(inner) {}

    kestrin_core::SerialResult<std::vector<kestrin_core::SerialPortInfo>> list_ports() override {
        if (!first_listing)
            first_listing = Clock::now();
        return inner_.list_ports();
    }
    kestrin_core::SerialResult<std::unique_ptr<kestrin_core::SerialPort>>
    open(std::string_view name, const kestrin_core::SerialSettings& settings) override {
        auto port = inner_.open(name, settings);
        if (!port)
            return port;
        return std::make_unique<Port>(std::move(*port), *this);
    }

    long exchanges = 0;
    long writes = 0;
    int drains = 0;
    Clock::duration drain_time{};
    std::optional<Clock::time_point> first_listing;

private:
    class Port final : public kestrin_core::SerialPort {
    public:
        Port(std::unique_ptr<kestrin_core::SerialPort> inner, MeteredBackend& meter)
            : inner_(std::move(inner)), meter_(meter) {}
        kestrin_core::SerialResult<> purge() override { return inner_->purge(); }
        kestrin_core::SerialResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
            if (wrote_)
                ++meter_.exchanges;
            wrote_ = false;
            return inner_->read(buffer);
        }
        kestrin_core::SerialResult<std::uint8_t> read_byte() override {
            const auto start = Clock::now();
            auto byte = inner_->read_byte();
            meter_.drain_time += Clock::now() - start;
            meter_.drains += byte ? 0 : 1; // a drain ends with the read that times out
            return byte;
        }
        kestrin_core::SerialResult<std::size_t>
        write(std::span<const std::uint8_t> bytes) override {
            wrote_ = true;
            ++meter_.writes;
            return inner_->write(bytes);
        }

    private:
        std::unique_ptr<kestrin_core::SerialPort> inner_;
        MeteredBackend& meter_;
        bool wrote_ = false;
    };

    kestrin_core::SerialBackend& inner_;
};

struct RoundTrip {
    Seconds median;
    Seconds mean;
};

// One-byte exchanges as the update makes them (a write, then wait_for_ack) on the synthesizer's
// own pseudo-terminal and pump, with a peer that acknowledges at once.
RoundTrip measure_round_trip(testing_support::SimulatedOrvane& synth,
                             kestrin_core::SerialBackend& real, const std::string& port_name) {
    AckPeer ack;
    synth.serial().set_peer(&ack);
    std::vector<Seconds> samples;
    {
        auto port = real.open(port_name, kestrin_core::SERIAL_PORT_SETTINGS);
        if (!port)
            die("cannot open " + port_name + ": " + port.error().debug_text());
        kestrin_core::SerialConnection serial(std::move(*port));
        const std::uint8_t sync = kestrin_core::BOOTLOADER_SYNC;
        for (int i = 0; i < ROUND_TRIP_WARM_UP + ROUND_TRIP_SAMPLES; ++i) {
            const auto start = Clock::now();
            if (!kestrin_core::write_with_timeout(serial, std::span(&sync, 1),
                                                  kestrin_core::SERIAL_TIMEOUT) ||
                !kestrin_core::wait_for_ack(serial, kestrin_core::SERIAL_TIMEOUT))
                die("the round trip failed");
            if (i >= ROUND_TRIP_WARM_UP)
                samples.push_back(Clock::now() - start);
        }
    }
    // Silent again, as the synthesizer's port is until the update starts its boot loader (and
    // once the voice firmware runs).
    synth.serial().set_peer(nullptr);
    std::sort(samples.begin(), samples.end());
    Seconds total{};
    for (Seconds sample : samples)
        total += sample;
    return {samples[samples.size() / 2], total / static_cast<double>(samples.size())};
}

constexpr std::size_t blocks_of(std::size_t bytes) { return (bytes + 255) / 256; }

// The jobs a full update posts, as run_update and the procedures report: one per stage; the
// USB stage's start (status, progress, busy) and "Programming..."; "Connecting..." and busy;
// per board update its start, "Erasing...", "Programming...", not busy, and one progress report
// per block or chunk sent; the final state.
constexpr std::size_t jobs_posted(std::size_t voice_update, std::size_t ui, std::size_t voice) {
    return 4 + 4 + 2 + 3 * 6 + blocks_of(voice_update) + blocks_of(ui) + blocks_of(voice) + 1;
}

} // namespace

int main() {
    trellis::ScopedPlatform platform(std::make_unique<trellis::HeadlessPlatform>());
    auto created = tessaly::UpdaterWindow::create();
    if (!created)
        die(created.error().debug_text());
    const tessaly::UpdaterWindow window = std::move(*created);

    testing_support::ScopedFakeMidi midi;
    testing_support::SimulatedOrvane synth({
        .usb_hash_after_flash = tessaly::UPDATER_VERSION_HASH,
        .drive_delay = {},
        .voice_update_image = Bytes(tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.begin(),
                                    tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.end()),
    });
    synth.attach(*midi);
    testing_support::SimulatedDriveSystem drives(synth);
    testing_support::ScopedDriveSystem drive_guard(drives);
    testing_support::PtyPairLink link(synth.serial());
    kestrin_core::SerialBackend& real = kestrin_core::serial_backend();
    testing_support::PtySerialBackend pty_ports(synth, link.port_name(), real);
    MeteredBackend meter(pty_ports);
    kestrin_core::ScopedSerialBackend installed(meter);

    // Measured before and after, so that a machine busy with other work shows in the floor.
    const RoundTrip before = measure_round_trip(synth, real, link.port_name());

    // The worker as the Start handler runs it, all four stages; the UI thread's loop runs here.
    window.set_state(tessaly::UpdateState::Updating);
    tessaly::reported_usb_hash = 0;
    std::optional<std::string> failure;
    Clock::time_point update_start;
    Clock::time_point update_end;
    std::thread worker([&, handle = window.as_weak()]() mutable {
        update_start = Clock::now();
        try {
            tessaly::run_update(std::move(handle));
        } catch (const support::FatalError& error) {
            failure = error.message();
        }
        update_end = Clock::now();
        (void)trellis::post([&window] { (void)window.native_window().hide(); });
    });
    const Seconds cpu_start = thread_cpu_time();
    const auto loop_start = Clock::now();
    auto ran = window.run();
    const Seconds ui_cpu = thread_cpu_time() - cpu_start;
    const Seconds loop_wall = Clock::now() - loop_start;
    worker.join();
    const RoundTrip after = measure_round_trip(synth, real, link.port_name());

    if (!ran)
        die("the event loop failed: " + ran.error().debug_text());
    if (failure)
        die("the update failed: " + *failure);
    const auto& ui_image = tessaly::UI_FIRMWARE_IMAGE;
    const auto& voice_image = tessaly::VOICE_FIRMWARE_IMAGE;
    const auto sessions = synth.ui_peer_sessions();
    if (window.get_state() != tessaly::UpdateState::Done || sessions.size() != 1 ||
        !synth.serial().locked([&] { return sessions[0]->accepted(ui_image); }) ||
        synth.voice_flash_image(voice_image.size()) !=
            Bytes(voice_image.begin(), voice_image.end()))
        die("the update ended without the carried firmware on every board");

    const Seconds wall = update_end - update_start;
    const Seconds drains = meter.drain_time;
    const Seconds stage_one = *meter.first_listing - update_start;
    const Seconds round_trip = (before.median + after.median) / 2.0;
    const Seconds floor = round_trip * static_cast<double>(meter.exchanges);
    const std::size_t jobs = jobs_posted(tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.size(),
                                         ui_image.size(), voice_image.size());

    const double us = 1e6;
    auto row = [](std::string_view label, const std::string& value) {
        fmt::print("  {:<48}{}\n", label, value);
    };
    fmt::print("bench_update: all four stages over {} (real serial back end, real clock, device "
               "answering at once)\n\nSerial link\n",
               link.port_name());
    for (const auto& [when, measured] : {std::pair("before", before), std::pair("after", after)})
        row(fmt::format("round trip, 1 byte + ACK, {} the update", when),
            fmt::format("median {:.1f} us, mean {:.1f} us ({} samples)",
                        measured.median.count() * us, measured.mean.count() * us,
                        ROUND_TRIP_SAMPLES));
    row("acknowledged exchanges", fmt::format("{}", meter.exchanges));
    row("port writes",
        fmt::format("{} ({:.2f} per exchange)", meter.writes,
                    static_cast<double>(meter.writes) / static_cast<double>(meter.exchanges)));
    row(fmt::format("floor = exchanges x {:.1f} us (mean of medians)", round_trip.count() * us),
        fmt::format("{:.3f} s", floor.count()));
    row(fmt::format("port drains in clear ({} x 1 s port timeout)", meter.drains),
        fmt::format("{:.3f} s", drains.count()));
    row("stage 1 (UF2 copy), until serial ports listed",
        fmt::format("{:.3f} s", stage_one.count()));
    row("update wall time", fmt::format("{:.3f} s", wall.count()));
    row("RATIO wall / (floor + drains)", fmt::format("{:.2f}", wall / (floor + drains)));
    row("RATIO (wall - drains) / floor", fmt::format("{:.2f}", (wall - drains) / floor));

    fmt::print("\nUI thread (headless event loop on the main thread)\n");
    row("progress jobs posted by the worker", fmt::format("{}", jobs));
    row("thread CPU time while its loop ran",
        fmt::format("{:.3f} s (loop ran {:.3f} s)", ui_cpu.count(), loop_wall.count()));
    row("RATIO UI CPU / update wall time", fmt::format("{:.2f} %", 100.0 * (ui_cpu / wall)));
    row("UI CPU per job",
        fmt::format("{:.1f} us", ui_cpu.count() * us / static_cast<double>(jobs)));
    return 0;
}
