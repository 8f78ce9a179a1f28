// The whole update, all four stages, against the simulated synthesizer behind a real
// pseudo-terminal, opened by the real serial back end, on the real clock, with a device that
// answers at once. One table, its ratios last:
// - the update's wall time against the floor that the link itself sets: every acknowledged
//   exchange costs at least one round trip of the same pseudo-terminal, measured just before
//   and just after the update; the drains that wait out one port timeout of silence are shown
//   apart, and so are the worker's own retry waits (it waits a second before it tries a
//   connection again; the simulated board shows its MIDI ports only once asked after its
//   restart, so the first MIDI attempt of stage 2 always finds none). Where the rest goes is
//   split at the port: time inside port writes, time waiting for
//   answers (the pseudo-terminal, the simulator's pump and its boot loader or peer), and the
//   engine's own time between port calls (framing, checksums, progress reports);
// - the voice firmware's programming phase (first block to last acknowledgement) against
//   stm32flash writing the same image through the same link right after the update;
// - the CPU time the UI thread spends running its event loop, which drains the worker's
//   progress jobs, against the update's wall time and per job.
// A few updates run one after the other, each on a fresh pseudo-terminal, window and
// synthesizer: on a shared machine a round trip varies several times over from one moment to
// the next, and the spread shows how far to trust a single figure.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrin_core/firmware_update.h"
#include "kestrin_core/midi_connection.h"
#include "kestrin_core/serial_connection.h"
#include "stm32flash_run.h"
#include "support/clock.h"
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
// writes, time what happens inside the port (writes, the reads that wait for an answer, the
// drains of `clear`, the only caller of read_byte) and find the voice firmware's programming
// phase: from the first write command after the second erase to the last answer. Used by the
// worker alone until it is joined.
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
    Clock::duration write_time{};
    Clock::duration answer_time{};
    std::optional<Clock::time_point> first_listing;
    int erases = 0;
    std::optional<Clock::time_point> voice_programming_start;
    Clock::time_point voice_programming_end{};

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
            const auto start = Clock::now();
            auto read = ForwardingSerialPort::read(buffer);
            const auto end = Clock::now();
            meter_.answer_time += end - start;
            if (meter_.voice_programming_start)
                meter_.voice_programming_end = end;
            return read;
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
            const bool command = bytes.size() == 2 && (bytes[0] ^ bytes[1]) == 0xFF;
            if (command && bytes[0] == kestrin_core::EXTENDED_ERASE)
                ++meter_.erases;
            const auto start = Clock::now();
            if (command && bytes[0] == kestrin_core::WRITE_MEMORY && meter_.erases == 2 &&
                !meter_.voice_programming_start)
                meter_.voice_programming_start = start;
            auto written = ForwardingSerialPort::write(bytes);
            meter_.write_time += Clock::now() - start;
            return written;
        }

    private:
        MeteredBackend& meter_;
        bool wrote_ = false;
    };
};

// The steady clock, adding up how long one thread (the update worker) sleeps through it: the
// retry waits of the worker and the engine.
class SleepMeter final : public support::Clock {
public:
    support::Instant now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(support::Duration duration) override {
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(duration);
        if (std::this_thread::get_id() == sleeper.load())
            slept += std::chrono::steady_clock::now() - start;
    }

    std::atomic<std::thread::id> sleeper;
    std::chrono::steady_clock::duration slept{};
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
    Seconds retry_waits{};
    Seconds write_time{};
    Seconds answer_time{};
    Seconds voice_programming{};
    std::optional<Seconds> stm32flash;
    Seconds stage_one{};
    Seconds wall{};
    Seconds ui_cpu{};

    // The median round trips of before and after, averaged.
    Seconds round_trip() const { return (before.median + after.median) / 2.0; }
    Seconds floor() const { return round_trip() * static_cast<double>(exchanges); }
    // What the engine does between port calls, apart from the waits it chose.
    Seconds engine() const { return wall - drain_time - retry_waits - write_time - answer_time; }
};

