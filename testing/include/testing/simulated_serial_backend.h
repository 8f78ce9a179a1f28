// The serial back end through which the code under test reaches a SimulatedOrvane's serial
// port in memory, on the process clock. It honours the back-end contract of
// kestrin_core/serial_port.h: a read with nothing due waits for the next answer or the port's
// timeout (then ETIMEDOUT), a write taken only in part costs the port's timeout, and a
// disconnected device fails reads and writes with EIO.
//
// The synthesizer's port is listed as a USB port with its vendor and product id whenever the
// synthesizer shows it (not while the USB board sits in its boot drive, nor during the
// listings it is configured to miss); `other_ports` are listed before it and cannot be opened.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrin_core/serial_port.h"
#include "testing/simulated_orvane.h"

namespace testing_support {

class SimulatedSerialBackend final : public kestrin_core::SerialBackend {
public:
    static constexpr const char* PORT_NAME = "/dev/ttyACM0";

    explicit SimulatedSerialBackend(SimulatedOrvane& synth,
                                    std::vector<kestrin_core::SerialPortInfo> other_ports = {});

    kestrin_core::SerialResult<std::vector<kestrin_core::SerialPortInfo>> list_ports() override;
    kestrin_core::SerialResult<std::unique_ptr<kestrin_core::SerialPort>>
    open(std::string_view name, const kestrin_core::SerialSettings& settings) override;

    // The settings of every open, in order.
    std::vector<kestrin_core::SerialSettings> opens() const;

private:
    SimulatedOrvane& synth_;
    std::vector<kestrin_core::SerialPortInfo> other_ports_;
    mutable std::mutex mutex_;
    std::vector<kestrin_core::SerialSettings> opens_;
};

} // namespace testing_support
