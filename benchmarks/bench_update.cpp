// The whole update, all four stages, against the simulated synthesizer behind a real
// pseudo-terminal, opened by the real serial back end, on the real clock, with a device that
// answers at once. Prints two ratios:
// - the update's wall time against the floor that the link itself sets: every acknowledged
//   exchange costs at least one round trip of the same pseudo-terminal, measured just before
//   and just after the update; the drains that wait out one port timeout of silence are shown
//   apart;
// - the CPU time the UI thread spends running its event loop, which drains the worker's
//   progress jobs, against the update's wall time and per job.
// A few updates run one after the other, each on a fresh pseudo-terminal, window and
// synthesizer: on a shared machine a round trip varies several times over from one moment to
// the next, and the spread shows how far to trust a single figure.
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
#include "tessaly_firmware/firmware_bundle.h"
#include "testing/fake_drive_system.h"
#include "testing/fake_midi.h"
#include "testing/forwarding_serial.h"
#include "testing/pty_serial_backend.h"
#include "testing/scoped_platform.h"
#include "testing/scoped_serial_backend.h"
#include "testing/simulated_drive_system.h"
#include "testing/simulated_orvane.h"
#include "trellis/backends/headless.h"
#include "update_worker.h"
#include "version_check.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Bytes = std::vector<std::uint8_t>;

constexpr int ROUND_TRIP_WARM_UP = 200;
constexpr int ROUND_TRIP_SAMPLES = 2000;
constexpr int RUNS = 3;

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
class MeteredBackend final : public testing_support::ForwardingSerialBackend {
public:
    using ForwardingSerialBackend::ForwardingSerialBackend;

    kestrin_core::SerialResult<std::vector<kestrin_core::SerialPortInfo>> list_ports() override {
        if (!first_listing)
            first_listing = Clock::now();
        return ForwardingSerialBackend::list_ports();
    }

    long exchanges = 0;
    long writes = 0;
    int drains = 0;
    Clock::duration drain_time{};
    std::optional<Clock::time_point> first_listing;

protected:
    std::unique_ptr<kestrin_core::SerialPort>
    wrap(std::unique_ptr<kestrin_core::SerialPort> port) override {
        return std::make_unique<Port>(std::move(port), *this);
    }

private:
    class Port final : public testing_support::ForwardingSerialPort {
    public:
        Port(std::unique_ptr<kestrin_core::SerialPort> inner, MeteredBackend& meter)
            : ForwardingSerialPort(std::move(inner)), meter_(meter) {}
        kestrin_core::SerialResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
            if (wrote_)
                ++meter_.exchanges;
            wrote_ = false;
            return ForwardingSerialPort::read(buffer);
        }
        kestrin_core::SerialResult<std::uint8_t> read_byte() override {
            const auto start = Clock::now();
            auto byte = ForwardingSerialPort::read_byte();
            meter_.drain_time += Clock::now() - start;
            meter_.drains += byte ? 0 : 1; // a drain ends with the read that times out
            return byte;
        }
        kestrin_core::SerialResult<std::size_t>
        write(std::span<const std::uint8_t> bytes) override {
            wrote_ = true;
            ++meter_.writes;
            return ForwardingSerialPort::write(bytes);
        }

    private:
        MeteredBackend& meter_;
        bool wrote_ = false;
    };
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

// What one update measured.
struct Run {
    RoundTrip before;
    RoundTrip after;
    long exchanges = 0;
    long writes = 0;
    int drains = 0;
    Seconds drain_time{};
    Seconds stage_one{};
    Seconds wall{};
    Seconds ui_cpu{};
    Seconds loop_wall{};

    // The median round trips of before and after, averaged.
    Seconds round_trip() const { return (before.median + after.median) / 2.0; }
    Seconds floor() const { return round_trip() * static_cast<double>(exchanges); }
};

