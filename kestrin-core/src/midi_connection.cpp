#include "kestrin_core/midi_connection.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "support/clock.h"
#include "support/log.h"
#include "support/thread.h"

namespace kestrin_core {
namespace {

constexpr std::string_view LOG_TARGET = "kestrin_core::midi_connection";

// Indexed by the command's value.
constexpr std::array<std::array<std::uint8_t, SYSEX_COMMAND_LENGTH>, 5> SYSEX_COMMAND_MESSAGES = {{
    {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x00, 0xF7},
    {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x01, 0xF7},
    {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x02, 0xF7},
    {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x03, 0xF7},
    {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x04, 0xF7},
}};

bool is_synth_port(std::string_view name) { return name.starts_with(PRODUCT_NAME); }

// The first listed port whose name can be read and starts with the product name. Later
// matches are never looked at: the synthesizer shows one port per direction, and trying
// others would mean talking to whatever else happens to share the prefix.
template <typename Client>
std::optional<MidiPort> find_synth_port(Client& client) {
    for (const MidiPort& port : client.ports()) {
        MidiResult<std::string> name = client.port_name(port);
        if (name && is_synth_port(*name))
            return port;
    }
    return std::nullopt;
}

// How often the wait for a client looks at the process clock; an answer ends the wait at once.
constexpr std::chrono::milliseconds ANSWER_LOOK_INTERVAL{20};

// The back ends that still owe the answer to a client creation that was given up on. Their
// threads may outlive every static object of the process, so this is never destroyed.
class Unanswered {
public:
    static Unanswered& instance() {
        static Unanswered* const unanswered = new Unanswered;
        return *unanswered;
    }

    bool contains(const MidiBackend* backend) {
        std::lock_guard lock(mutex_);
        return std::find(backends_.begin(), backends_.end(), backend) != backends_.end();
    }
    void add(const MidiBackend* backend) {
        std::lock_guard lock(mutex_);
        backends_.push_back(backend);
    }
    void remove(const MidiBackend* backend) {
        std::lock_guard lock(mutex_);
        if (auto found = std::find(backends_.begin(), backends_.end(), backend);
            found != backends_.end())
            backends_.erase(found);
    }

private:
    std::mutex mutex_;
    std::vector<const MidiBackend*> backends_;
};

// Asks the back end for a client on a thread of its own and waits at most
// MIDI_SYSTEM_ANSWER_LIMIT for it. Nothing when the system did not answer in time, or still
// owes an earlier answer: the caller treats that as a system without ports.
template <typename Client>
std::unique_ptr<Client> create_client(MidiBackend& backend,
                                      std::unique_ptr<Client> (MidiBackend::*create)()) {
    if (Unanswered::instance().contains(&backend))
        return nullptr;

    // Shared with the asking thread, which may end long after the caller has given up.
    struct Answer {
        std::mutex mutex;
        std::condition_variable given;
        bool done = false;
        bool abandoned = false;
        std::unique_ptr<Client> client;
        std::exception_ptr failure;
    };
    auto answer = std::make_shared<Answer>();
    support::Clock& clock = support::clock();
    const support::Instant asked = clock.now();
    auto spawned = support::spawn_worker([answer, &backend, create] {
        std::unique_ptr<Client> client;
        std::exception_ptr failure;
        try {
            client = (backend.*create)();
        } catch (...) {
            failure = std::current_exception();
        }
        std::unique_lock lock(answer->mutex);
        if (!answer->abandoned) {
            answer->client = std::move(client);
            answer->failure = std::move(failure);
            answer->done = true;
            answer->given.notify_all();
            return;
        }
        lock.unlock();
        // The system has answered after all, so it may be asked again. Nobody waits for what
        // it gave, which is closed here.
        Unanswered::instance().remove(&backend);
        client.reset();
    });
    if (!spawned) {
        // No thread to ask on: ask without a bound rather than not at all.
        return (backend.*create)();
    }

    std::unique_lock lock(answer->mutex);
    while (!answer->done) {
        if (clock.now() - asked >= MIDI_SYSTEM_ANSWER_LIMIT) {
            // Recorded before the asking thread can see that it was given up on, so that its
            // removal always comes after this.
            answer->abandoned = true;
            Unanswered::instance().add(&backend);
            lock.unlock();
            LOG_TRACE("The MIDI system does not answer within {} s",
                      MIDI_SYSTEM_ANSWER_LIMIT.count());
            return nullptr;
        }
        answer->given.wait_for(lock, ANSWER_LOOK_INTERVAL);
    }
    if (answer->failure)
        std::rethrow_exception(answer->failure);
    return std::move(answer->client);
}

} // namespace

std::span<const std::uint8_t, SYSEX_COMMAND_LENGTH> sysex_command_message(SysexCommand command) {
    return SYSEX_COMMAND_MESSAGES.at(static_cast<std::size_t>(command));
}

MidiConnection::MidiConnection(std::unique_ptr<MidiInputConnection> input,
                               std::unique_ptr<MidiOutputConnection> output)
    : input_(std::move(input)), output_(std::move(output)) {}

MidiConnection& MidiConnection::operator=(MidiConnection&& other) noexcept {
    if (this != &other) {
        close();
        input_ = std::move(other.input_);
        output_ = std::move(other.output_);
    }
    return *this;
}

MidiConnection::~MidiConnection() { close(); }

void MidiConnection::close() {
    // The input goes first: once it is closed the handler has stopped for good, so nothing the
    // synthesizer still sends can reach a caller that is already tearing down.
    input_.reset();
    output_.reset();
}

MidiResult<> send_sysex_command(MidiConnection& connection, SysexCommand command) {
    return connection.output_->send(sysex_command_message(command));
}

LinkResult<MidiConnection> open_midi_connection(MidiInputHandler handler) {
    MidiBackend& backend = midi_backend();

    LOG_TRACE("Opening MIDI input");
    std::unique_ptr<MidiInput> input_client = create_client(backend, &MidiBackend::create_input);
    std::optional<MidiPort> input_port =
        input_client ? find_synth_port(*input_client) : std::nullopt;
    if (!input_port) {
        handler = nullptr;
        return std::unexpected(LinkError::device_not_found());
    }
    MidiResult<std::unique_ptr<MidiInputConnection>> input =
        input_client->connect(*input_port, PRODUCT_NAME, std::move(handler));
    if (!input) {
        LOG_TRACE("{}", input.error().debug_text());
        return std::unexpected(LinkError::connection_error());
    }

    LOG_TRACE("Opening MIDI output");
    std::unique_ptr<MidiOutput> output_client = create_client(backend, &MidiBackend::create_output);
    std::optional<MidiPort> output_port =
        output_client ? find_synth_port(*output_client) : std::nullopt;
    if (!output_port) {
        input->reset();
        return std::unexpected(LinkError::device_not_found());
    }
    MidiResult<std::unique_ptr<MidiOutputConnection>> output =
        output_client->connect(*output_port, PRODUCT_NAME);
    if (!output) {
        LOG_TRACE("{}", output.error().debug_text());
        input->reset();
        return std::unexpected(LinkError::connection_error());
    }

    return MidiConnection(std::move(*input), std::move(*output));
}

} // namespace kestrin_core
