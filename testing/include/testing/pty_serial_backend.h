// The simulated synthesizer behind a pseudo-terminal that the engine's real serial back end
// (libserialport) opens, for integration tests in real time. Needs the pty shim: link
// `testing_pty` into the test executable (see testing/pty.h).
//
//     ScopedFakeMidi midi;
//     SimulatedOrvane synth(config);
//     synth.attach(*midi);
//     PtyPairLink link(synth.serial());
//     PtySerialBackend backend(synth, link.port_name(), kestrin_core::serial_backend());
//     testing_support::ScopedSerialBackend installed(backend);
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kestrin_core/serial_port.h"
#include "testing/pty.h"
#include "testing/simulated_orvane.h"

namespace testing_support {

// Serves a SimulatedSerialDevice on the device's end of a shimmed pty, in real time.
class PtyPairLink {
public:
    explicit PtyPairLink(SimulatedSerialDevice& device)
        : device_(device), thread_([this] { pump(); }) {}
    ~PtyPairLink() {
        stopping_ = true;
        thread_.join();
    }
    PtyPairLink(const PtyPairLink&) = delete;
    PtyPairLink& operator=(const PtyPairLink&) = delete;

    const std::string& port_name() const { return pty_.port_name(); }
    PtyPair& pty() { return pty_; }

private:
    void pump() {
        // Bytes go to the device as soon as they arrive, so the link adds no latency of its own;
        // without input the pump still looks for answers that fell due at least this often.
        constexpr std::chrono::milliseconds slice{1};
        while (!stopping_) {
            std::vector<std::uint8_t> in = pty_.peer_read_some(4096, slice);
            if (!in.empty())
                (void)device_.write(in);
            std::vector<std::uint8_t> out = device_.take_due(support::clock().now());
            if (!out.empty())
                pty_.peer_write(out);
        }
    }

    SimulatedSerialDevice& device_;
    PtyPair pty_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Lists the pty as the synthesizer's USB serial port (with its vendor and product id, whenever
// the synthesizer shows the port) and opens it with the real back end.
class PtySerialBackend final : public kestrin_core::SerialBackend {
public:
    // `real` opens the port, typically kestrin_core::serial_backend() taken before this back
    // end is installed. Both must outlive this back end.
    PtySerialBackend(SimulatedOrvane& synth, std::string port_name,
                     kestrin_core::SerialBackend& real)
        : synth_(synth), port_name_(std::move(port_name)), real_(real) {}

    kestrin_core::SerialResult<std::vector<kestrin_core::SerialPortInfo>> list_ports() override {
        std::vector<kestrin_core::SerialPortInfo> ports;
        if (synth_.serial_port_listed())
            ports.push_back({port_name_, kestrin_core::SerialTransport::Usb,
                             kestrin_core::UsbIds{synth_.config().usb_vendor_id,
                                                  synth_.config().usb_product_id}});
        return ports;
    }

    kestrin_core::SerialResult<std::unique_ptr<kestrin_core::SerialPort>>
    open(std::string_view name, const kestrin_core::SerialSettings& settings) override {
        return real_.open(name, settings);
    }

private:
    SimulatedOrvane& synth_;
    std::string port_name_;
    kestrin_core::SerialBackend& real_;
};

} // namespace testing_support
