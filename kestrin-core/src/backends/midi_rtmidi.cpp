#include "kestrin_core/backends/midi_rtmidi.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <type_traits>
#include <utility>

#include <RtMidi.h>

#ifndef _WIN32
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#endif

#include "support/fatal.h"
#include "support/log.h"

namespace kestrin_core {
namespace {

constexpr std::string_view LOG_TARGET = "kestrin_core::midi_connection";

// What the MIDI libraries say about themselves: every start without a synthesizer makes them
// explain at length why there is no sequencer and no JACK server. That belongs in the log, not
// on standard error, which carries only the program's own ERROR records.
void log_library_message(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    if (!text.empty())
        LOG_DEBUG("{}", support::log::escaped(text));
}

// RtMidi reports to std::cerr whatever goes wrong while a client is being made, before an
// error callback can be installed on it. Nothing else in the program writes there, so
// std::cerr is turned into a stream of log records, one per line.
class LogLineBuffer final : public std::streambuf {
protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        std::lock_guard lock(mutex_);
        if (ch == '\n') {
            log_library_message(line_);
            line_.clear();
        } else {
            line_.push_back(ch);
        }
        return c;
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override {
        for (std::streamsize i = 0; i < count; ++i)
            overflow(traits_type::to_int_type(text[i]));
        return count;
    }

private:
    std::mutex mutex_;
    std::string line_;
};

#ifndef _WIN32
void on_alsa_message(const char* file, int line, const char* function, int error,
                     const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    log_library_message(fmt::format("ALSA lib {}:{}:({}) {}{}{}", file ? file : "", line,
                                    function ? function : "", text, error ? ": " : "",
                                    error ? snd_strerror(error) : ""));
}

void on_jack_message(const char* text) { log_library_message(text ? text : ""); }
#endif

// Once per process, before the first client is made. The buffer lives as long as std::cerr.
void route_library_messages_to_log() {
    static std::once_flag routed;
    std::call_once(routed, [] {
        static LogLineBuffer* const buffer = new LogLineBuffer;
        std::cerr.rdbuf(buffer);
#ifndef _WIN32
        snd_lib_error_set_handler(on_alsa_message);
        jack_set_error_function(on_jack_message);
        jack_set_info_function(on_jack_message);
#endif
    });
}

MidiError::Kind kind_of(RtMidiError::Type type) {
    switch (type) {
    case RtMidiError::NO_DEVICES_FOUND:
    case RtMidiError::INVALID_DEVICE:
    case RtMidiError::INVALID_PARAMETER:
        return MidiError::Kind::InvalidPort;
    case RtMidiError::MEMORY_ERROR:
    case RtMidiError::DRIVER_ERROR:
    case RtMidiError::SYSTEM_ERROR:
    case RtMidiError::THREAD_ERROR:
        return MidiError::Kind::DriverError;
    case RtMidiError::INVALID_USE:
        return MidiError::Kind::InvalidUse;
    default:
        return MidiError::Kind::Unspecified;
    }
}

// Collects what RtMidi reports through its error callback. With a callback installed RtMidi
// neither throws nor writes to stderr; it calls the callback and returns from the operation,
// so every operation is judged by whether it reported anything. Some failures (a send that
// the driver rejects, a name asked for a port that is gone) come only as warnings, so those
// count too.
class ErrorTrap {
public:
    void install(RtMidi& rt) { rt.setErrorCallback(&ErrorTrap::report, this); }

    void clear() {
        std::lock_guard lock(mutex_);
        error_.reset();
    }

    std::optional<MidiError> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(error_, std::nullopt);
    }

private:
    static void report(RtMidiError::Type type, const std::string& text, void* self) {
        auto* trap = static_cast<ErrorTrap*>(self);
        log_library_message(text);
        std::lock_guard lock(trap->mutex_);
        // The first report of an operation names its cause; later ones are consequences.
        if (!trap->error_)
            trap->error_ = MidiError{kind_of(type), text};
    }

