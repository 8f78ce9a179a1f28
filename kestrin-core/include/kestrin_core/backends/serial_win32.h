// The serial back end on Win32 COM ports, the process's default on Windows.
//
// Ports are listed through SetupAPI as devices of the COM port interface class. What the
// listing asks of SetupAPI and the configuration manager (through the table of setupapi.h) is
// gathered into one ComPortDevice per device, and the rules that turn those answers into
// SerialPortInfo are separate from the asking: both can be given any answers, as a system under
// test cannot present a USB device.
//
// A port opens as \\.\<name> with the given settings applied through its DCB; reads return as
// soon as a byte is there and give up after the settings' timeout; writes give up after the
// same timeout with whatever part went out. A device that has gone (unplugged, or a driver
// that aborts its requests) fails every call with the system's error: it is never taken for a
// silent device.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrin_core/serial_port.h"

namespace kestrin_core {

// One present device of the COM port interface class, as the system describes it.
struct ComPortDevice {
    // The "PortName" value of the device's registry key ("COM7"); missing for devices that
    // have none.
    std::optional<std::wstring> port_name;
    // The device's hardware ids, most specific first ("USB\VID_2E8A&PID_1FE5&REV_0100&MI_00").
    std::vector<std::wstring> hardware_ids;
    // Its device instance id and its parent's ("USB\VID_2E8A&PID_1FE5\E6614C311B4A7F2C").
    std::optional<std::wstring> instance_id;
    std::optional<std::wstring> parent_instance_id;
    bool operator==(const ComPortDevice&) const = default;
};

// The system's COM port devices in SetupAPI's order, or the error of a listing that failed.
using ComPortDeviceSource = std::function<SerialResult<std::vector<ComPortDevice>>()>;

// Asks SetupAPI and the configuration manager.
SerialResult<std::vector<ComPortDevice>> query_com_port_devices();

// What a listing reports for one device: nothing for a device without a port name; a USB port
// (vendor and product id from the first hardware id that names both, the serial number from
// the instance id of the USB device itself, which is the port's parent when the port is one
// interface of a composite device); a Bluetooth port; or a native one.
std::optional<SerialPortInfo> describe_com_port(const ComPortDevice& device);

// The Win32 back end listing the devices that `source` gives.
std::unique_ptr<SerialBackend> make_win32_serial_backend(ComPortDeviceSource source);

// The process's Win32 back end, listing the system's devices.
SerialBackend& win32_serial_backend();

} // namespace kestrin_core
