/*
 * Exposes the simulated synth's serial device through the serial backend interface. Listing adds
 * the synth's port to the configured other ports when the synth reports it visible. Opening gives
 * a port that forwards to the shared device using the timeout of that open. Every open attempt's
 * settings are recorded, including refused ones.
 */
#include "testing/simulated_serial_backend.h"

#include <cerrno>

namespace testing_support {
namespace {

using kestrin_core::SerialResult;

// Turns device results into the port contract: a timeout becomes an error, and a partial write
// costs the full timeout.
class SimulatedPort final : public kestrin_core::SerialPort {
public:
    SimulatedPort(SimulatedSerialDevice& device, support::Duration timeout)
        : device_(device), timeout_(timeout) {}

    SerialResult<> purge() override {
        if (device_.disconnected())
            return std::unexpected(support::OsError::from_errno(EIO));
        device_.purge();
        return {};
    }

    SerialResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (buffer.empty())
            return 0;
        SerialResult<std::size_t> n = device_.read(buffer, timeout_);
        // No bytes within the timeout is reported as ETIMEDOUT rather than as a count of zero.
        if (n && *n == 0)
            return std::unexpected(support::OsError::from_errno(ETIMEDOUT));
        return n;
    }

    SerialResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        if (bytes.empty())
            return 0;
        SerialResult<std::size_t> n = device_.write(bytes);
        // The real port waits its whole timeout for room before it gives up on the rest.
        if (n && *n < bytes.size())
            SimulatedSerialDevice::pace(timeout_);
        return n;
    }

private:
    SimulatedSerialDevice& device_;
    support::Duration timeout_;
};

} // namespace

SimulatedSerialBackend::SimulatedSerialBackend(SimulatedOrvane& synth,
                                               std::vector<kestrin_core::SerialPortInfo> other)
    : synth_(synth), other_ports_(std::move(other)) {}

SerialResult<std::vector<kestrin_core::SerialPortInfo>> SimulatedSerialBackend::list_ports() {
    std::vector<kestrin_core::SerialPortInfo> ports = other_ports_;
    // serial_port_listed may use up a hidden listing, so each list_ports call counts as one scan.
    if (synth_.serial_port_listed())
        ports.push_back(
            {PORT_NAME, kestrin_core::SerialTransport::Usb,
             kestrin_core::UsbIds{synth_.config().usb_vendor_id, synth_.config().usb_product_id},
             std::nullopt});
    return ports;
}

SerialResult<std::unique_ptr<kestrin_core::SerialPort>>
SimulatedSerialBackend::open(std::string_view name, const kestrin_core::SerialSettings& settings) {
    {
        std::lock_guard lock(mutex_);
        opens_.push_back(settings);
    }
    // Any other name, or a board that is not running (as in mass storage), gives ENOENT; the
    // settings have already been recorded.
    if (name != PORT_NAME || synth_.usb_board() != SimulatedOrvane::UsbBoard::Running)
        return std::unexpected(support::OsError::from_errno(ENOENT));
    return std::make_unique<SimulatedPort>(synth_.serial(), settings.timeout);
}

std::vector<kestrin_core::SerialSettings> SimulatedSerialBackend::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

} // namespace testing_support