    std::mutex mutex_;
    std::optional<MidiError> error_;
};

MidiError from_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const RtMidiError& e) {
        return MidiError{kind_of(e.getType()), e.getMessage()};
    } catch (const std::exception& e) {
        return MidiError{MidiError::Kind::Unspecified, e.what()};
    } catch (...) {
        return MidiError{MidiError::Kind::Unspecified, "unknown failure"};
    }
}

RtMidi::Api api_of(MidiSystem system) {
    switch (system) {
    case MidiSystem::Alsa:
        return RtMidi::LINUX_ALSA;
    case MidiSystem::Jack:
        return RtMidi::UNIX_JACK;
    case MidiSystem::WindowsMultimedia:
        break;
    }
    return RtMidi::WINDOWS_MM;
}

bool is_own_port(std::string_view name) { return name.starts_with(MIDI_CLIENT_NAME); }

// A port as listed: RtMidi's index, and its name unless it could not be read.
struct ListedPort {
    unsigned index;
    std::optional<std::string> name;
};

// An RtMidi client (RtMidiIn or RtMidiOut) with its error trap; both live at fixed addresses,
// since RtMidi keeps a pointer to the trap.
template <typename Rt>
struct RtClient {
    std::unique_ptr<ErrorTrap> trap = std::make_unique<ErrorTrap>();
    std::unique_ptr<Rt> rt;

    unsigned port_count() {
        try {
            return rt->getPortCount();
        } catch (...) {
            return 0;
        }
    }

    // RtMidi 5.0 under JACK reads past the end of its port list when asked for a name at an
    // index beyond it, and ports come and go while we list. So the count is taken afresh
    // right before every name is asked for.
    std::optional<std::string> read_name(unsigned index) {
        if (index >= port_count())
            return std::nullopt;
        try {
            trap->clear();
            std::string name = rt->getPortName(index);
            if (trap->take() || name.empty())
                return std::nullopt;
            return name;
        } catch (...) {
            return std::nullopt;
        }
    }

    std::vector<ListedPort> list() {
        std::vector<ListedPort> listed;
        const unsigned count = port_count();
        for (unsigned index = 0; index < count; ++index) {
            std::optional<std::string> name = read_name(index);
            if (name && is_own_port(*name))
                continue;
            listed.push_back({index, std::move(name)});
        }
        return listed;
    }

    // RtMidi opens ports by index. The index was valid at listing time; if the ports have
    // moved since, the same index may now name another port, which must not be opened in the
    // synthesizer's place.
    MidiResult<unsigned> recheck(const ListedPort& port) {
        std::optional<std::string> now = read_name(port.index);
        if (!now || now != port.name)
            return std::unexpected(
                MidiError{MidiError::Kind::InvalidPort, "the port list changed before connecting"});
        return port.index;
    }
};

// Whether a JACK server takes clients. An RtMidi 5.0 JACK output client without a server
// allocates a new 16 KiB buffer, and loses the previous one, every time it is asked for its
// ports; an input client asks for nothing, so it finds out first.
bool jack_server_reachable() {
    try {
        ErrorTrap trap;
        RtMidiIn probe(RtMidi::UNIX_JACK, std::string(MIDI_CLIENT_NAME));
        trap.install(probe);
        probe.getPortCount();
        return !trap.take();
    } catch (...) {
        return false;
    }
}

template <typename Rt>
std::optional<RtClient<Rt>> create_client(const std::vector<MidiSystem>& systems) {
    for (MidiSystem system : systems) {
        if constexpr (std::is_same_v<Rt, RtMidiOut>) {
            if (system == MidiSystem::Jack && !jack_server_reachable())
                continue;
        }
        try {
            RtClient<Rt> client;
            client.rt = std::make_unique<Rt>(api_of(system), std::string(MIDI_CLIENT_NAME));
            client.trap->install(*client.rt);
            return client;
        } catch (...) {
            // This system cannot be used here (for ALSA: no sequencer device); try the next.
        }
    }
    return std::nullopt;
}

