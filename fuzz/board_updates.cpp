// update_voice and update_ui against the simulated boards, whose answers go wrong as the input
// scripts: NACKs, silence, garbage, late answers and a lost link at any step. Whatever the
// script, the host sends only what the protocol asks, in order; it succeeds whenever every
// answer came in time, fails with the error of the first one that did not, never times out
// before a deadline, and a success leaves exactly the image in the board.
//
// Input: the board, the deadline, the image length, then faults of four bytes each (step,
// occurrence, kind, delay or garbage length) followed by any garbage bytes.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kestrin_core/firmware_update.h"
#include "kestrin_core/midi_connection.h"
#include "kestrin_core/serial_connection.h"
#include "testing/fake_clock.h"
#include "testing/forwarding_serial.h"
#include "testing/recording_reporter.h"
#include "testing/scoped_simulated_orvane.h"

namespace {

using namespace std::chrono_literals;
using kestrin_core::LinkError;
using testing_support::BootStep;
using testing_support::Fault;
using testing_support::UiStep;
using Bytes = std::vector<std::uint8_t>;

// Remembers when the host's last write ended: a wait for an answer starts there.
class WatchedPort final : public testing_support::ForwardingSerialPort {
public:
    // The caller's Instant must outlive the port, because every write stores into it; the fuzzer
    // declares it before the connection that owns this port.
    WatchedPort(std::unique_ptr<kestrin_core::SerialPort> inner, support::Instant& last_write)
        : ForwardingSerialPort(std::move(inner)), last_write_(last_write) {}

    // The write is forwarded first and the time is taken afterwards, so the stamp marks when the
    // bytes left the host. The timeout check later measures from this stamp.
    kestrin_core::SerialResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        auto written = ForwardingSerialPort::write(bytes);
        last_write_ = support::clock().now();
        return written;
    }

private:
    // The fuzzer body reads this after the update returns to learn how long the host waited after
    // its last write.
    support::Instant& last_write_;
};

// This is the deadline for answers that follow an erase or a length, which replaces the deadline
// drawn from the input. It is built from the whole seconds of ERASE_TIMEOUT.
constexpr support::Duration ERASE_DEADLINE =
    std::chrono::seconds(kestrin_core::ERASE_TIMEOUT.seconds);

// One answer of the board in the order the update meets them.
struct Answer {
    // This is a BootStep or UiStep cast to int, so faults for either board share one key type.
    int step;
    // This counts earlier answers of the same step. The first command is 0, and each block's
    // command is b + 1.
    unsigned occurrence;
    support::Duration deadline;
};

// Sync, the first command and the erase come first, then a command, an address and a data answer
// for each block. For example, two blocks give 3 + 6 = 9 answers.
std::vector<Answer> voice_answers(std::size_t blocks, support::Duration deadline) {
    std::vector<Answer> out{{static_cast<int>(BootStep::Sync), 0, deadline},
                            {static_cast<int>(BootStep::Command), 0, deadline},
                            {static_cast<int>(BootStep::Erase), 0, ERASE_DEADLINE}};
    for (unsigned b = 0; b < blocks; ++b) {
        out.push_back({static_cast<int>(BootStep::Command), b + 1, deadline});
        out.push_back({static_cast<int>(BootStep::Address), b, deadline});
        out.push_back({static_cast<int>(BootStep::Data), b, deadline});
    }
    return out;
}

// Ready and the length come first, and the length waits with the erase deadline. Then there is one
// answer per chunk, and the chunk count is the same as the voice block count.
std::vector<Answer> ui_answers(std::size_t chunks, support::Duration deadline) {
    std::vector<Answer> out{{static_cast<int>(UiStep::Ready), 0, deadline},
                            {static_cast<int>(UiStep::Length), 0, ERASE_DEADLINE}};
    for (unsigned c = 0; c < chunks; ++c)
        out.push_back({static_cast<int>(UiStep::Chunk), c, deadline});
    return out;
}

// This folds the bytes into `start` with XOR, so an empty vector returns `start` unchanged.
std::uint8_t xor_of(const Bytes& bytes, std::uint8_t start = 0) {
    for (std::uint8_t b : bytes)
        start ^= b;
    return start;
}