// stm32flash writing `image` (no verify) through the synthesizer's pseudo-terminal, with its
// boot loader freshly started; nothing else has the port open.
std::optional<Seconds> stm32flash_write(testing_support::SimulatedOrvane& synth,
                                        const std::string& port_name,
                                        std::span<const std::uint8_t> image) {
    auto midi = kestrin_core::open_midi_connection([](std::uint64_t, auto) {});
    if (!midi ||
        !kestrin_core::send_sysex_command(*midi, kestrin_core::SysexCommand::StartBootloader))
        return std::nullopt;
    const auto folder =
        std::filesystem::temp_directory_path() / fmt::format("orvane-bench-update-{}", ::getpid());
    std::filesystem::create_directories(folder);
    const auto file = folder / "voice.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<long>(image.size()));
    const auto took = bench::time_stm32flash_write(file, port_name);
    std::filesystem::remove_all(folder);
    if (!took || synth.voice_flash_image(image.size()) != Bytes(image.begin(), image.end()))
        return std::nullopt;
    return *took;
}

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
    SleepMeter sleeps;
    support::set_clock(&sleeps);
    std::thread worker([&, handle = window.as_weak()]() mutable {
        sleeps.sleeper = std::this_thread::get_id();
        update_start = Clock::now();
        // A failure ends in the failed state; with no logger the hook's record goes nowhere.
        tessaly::run_update(std::move(handle));
        update_end = Clock::now();
        (void)trellis::post([&window] { (void)window.native_window().hide(); });
    });
    const Seconds cpu_start = thread_cpu_time();
    auto ran = window.run();
    run.ui_cpu = thread_cpu_time() - cpu_start;
    worker.join();
    support::set_clock(nullptr);
    run.retry_waits = sleeps.slept;
    run.after = measure_round_trip(synth, real, link.port_name());
    run.stm32flash = stm32flash_write(synth, link.port_name(), tessaly::VOICE_FIRMWARE_IMAGE);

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
    run.write_time = meter.write_time;
    run.answer_time = meter.answer_time;
    if (meter.voice_programming_start)
        run.voice_programming = meter.voice_programming_end - *meter.voice_programming_start;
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
    row("worker's retry waits (s)", "{:.3f}", [](const Run& r) { return r.retry_waits.count(); });
    row("update wall time (s)", "{:.3f}", [](const Run& r) { return r.wall.count(); });
    row("  in port writes (s)", "{:.3f}", [](const Run& r) { return r.write_time.count(); });
    row("  waiting for answers (s)", "{:.3f}", [](const Run& r) { return r.answer_time.count(); });
    row("  engine between port calls (s)", "{:.3f}",
        [](const Run& r) { return r.engine().count(); });
    row("waiting per exchange (us)", "{:.1f}",
        [&](const Run& r) { return us(r.answer_time) / static_cast<double>(r.exchanges); });
    row("voice programming phase (s)", "{:.3f}",
        [](const Run& r) { return r.voice_programming.count(); });
    row("stm32flash, same image and link (s)", "{:.3f}",
        [](const Run& r) { return r.stm32flash ? r.stm32flash->count() : -1.0; });
    row(fmt::format("UI thread CPU, {} progress jobs (s)", jobs), "{:.3f}",
        [](const Run& r) { return r.ui_cpu.count(); });
    row("UI CPU per job (us)", "{:.1f}",
        [&](const Run& r) { return us(r.ui_cpu) / static_cast<double>(jobs); });
    row("RATIO wall / (floor + drains)", "{:.2f}",
        [](const Run& r) { return r.wall / (r.floor() + r.drain_time); });
    row("RATIO (wall - drains) / floor", "{:.2f}",
        [](const Run& r) { return (r.wall - r.drain_time) / r.floor(); });
    row("RATIO (wall - drains - retry waits) / floor", "{:.2f}",
        [](const Run& r) { return (r.wall - r.drain_time - r.retry_waits) / r.floor(); });
    row("RATIO waiting for answers / floor", "{:.2f}",
        [](const Run& r) { return r.answer_time / r.floor(); });
    row("RATIO voice programming / stm32flash", "{:.2f}",
        [](const Run& r) { return r.stm32flash ? r.voice_programming / *r.stm32flash : -1.0; });
    row("RATIO UI CPU / update wall time (%)", "{:.2f}",
        [](const Run& r) { return 100.0 * (r.ui_cpu / r.wall); });
    return 0;
}