MidiError no_such_port() { return MidiError{MidiError::Kind::InvalidPort, "no such port"}; }

// Owns the caller's handler for RtMidi's callback. The mutex is held while the handler runs,
// so the close, which takes it after RtMidi has stopped, knows that no call is in progress
// and that none will follow.
struct InputState {
    explicit InputState(MidiInputHandler h) : handler(std::move(h)) {}

    static void on_message(double delta_seconds, std::vector<unsigned char>* message, void* self) {
        auto* state = static_cast<InputState*>(self);
        // RtMidi passes the pointer to its thread without any ordering of its own; this pairs
        // with the release in connect() so that the state is seen fully made.
        if (!state->published.load(std::memory_order_acquire))
            return;
        std::lock_guard lock(state->mutex);
        if (!state->open || message == nullptr)
            return;
        // RtMidi gives the time since the previous message; the handler gets the time since
        // the port was opened.
        if (std::isfinite(delta_seconds) && delta_seconds > 0)
            state->timestamp_us += static_cast<std::uint64_t>(std::llround(delta_seconds * 1e6));
        try {
            state->handler(state->timestamp_us, std::span<const std::uint8_t>(*message));
        } catch (...) {
            // Nothing may unwind into the MIDI system's thread; a handler's fatal error is
            // logged like any other and the input keeps running.
            support::report_fatal(std::current_exception());
        }
    }

    std::atomic<bool> published{false};
    std::mutex mutex;
    bool open = true;
    std::uint64_t timestamp_us = 0;
    MidiInputHandler handler;
};

class RtInputConnection final : public MidiInputConnection {
public:
    RtInputConnection(RtClient<RtMidiIn> client, std::unique_ptr<InputState> state)
        : client_(std::move(client)), state_(std::move(state)) {}

    ~RtInputConnection() override {
        // Closing the port and the client stops RtMidi's thread; only then is the handler
        // released.
        client_.rt.reset();
        MidiInputHandler released;
        {
            std::lock_guard lock(state_->mutex);
            state_->open = false;
            released = std::move(state_->handler);
        }
    }

private:
    RtClient<RtMidiIn> client_;
    std::unique_ptr<InputState> state_;
};

class RtOutputConnection final : public MidiOutputConnection {
public:
    explicit RtOutputConnection(RtClient<RtMidiOut> client) : client_(std::move(client)) {}

    ~RtOutputConnection() override { client_.rt.reset(); }

    MidiResult<> send(std::span<const std::uint8_t> message) override {
        try {
            client_.trap->clear();
            client_.rt->sendMessage(message.data(), message.size());
            if (std::optional<MidiError> error = client_.trap->take())
                return std::unexpected(std::move(*error));
            return {};
        } catch (...) {
            return std::unexpected(from_exception(std::current_exception()));
        }
    }

private:
    RtClient<RtMidiOut> client_;
};

// Lists the client's ports afresh into `listed`; a client that could not be created has none.
template <typename Rt>
std::vector<MidiPort> list_ports(std::optional<RtClient<Rt>>& client,
                                 std::vector<ListedPort>& listed) {
    listed = client ? client->list() : std::vector<ListedPort>{};
    std::vector<MidiPort> ports(listed.size());
    for (std::size_t i = 0; i < ports.size(); ++i)
        ports[i].index = i;
    return ports;
}

MidiResult<std::string> listed_port_name(const std::vector<ListedPort>& listed,
                                         const MidiPort& port) {
    if (port.index >= listed.size())
        return std::unexpected(no_such_port());
    if (!listed[port.index].name)
        return std::unexpected(
            MidiError{MidiError::Kind::Unspecified, "the port's name cannot be read"});
    return *listed[port.index].name;
}