Run run_update_once() {
    testing_support::ScopedPlatform platform(std::make_unique<trellis::HeadlessPlatform>());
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
    testing_support::ScopedSerialBackend installed(meter);

    Run run;
    run.before = measure_round_trip(synth, real, link.port_name());

    // The worker as the Start handler runs it, all four stages; the UI thread's loop runs here.
    window.set_state(tessaly::UpdateState::Updating);
    tessaly::reported_usb_hash = 0;
    Clock::time_point update_start;
    Clock::time_point update_end;
    std::thread worker([&, handle = window.as_weak()]() mutable {
        update_start = Clock::now();
        // A failure ends in the failed state; with no logger the hook's record goes nowhere.
        tessaly::run_update(std::move(handle));
        update_end = Clock::now();
        (void)trellis::post([&window] { (void)window.native_window().hide(); });
    });
    const Seconds cpu_start = thread_cpu_time();
    const auto loop_start = Clock::now();
    auto ran = window.run();
    run.ui_cpu = thread_cpu_time() - cpu_start;
    run.loop_wall = Clock::now() - loop_start;
    worker.join();
    run.after = measure_round_trip(synth, real, link.port_name());

    if (!ran)
        die("the event loop failed: " + ran.error().debug_text());
    if (window.get_state() == tessaly::UpdateState::Failed)
        die("the update failed");
    const auto& ui_image = tessaly::UI_FIRMWARE_IMAGE;
    const auto& voice_image = tessaly::VOICE_FIRMWARE_IMAGE;
    const auto sessions = synth.ui_peer_sessions();
    if (window.get_state() != tessaly::UpdateState::Done || sessions.size() != 1 ||
        !synth.serial().locked([&] { return sessions[0]->accepted(ui_image); }) ||
        synth.voice_flash_image(voice_image.size()) !=
            Bytes(voice_image.begin(), voice_image.end()))
        die("the update ended without the carried firmware on every board");

    run.exchanges = meter.exchanges;
    run.writes = meter.writes;
    run.drains = meter.drains;
    run.drain_time = meter.drain_time;
    run.stage_one = *meter.first_listing - update_start;
    run.wall = update_end - update_start;
    return run;
}

} // namespace

int main() {
    std::vector<Run> runs;
    for (int i = 0; i < RUNS; ++i)
        runs.push_back(run_update_once());
    const std::size_t jobs =
        jobs_posted(tessaly::VOICE_UPDATE_FIRMWARE_IMAGE.size(), tessaly::UI_FIRMWARE_IMAGE.size(),
                    tessaly::VOICE_FIRMWARE_IMAGE.size());

    // One line per figure, one column per update.
    auto row = [&runs](std::string_view label, const char* format, auto figure) {
        fmt::print("  {:<46}", label);
        for (const Run& run : runs)
            fmt::print("{:>10}", fmt::format(fmt::runtime(format), figure(run)));
        fmt::print("\n");
    };
    auto us = [](Seconds time) { return time.count() * 1e6; };

    fmt::print("bench_update: all four stages, {} updates over real pseudo-terminals (real serial "
               "back end, real clock, device answering at once)\n\n",
               RUNS);
    fmt::print("  {:<46}", "");
    for (int i = 1; i <= RUNS; ++i)
        fmt::print("{:>10}", fmt::format("update {}", i));
    fmt::print("\n");
    row("round trip before, median (us)", "{:.1f}",
        [&](const Run& r) { return us(r.before.median); });
    row("round trip before, mean (us)", "{:.1f}", [&](const Run& r) { return us(r.before.mean); });
    row("round trip after, median (us)", "{:.1f}",
        [&](const Run& r) { return us(r.after.median); });
    row("round trip after, mean (us)", "{:.1f}", [&](const Run& r) { return us(r.after.mean); });
    row("acknowledged exchanges", "{}", [](const Run& r) { return r.exchanges; });
    row("port writes", "{}", [](const Run& r) { return r.writes; });
    row("floor = exchanges x mean of medians (s)", "{:.3f}",
        [](const Run& r) { return r.floor().count(); });
    row("drains in clear, 1 s port timeout each", "{}", [](const Run& r) { return r.drains; });
    row("drain time (s)", "{:.3f}", [](const Run& r) { return r.drain_time.count(); });
    row("stage 1, UF2 copy until serial listed (s)", "{:.3f}",
        [](const Run& r) { return r.stage_one.count(); });
    row("update wall time (s)", "{:.3f}", [](const Run& r) { return r.wall.count(); });
    row("RATIO wall / (floor + drains)", "{:.2f}",
        [](const Run& r) { return r.wall / (r.floor() + r.drain_time); });
    row("RATIO (wall - drains) / floor", "{:.2f}",
        [](const Run& r) { return (r.wall - r.drain_time) / r.floor(); });

    fmt::print("\n  UI thread: the headless event loop on the main thread, {} progress jobs "
               "posted per update\n",
               jobs);
    row("thread CPU time while the loop ran (s)", "{:.3f}",
        [](const Run& r) { return r.ui_cpu.count(); });
    row("loop wall time (s)", "{:.3f}", [](const Run& r) { return r.loop_wall.count(); });
    row("RATIO UI CPU / update wall time (%)", "{:.2f}",
        [](const Run& r) { return 100.0 * (r.ui_cpu / r.wall); });
    row("UI CPU per job (us)", "{:.1f}",
        [&](const Run& r) { return us(r.ui_cpu) / static_cast<double>(jobs); });
    return 0;
}
