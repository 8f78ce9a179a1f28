#include "kestrin_core/midi_connection.h"

#include <array>
#include <optional>

#include "support/log.h"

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
    std::unique_ptr<MidiInput> input_client = backend.create_input();
    std::optional<MidiPort> input_port = find_synth_port(*input_client);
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
    std::unique_ptr<MidiOutput> output_client = backend.create_output();
    std::optional<MidiPort> output_port = find_synth_port(*output_client);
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