// Opens a listed port under `connection_name`, after `prepare` has set the client up. The
// client is used up when the open is tried, whatever comes of it; a port that has moved since
// the listing is refused rather than another one opened.
template <typename Rt, typename Prepare>
MidiResult<RtClient<Rt>> open_listed(std::optional<RtClient<Rt>>& client,
                                     const std::vector<ListedPort>& listed, const MidiPort& port,
                                     std::string_view connection_name, Prepare prepare) {
    if (!client || port.index >= listed.size())
        return std::unexpected(no_such_port());
    MidiResult<unsigned> index = client->recheck(listed[port.index]);
    if (!index)
        return std::unexpected(index.error());
    try {
        prepare(*client->rt);
        client->trap->clear();
        client->rt->openPort(*index, std::string(connection_name));
        if (std::optional<MidiError> error = client->trap->take()) {
            client.reset();
            return std::unexpected(std::move(*error));
        }
    } catch (...) {
        client.reset();
        return std::unexpected(from_exception(std::current_exception()));
    }
    RtClient<Rt> opened = std::move(*client);
    client.reset();
    return opened;
}

class RtInput final : public MidiInput {
public:
    explicit RtInput(std::optional<RtClient<RtMidiIn>> client) : client_(std::move(client)) {}

    std::vector<MidiPort> ports() override { return list_ports(client_, listed_); }
    MidiResult<std::string> port_name(const MidiPort& port) override {
        return listed_port_name(listed_, port);
    }

    MidiResult<std::unique_ptr<MidiInputConnection>> connect(const MidiPort& port,
                                                             std::string_view connection_name,
                                                             MidiInputHandler handler) override {
        auto state = std::make_unique<InputState>(std::move(handler));
        MidiResult<RtClient<RtMidiIn>> client =
            open_listed(client_, listed_, port, connection_name, [&](RtMidiIn& rt) {
                rt.ignoreTypes(false, false, false);
                state->published.store(true, std::memory_order_release);
                rt.setCallback(&InputState::on_message, state.get());
            });
        if (!client)
            return std::unexpected(std::move(client.error()));
        return std::make_unique<RtInputConnection>(std::move(*client), std::move(state));
    }

private:
    std::optional<RtClient<RtMidiIn>> client_;
    std::vector<ListedPort> listed_;
};

class RtOutput final : public MidiOutput {
public:
    explicit RtOutput(std::optional<RtClient<RtMidiOut>> client) : client_(std::move(client)) {}

    std::vector<MidiPort> ports() override { return list_ports(client_, listed_); }
    MidiResult<std::string> port_name(const MidiPort& port) override {
        return listed_port_name(listed_, port);
    }

    MidiResult<std::unique_ptr<MidiOutputConnection>>
    connect(const MidiPort& port, std::string_view connection_name) override {
        MidiResult<RtClient<RtMidiOut>> client =
            open_listed(client_, listed_, port, connection_name, [](RtMidiOut&) {});
        if (!client)
            return std::unexpected(std::move(client.error()));
        return std::make_unique<RtOutputConnection>(std::move(*client));
    }

private:
    std::optional<RtClient<RtMidiOut>> client_;
    std::vector<ListedPort> listed_;
};

class RtMidiBackend final : public MidiBackend {
public:
    explicit RtMidiBackend(std::vector<MidiSystem> systems) : systems_(std::move(systems)) {}

    std::unique_ptr<MidiInput> create_input() override {
        return std::make_unique<RtInput>(create_client<RtMidiIn>(systems_));
    }

    std::unique_ptr<MidiOutput> create_output() override {
        return std::make_unique<RtOutput>(create_client<RtMidiOut>(systems_));
    }

private:
    std::vector<MidiSystem> systems_;
};

} // namespace

std::unique_ptr<MidiBackend> make_rtmidi_backend(std::vector<MidiSystem> systems) {
    route_library_messages_to_log();
    return std::make_unique<RtMidiBackend>(std::move(systems));
}

} // namespace kestrin_core
