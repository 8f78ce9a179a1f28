// The board updates against the simulated synthesizer over a real pseudo-terminal, through the
// engine's real serial back end, with no latency added on the device's side: what one block
// (three acknowledged exchanges) or one UI chunk (one) costs, next to the floor that the link
// sets (exchanges times the measured round trip of one byte on the same pty), with the port
// write calls that one update makes. The voice update is also put next to stm32flash writing
// the same image through the same link. The ratios are the counters named vs_..., which Google
// Benchmark prints last (it orders counters by name).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "kestrin_core/firmware_update.h"
#include "kestrin_core/midi_connection.h"
#include "kestrin_core/serial_connection.h"
#include "stm32flash_run.h"
#include "tessaly_firmware/firmware_bundle.h"
#include "testing/fake_midi.h"
#include "testing/forwarding_serial.h"
#include "testing/pty.h"
#include "testing/pty_serial_backend.h"
#include "testing/scoped_serial_backend.h"
#include "testing/simulated_orvane.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using kestrin_core::SERIAL_TIMEOUT;

constexpr int ROUND_TRIPS = 2000;

// Answers every byte at once with the same byte.
class EchoPeer final : public testing_support::SerialPeer {
public:
    void receive(std::span<const std::uint8_t> bytes) override { answer(bytes, std::nullopt); }
};

// Serves the device on the pty as fast as the pty allows: it wakes on the first byte the host
// writes, takes what else has arrived, and writes the answers back at once.
class ImmediatePump {
public:
    ImmediatePump(testing_support::SimulatedSerialDevice& device, testing_support::PtyPair& pty)
        : device_(device), pty_(pty), thread_([this] { run(); }) {}
    ~ImmediatePump() {
        stopping_ = true;
        thread_.join();
    }

private:
    void run() {
        while (!stopping_) {
            // Idle, it looks every millisecond for answers that a peer starts on its own.
            std::vector<std::uint8_t> in = pty_.peer_read(1, std::chrono::milliseconds(1));
            if (!in.empty()) {
                std::vector<std::uint8_t> rest = pty_.peer_read(4096, std::chrono::milliseconds(0));
                in.insert(in.end(), rest.begin(), rest.end());
                (void)device_.write(in);
            }
            std::vector<std::uint8_t> out = device_.take_due(support::clock().now());
            if (!out.empty())
                pty_.peer_write(out);
        }
    }

    testing_support::SimulatedSerialDevice& device_;
    testing_support::PtyPair& pty_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Counts nothing: the benchmark wants the times alone.
class NullReporter final : public kestrin_core::ProgressReporter {
public:
    void set_status(std::string) override {}
    void set_progress(float) override { last = Clock::now(); }
    void set_indeterminate(bool on) override {
        if (!on)
            programming_from = Clock::now();
    }
    Clock::time_point programming_from{}, last{};
};

// Counts the write calls on the ports it opens.
class WriteCounter final : public testing_support::ForwardingSerialBackend {
public:
    using ForwardingSerialBackend::ForwardingSerialBackend;

    long writes = 0;

protected:
    std::unique_ptr<kestrin_core::SerialPort>
    wrap(std::unique_ptr<kestrin_core::SerialPort> port) override {
        return std::make_unique<Port>(std::move(port), writes);
    }

private:
    class Port final : public testing_support::ForwardingSerialPort {
    public:
        Port(std::unique_ptr<kestrin_core::SerialPort> inner, long& writes)
            : ForwardingSerialPort(std::move(inner)), writes_(writes) {}
        kestrin_core::SerialResult<std::size_t>
        write(std::span<const std::uint8_t> bytes) override {
            ++writes_;
            return ForwardingSerialPort::write(bytes);
        }

    private:
        long& writes_;
    };
};

// The synthesizer on the fake MIDI system, its serial port on a shimmed pty opened by the
// engine's real back end.
struct Bench {
    explicit Bench(std::vector<std::uint8_t> voice_update_image)
        : synth({.voice_update_image = std::move(voice_update_image)}),
          backend(synth, pty.port_name(), kestrin_core::serial_backend()), counter(backend),
          installed(counter) {
        synth.attach(*midi);
    }
    ~Bench() { synth.detach(); }

    bool connect() {
        auto opened_midi = kestrin_core::open_midi_connection([](std::uint64_t, auto) {});
        if (!opened_midi)
            return false;
        midi_connection.emplace(std::move(*opened_midi));
        auto opened = kestrin_core::open_serial_connection();
        if (!opened)
            return false;
        serial.emplace(std::move(*opened));
        return true;
    }

    // The mean time for one byte to go to the device and come back, on this link.
    Seconds round_trip() {
        EchoPeer echo;
        synth.serial().set_peer(&echo);
        std::uint8_t byte = 0x5A;
        const auto start = Clock::now();
        for (int i = 0; i < ROUND_TRIPS; ++i) {
            if (!kestrin_core::write_with_timeout(*serial, {&byte, 1}, SERIAL_TIMEOUT) ||
                !kestrin_core::read_with_timeout(*serial, {&byte, 1}, SERIAL_TIMEOUT))
                return Seconds(0);
        }
        const Seconds took = Clock::now() - start;
        synth.serial().set_peer(nullptr);
        return took / ROUND_TRIPS;
    }