// Every byte the host sends for `image`, as the boot loader's protocol has it.
Bytes voice_stream(const Bytes& image) {
    // Pages are 131'072 bytes, rounded up. Every length this fuzzer makes (257 to 2048) gives one
    // page.
    const std::size_t pages = (image.size() + 131'071) / 131'072;
    // The erase list holds the page count minus one, then each page number, all as big-endian
    // pairs.
    Bytes list{static_cast<std::uint8_t>((pages - 1) >> 8), static_cast<std::uint8_t>(pages - 1)};
    for (std::size_t p = 0; p < pages; ++p) {
        list.push_back(static_cast<std::uint8_t>(p >> 8));
        list.push_back(static_cast<std::uint8_t>(p));
    }
    Bytes out;
    auto add = [&out](std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes)
            out.push_back(b);
    };
    // The sync byte comes first, then a command byte and its complement (their XOR is 0xFF), the
    // same pairing the port meter in the benchmark looks for.
    add({0x7F, 0x44, 0xBB});
    for (std::uint8_t b : list)
        out.push_back(b);
    // The erase list ends with the XOR of all its bytes.
    out.push_back(xor_of(list));
    // Each block of up to 256 bytes is sent as a command pair, a big-endian address with its XOR,
    // then the length byte, the data, and a checksum seeded with that length byte.
    for (std::size_t at = 0; at < image.size(); at += 256) {
        const std::uint32_t address = 0x0800'0000 + static_cast<std::uint32_t>(at);
        const Bytes addr{
            static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
            static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
        const Bytes block(image.begin() + static_cast<long>(at),
                          image.begin() + static_cast<long>(std::min(at + 256, image.size())));
        add({0x31, 0xCE, addr[0], addr[1], addr[2], addr[3]});
        out.push_back(xor_of(addr));
        // This holds the block size minus one, so a full block fits as 255. The last block of a
        // 257-byte image gives 0.
        const auto n = static_cast<std::uint8_t>(block.size() - 1);
        out.push_back(n);
        out.insert(out.end(), block.begin(), block.end());
        out.push_back(xor_of(block, n));
    }
    return out;
}

// The UI board takes the length as four little-endian bytes, then the raw image with no per-chunk
// framing.
Bytes ui_stream(const Bytes& image) {
    const auto n = static_cast<std::uint32_t>(image.size());
    Bytes out{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

// What the first fault that matters does to the update: nothing certain (a late answer near
// its deadline may or may not be in time), or the error it must end with.
enum class Outcome { Success, Unsure, ConnectionError, IoError, Timeout };

// Only the fault at one answer is judged here. The caller takes the first non-success outcome in
// answer order.
Outcome outcome_of(const Fault& fault, const Answer& answer, bool voice) {
    switch (fault.kind) {
    case Fault::Kind::Nack:
        // The UI board's update peer knows no NACK: its refusal is just not the '1'.
        return voice ? Outcome::ConnectionError : Outcome::Timeout;
    case Fault::Kind::Silence:
    case Fault::Kind::Garbage:
        return Outcome::Timeout;
    case Fault::Kind::Disconnect:
        return Outcome::IoError;
    case Fault::Kind::Slow:
        // A delay strictly under the deadline is in time. A delay past the deadline plus one port
        // timeout must time out, and anything between may go either way.
        if (fault.delay < answer.deadline)
            return Outcome::Success;
        return fault.delay > answer.deadline + kestrin_core::SERIAL_PORT_TIMEOUT ? Outcome::Timeout
                                                                                 : Outcome::Unsure;
    }
    // This is reached only for a kind outside the enum's values.
    return Outcome::Unsure;
}

std::string text(const kestrin_core::LinkResult<>& result) {
    return result ? std::string("success") : kestrin_core::format_link_error(result.error());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    FuzzInput input(data, size);
    // The first input byte picks the board: an even byte picks the voice board, an odd byte the UI
    // board.
    const bool voice = input.byte() % 2 == 0;
    // The deadline's seconds run from 1 to 12, and its nanoseconds from 0 to 255 × 3'900'000 =
    // 994'500'000, which is always under a second.
    const kestrin_core::TimeLimit deadline{1 + input.byte() % 12u,
                                           static_cast<std::uint32_t>(input.byte()) * 3'900'000u};
    const support::Duration limit =
        std::chrono::seconds(deadline.seconds) + std::chrono::nanoseconds(deadline.nanoseconds);
    // The length runs from 257 to 2048, so there are always between 2 and 8 blocks, and the last
    // block is partial unless the length is a multiple of 256.
    const std::size_t length = 257 + input.u16() % (7 * 256);
    Bytes image(length);
    // The image is a fixed pattern, so no input bytes are spent on it. The `i >> 8` term makes
    // each block differ.
    for (std::size_t i = 0; i < length; ++i)
        image[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8) + 5);
    const std::size_t blocks = (length + 255) / 256;
    const std::vector<Answer> answers =
        voice ? voice_answers(blocks, limit) : ui_answers(blocks, limit);

    // Later faults at the same answer replace earlier ones, as in the boards' fault plans.
    std::map<std::pair<int, unsigned>, Fault> faults;
    // There are at most six faults, and each needs four bytes. Garbage bytes read after a fault
    // can leave fewer than four for the next one.
    for (int n = 0; n < 6 && input.left() >= 4; ++n) {
        // The fault lands on any answer, chosen by index modulo the answer count.
        const Answer& at = answers[input.byte() % answers.size()];
        const std::uint8_t kind = input.byte() % 5;
        const std::uint8_t parameter = input.byte();
        (void)input.byte();
        Fault fault = Fault::silence();
        switch (kind) {
        case 0:
            fault = Fault::nack();
            break;
        case 1:
            fault = Fault::silence();
            break;
        case 2: {
            // Bytes that answer nothing: no ACK, NACK or '1'.
            Bytes garbage = input.bytes(1 + parameter % 4);
            for (auto& b : garbage)
                if (b == kestrin_core::ACK || b == kestrin_core::NACK ||
                    b == kestrin_core::UI_READY)
                    b = 0;
            fault = Fault::garbage(std::move(garbage));
            break;
        }
        case 3:
            // The delay runs from 0 to 25.5 s in steps of 100 ms, on the fake clock.
            fault = Fault::slow(std::chrono::milliseconds(100) * parameter);
            break;
        default:
            fault = Fault::disconnect();
            break;
        }
        // A fault keyed by (step, occurrence) overwrites any earlier fault on the same answer.
        faults[{at.step, at.occurrence}] = fault;
    }

    // The fake clock is installed before the synth and port exist, so every wait and every write
    // stamp runs on simulated time.
    testing_support::ScopedFakeClock clock;
    // Outlives the synth, whose port may still point at it.
    testing_support::UiUpdatePeer ui_peer;
    testing_support::ScopedSimulatedOrvane synth;
    // Voice faults go to the synth's boot loader, and UI faults go to the peer that stands in for
    // the UI board.
    for (const auto& [where, fault] : faults) {
        if (voice)
            synth->boot_loader_faults().at(static_cast<BootStep>(where.first), where.second, fault);
        else
            ui_peer.faults().at(static_cast<UiStep>(where.first), where.second, fault);
    }

    auto midi = kestrin_core::open_midi_connection([](std::uint64_t, auto) {});
    FUZZ_CHECK(midi.has_value(), "no MIDI connection to the simulated synth");
    auto opened = synth.serial_backend().open(testing_support::SimulatedSerialBackend::PORT_NAME,
                                              kestrin_core::SERIAL_PORT_SETTINGS);
    FUZZ_CHECK(opened.has_value(), "no serial port on the simulated synth");
    // The stamp starts at now, so a failure before any write is measured from the start.
    support::Instant last_write = support::clock().now();
    kestrin_core::SerialConnection serial(
        std::make_unique<WatchedPort>(std::move(*opened), last_write));
    testing_support::RecordingReporter progress;

    kestrin_core::LinkResult<> result;
    Bytes expected_stream;
    if (voice) {
        expected_stream = voice_stream(image);
        result = kestrin_core::update_voice(image, *midi, serial, progress, deadline);
    } else {
        // Only the UI update puts the peer on the line. The voice update talks to the synth's boot
        // loader, and update_voice takes the MIDI connection as well.
        synth->serial().set_peer(&ui_peer);
        last_write = support::clock().now();
        expected_stream = ui_stream(image);
        result = kestrin_core::update_ui(image, serial, progress, deadline);
    }
    const support::Duration since_write = support::clock().now() - last_write;

    // Host writes are joined into one stream, so a split write call compares the same way as a
    // single one. What was sent must always be a prefix of the expected stream.
    Bytes stream;
    for (const auto& call : synth->serial().host_writes())
        stream.insert(stream.end(), call.begin(), call.end());
    FUZZ_CHECK(stream.size() <= expected_stream.size() &&
                   std::equal(stream.begin(), stream.end(), expected_stream.begin()),
               "the host sent {} bytes that the protocol does not ask for at this point",
               stream.size());

    // A timeout must not fire before the deadline after the last write. It also must not fire
    // later than twice the larger deadline plus one port timeout.
    if (!result && result.error().kind() == LinkError::Kind::Timeout) {
        FUZZ_CHECK(since_write >= limit, "timed out {} ns after the last write, deadline {} ns",
                   since_write.count(), limit.count());
        FUZZ_CHECK(since_write <=
                       2 * std::max(limit, ERASE_DEADLINE) + kestrin_core::SERIAL_PORT_TIMEOUT,
                   "waited {} ns after the last write", since_write.count());
    }

    // Faults on answers that were in time are passed over. The first other outcome decides, and
    // Unsure leaves the result unchecked.
    Outcome expected = Outcome::Success;
    for (const Answer& answer : answers) {
        auto fault = faults.find({answer.step, answer.occurrence});
        if (fault == faults.end())
            continue;
        const Outcome outcome = outcome_of(fault->second, answer, voice);
        if (outcome != Outcome::Success) {
            expected = outcome;
            break;
        }
    }
    switch (expected) {
    case Outcome::Success:
        FUZZ_CHECK(result.has_value(), "every answer came in time, but: {}", text(result));
        break;
    case Outcome::ConnectionError:
    case Outcome::IoError:
    case Outcome::Timeout: {
        const auto kind = expected == Outcome::ConnectionError ? LinkError::Kind::ConnectionError
                          : expected == Outcome::IoError       ? LinkError::Kind::IoError
                                                               : LinkError::Kind::Timeout;
        FUZZ_CHECK(!result && result.error().kind() == kind, "expected error {}, got {}",
                   static_cast<int>(kind), text(result));
        break;
    }
    case Outcome::Unsure:
        break;
    }

    // On success, the whole stream went out and the board holds the image. Progress has blocks + 1
    // reports rising from 0 to 1, so a 257-byte image gives 3 reports.
    if (result) {
        FUZZ_CHECK(stream == expected_stream, "success after {} of {} bytes", stream.size(),
                   expected_stream.size());
        if (voice)
            FUZZ_CHECK(synth->voice_flash().image(length) == image, "the flash is not the image");
        else
            FUZZ_CHECK(ui_peer.accepted(image), "the UI board did not take the image");
        const auto fractions = progress.fractions();
        FUZZ_CHECK(fractions.size() == blocks + 1 && fractions.front() == 0.0f &&
                       fractions.back() == 1.0f &&
                       std::is_sorted(fractions.begin(), fractions.end()),
                   "{} progress reports for {} blocks", fractions.size(), blocks);
    }
    // The voice firmware is started exactly when the voice update succeeds.
    if (voice) {
        const auto commands = synth->commands();
        const bool voice_started =
            std::find(commands.begin(), commands.end(),
                      testing_support::SynthCommand::StartVoice) != commands.end();
        FUZZ_CHECK(voice_started == result.has_value(), "StartVoice sent: {}, result {}",
                   voice_started, text(result));
    }
    return 0;
}