    testing_support::ScopedFakeMidi midi;
    testing_support::SimulatedOrvane synth;
    testing_support::PtyPair pty;
    ImmediatePump pump{synth.serial(), pty};
    testing_support::PtySerialBackend backend;
    WriteCounter counter;
    testing_support::ScopedSerialBackend installed;
    std::optional<kestrin_core::MidiConnection> midi_connection;
    std::optional<kestrin_core::SerialConnection> serial;
};

// stm32flash writing `image` (no verify) through the same pty, pump and simulated boot loader.
std::optional<Seconds> stm32flash_write(Bench& bench, std::span<const std::uint8_t> image) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("orvane-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "voice.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<long>(image.size()));

    // A freshly reset boot loader for the tool, the engine's port closed so it is the only user.
    bench.serial.reset();
    if (!kestrin_core::send_sysex_command(*bench.midi_connection,
                                          kestrin_core::SysexCommand::StartBootloader))
        return std::nullopt;
    const auto took = bench::time_stm32flash_write(file, bench.pty.port_name());
    std::filesystem::remove_all(folder);
    if (!took || bench.synth.voice_flash().image(image.size()) !=
                     std::vector<std::uint8_t>(image.begin(), image.end()))
        return std::nullopt;
    return *took;
}

void update_voice_over_pty(benchmark::State& state) {
    const auto image = tessaly::VOICE_FIRMWARE_IMAGE;
    Bench bench({});
    if (!bench.connect()) {
        state.SkipWithError("the simulated synthesizer was not found");
        return;
    }
    const Seconds round_trip = bench.round_trip();
    const double blocks = static_cast<double>((image.size() + 255) / 256);
    Seconds programming{0};
    Seconds whole{0};
    const long writes_before = bench.counter.writes;
    for (auto _ : state) {
        NullReporter progress;
        const auto start = Clock::now();
        auto result = kestrin_core::update_voice(image, *bench.midi_connection, *bench.serial,
                                                 progress, SERIAL_TIMEOUT);
        whole += Clock::now() - start;
        if (!result) {
            state.SkipWithError(kestrin_core::format_link_error(result.error()).c_str());
            return;
        }
        programming += progress.last - progress.programming_from;
    }
    const double runs = static_cast<double>(state.iterations());
    const double per_block = programming.count() / runs / blocks;
    state.counters["round_trip_us"] = round_trip.count() * 1e6;
    state.counters["block_us"] = per_block * 1e6;
    state.counters["block_floor_us"] = 3 * round_trip.count() * 1e6;
    state.counters["vs_floor"] = per_block / (3 * round_trip.count());
    state.counters["call_s"] = whole.count() / runs;
    state.counters["writes"] = static_cast<double>(bench.counter.writes - writes_before) / runs;

    if (auto tool = stm32flash_write(bench, image)) {
        state.counters["stm32flash_s"] = tool->count();
        // The whole call includes the one-second drain of the port before the sync; the tool
        // has no such wait, so the programming phase is the fairer comparison.
        state.counters["vs_stm32flash"] = whole.count() / runs / tool->count();
        state.counters["vs_stm32flash_programming"] = programming.count() / runs / tool->count();
    } else {
        state.counters["stm32flash_s"] = -1;
    }
}
BENCHMARK(update_voice_over_pty)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void update_ui_over_pty(benchmark::State& state) {
    const auto image = tessaly::UI_FIRMWARE_IMAGE;
    const auto voice_update = tessaly::VOICE_UPDATE_FIRMWARE_IMAGE;
    Bench bench(std::vector<std::uint8_t>(voice_update.begin(), voice_update.end()));
    if (!bench.connect()) {
        state.SkipWithError("the simulated synthesizer was not found");
        return;
    }
    const Seconds round_trip = bench.round_trip();
    const double chunks = static_cast<double>((image.size() + 255) / 256);
    Seconds programming{0};
    long ui_writes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        NullReporter ignored;
        // The UI board's peer runs once the voice-update firmware has been written and started.
        if (!kestrin_core::update_voice(voice_update, *bench.midi_connection, *bench.serial,
                                        ignored, SERIAL_TIMEOUT)) {
            state.SkipWithError("the voice-update firmware was not written");
            return;
        }
        state.ResumeTiming();
        NullReporter progress;
        const long writes_before = bench.counter.writes;
        auto result = kestrin_core::update_ui(image, *bench.serial, progress, SERIAL_TIMEOUT);
        ui_writes += bench.counter.writes - writes_before;
        if (!result) {
            state.SkipWithError(kestrin_core::format_link_error(result.error()).c_str());
            return;
        }
        programming += progress.last - progress.programming_from;
    }
    const double per_chunk = programming.count() / static_cast<double>(state.iterations()) / chunks;
    state.counters["round_trip_us"] = round_trip.count() * 1e6;
    state.counters["chunk_us"] = per_chunk * 1e6;
    state.counters["chunk_floor_us"] = round_trip.count() * 1e6;
    state.counters["writes"] =
        static_cast<double>(ui_writes) / static_cast<double>(state.iterations());
    state.counters["vs_floor"] = per_chunk / round_trip.count();
}
BENCHMARK(update_ui_over_pty)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
