#include "kestrin_core/backends/serial_win32.h"

#include "kestrin_core/backends/setupapi.h"

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <limits>

#include "support/backends/win32.h"

namespace kestrin_core {
namespace {

// The COM port device interface class (GUID_DEVINTERFACE_COMPORT), defined here so that no
// translation unit has to instantiate the system headers' GUIDs.
constexpr GUID COM_PORT_INTERFACE = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

std::unexpected<support::OsError> failure(DWORD code) {
    return std::unexpected(support::win32::error(code));
}

std::unexpected<support::OsError> last_failure() { return failure(GetLastError()); }

// --- Listing -------------------------------------------------------------------------------

bool starts_with_ignoring_case(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](wchar_t a, wchar_t b) { return std::towupper(a) == std::towupper(b); });
}

std::size_t find_ignoring_case(std::wstring_view text, std::wstring_view part) {
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (starts_with_ignoring_case(text.substr(i), part))
            return i;
    return std::wstring_view::npos;
}

// The four hex digits after `key` ("VID_" or "PID_") in a hardware or instance id.
std::optional<std::uint16_t> hex_after(std::wstring_view id, std::wstring_view key) {
    const std::size_t at = find_ignoring_case(id, key);
    if (at == std::wstring_view::npos || id.size() - at - key.size() < 4)
        return std::nullopt;
    std::uint16_t value = 0;
    for (wchar_t digit : id.substr(at + key.size(), 4)) {
        if (!std::iswxdigit(digit))
            return std::nullopt;
        const unsigned nibble =
            std::iswdigit(digit) ? digit - L'0' : std::towupper(digit) - L'A' + 10;
        value = static_cast<std::uint16_t>(value << 4 | nibble);
    }
    return value;
}

std::optional<UsbIds> usb_ids_of(std::wstring_view id) {
    const auto vendor = hex_after(id, L"VID_");
    const auto product = hex_after(id, L"PID_");
    if (!vendor || !product)
        return std::nullopt;
    return UsbIds{*vendor, *product};
}

// USB serial converters whose own bus driver presents the port still name the USB ids in it.
bool is_usb_id(std::wstring_view id) {
    return starts_with_ignoring_case(id, L"USB\\") || starts_with_ignoring_case(id, L"FTDIBUS\\");
}

// The serial number in the instance id of a whole USB device: "USB\VID_xxxx&PID_xxxx\<serial>".
// The id of one interface of a composite device ("...&MI_00\...") names no serial number, and
// neither does one that the system made up for a device without one (it holds '&').
std::optional<std::string> usb_serial_number(std::wstring_view instance_id) {
    if (!starts_with_ignoring_case(instance_id, L"USB\\") || !usb_ids_of(instance_id))
        return std::nullopt;
    const std::size_t last = instance_id.rfind(L'\\');
    if (last == 3 ||
        find_ignoring_case(instance_id.substr(0, last), L"&MI_") != std::wstring_view::npos)
        return std::nullopt;
    const std::wstring_view serial = instance_id.substr(last + 1);
    if (serial.empty() || serial.find(L'&') != std::wstring_view::npos)
        return std::nullopt;
    return support::win32::narrow(serial);
}

// --- Ports ---------------------------------------------------------------------------------

// Errors a request may end with when the port's timeout passed; some drivers report a write
// timeout this way rather than with a short count.
bool is_timeout_code(DWORD code) {
    return code == ERROR_TIMEOUT || code == WAIT_TIMEOUT || code == ERROR_SEM_TIMEOUT;
}

// ReadFile and WriteFile take at most a DWORD's worth.
DWORD chunk_size(std::size_t size) {
    return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

// A timeout of 0 means "no timeout" to the system, and MAXDWORD has a meaning of its own in
// the read timeouts; neither may reach it.
DWORD timeout_ms(std::chrono::milliseconds timeout) {
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(
        timeout.count(), 1, std::numeric_limits<DWORD>::max() - 1));
}

class Win32Port final : public SerialPort {
public:
    explicit Win32Port(HANDLE handle) : handle_(handle) {}
    ~Win32Port() override { CloseHandle(handle_); }
    Win32Port(const Win32Port&) = delete;
    Win32Port& operator=(const Win32Port&) = delete;

    SerialResult<> purge() override {
        if (!PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR))
            return last_failure();
        return {};
    }

    SerialResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (buffer.empty())
            return 0;
        DWORD count = 0;
        if (!ReadFile(handle_, buffer.data(), chunk_size(buffer.size()), &count, nullptr)) {
            const DWORD code = GetLastError();
            if (!is_timeout_code(code))
                return failure(code);
            count = 0;
        }
        if (count > 0)
            return static_cast<std::size_t>(count);
        // Nothing came. The device may merely be silent, or gone: some systems let a read of
        // a vanished device end like a timeout, but no driver answers a status request for it.
        if (auto present = check_present(); !present)
            return std::unexpected(present.error());
        return std::unexpected(support::OsError::from_errno(ETIMEDOUT));
    }

    SerialResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        if (bytes.empty())
            return 0;
        DWORD count = 0;
        if (!WriteFile(handle_, bytes.data(), chunk_size(bytes.size()), &count, nullptr)) {
            const DWORD code = GetLastError();
            if (!is_timeout_code(code))
                return failure(code);
            count = 0;
        }
        // A short write is the timeout's doing only while the device is still there.
        if (count < bytes.size())
            if (auto present = check_present(); !present)
                return std::unexpected(present.error());
        return static_cast<std::size_t>(count);
    }

private:
    SerialResult<> check_present() {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(handle_, &errors, &status))
            return last_failure();
        return {};
    }

    HANDLE handle_;
};

SerialResult<> configure(HANDLE handle, const SerialSettings& settings) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb))
        return last_failure();
    if (settings.stop_bits != 1 && settings.stop_bits != 2)
        return failure(ERROR_INVALID_PARAMETER);
    // The rate goes to the driver as it is, 0 included: a USB serial device takes it as a
    // number in its line coding.
    dcb.BaudRate = settings.baud_rate;
    dcb.ByteSize = settings.data_bits;
    dcb.StopBits = settings.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    switch (settings.parity) {
    case Parity::None:
        dcb.Parity = NOPARITY;
        break;
    case Parity::Odd:
        dcb.Parity = ODDPARITY;
        break;
    case Parity::Even:
        dcb.Parity = EVENPARITY;
        break;
    }
    dcb.fParity = settings.parity != Parity::None;
    // Line errors must not abort later reads and writes until someone clears them.
    dcb.fAbortOnError = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutxCtsFlow = settings.flow_control == FlowControl::RtsCts;
    const bool xon_xoff = settings.flow_control == FlowControl::XonXoff;
    dcb.fOutX = xon_xoff;
    dcb.fInX = xon_xoff;
    if (xon_xoff) {
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
    }
    if (settings.flow_control == FlowControl::RtsCts)
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    else if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
    // DTR is raised through the state, together with the rest: a separate EscapeCommFunction
    // fails on ports without modem lines.
    if (settings.dtr_on_open)
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
    else if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE)
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
    if (!SetCommState(handle, &dcb))
        return last_failure();

    // A read returns at once with whatever waits, else with the first byte to arrive, else
    // with nothing after the timeout; a write gives up after the timeout with what went out.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = timeout_ms(settings.timeout);
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = timeout_ms(settings.timeout);
    if (!SetCommTimeouts(handle, &timeouts))
        return last_failure();
    return {};
}

class Win32SerialBackend final : public SerialBackend {
public:
    explicit Win32SerialBackend(ComPortDeviceSource source) : source_(std::move(source)) {}

    SerialResult<std::vector<SerialPortInfo>> list_ports() override {
        auto devices = source_();
        if (!devices)
            return std::unexpected(devices.error());
        std::vector<SerialPortInfo> ports;
        for (const ComPortDevice& device : *devices)
            if (auto port = describe_com_port(device))
                ports.push_back(std::move(*port));
        return ports;
    }

    SerialResult<std::unique_ptr<SerialPort>> open(std::string_view name,
                                                   const SerialSettings& settings) override {
        // The device namespace reaches every port, COM10 and above included.
        std::wstring path = support::win32::widen(name);
        if (!path.starts_with(L"\\\\.\\"))
            path.insert(0, L"\\\\.\\");
        HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return last_failure();
        // From here the port object closes the handle on every path.
        auto port = std::make_unique<Win32Port>(handle);
        if (auto configured = configure(handle, settings); !configured)
            return std::unexpected(configured.error());
        return port;
    }

private:
    ComPortDeviceSource source_;
};

// --- SetupAPI ------------------------------------------------------------------------------

std::optional<std::wstring> device_id(const SetupApi& api, DEVINST instance) {
    ULONG length = 0;
    if (api.get_device_id_size(&length, instance, 0) != CR_SUCCESS)
        return std::nullopt;
    std::wstring id(length + 1, L'\0');
    if (api.get_device_id(instance, id.data(), static_cast<ULONG>(id.size()), 0) != CR_SUCCESS)
        return std::nullopt;
    id.resize(wcsnlen(id.c_str(), id.size()));
    return id;
}

std::optional<std::wstring> port_name(const SetupApi& api, HDEVINFO set, SP_DEVINFO_DATA& device) {
    HKEY key = api.open_device_key(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE || key == nullptr)
        return std::nullopt;
    std::optional<std::wstring> name;
    DWORD size = 0;
    if (api.get_value(key, nullptr, L"PortName", RRF_RT_REG_SZ, nullptr, nullptr, &size) ==
            ERROR_SUCCESS &&
        size >= sizeof(wchar_t)) {
        std::wstring value(size / sizeof(wchar_t), L'\0');
        if (api.get_value(key, nullptr, L"PortName", RRF_RT_REG_SZ, nullptr, value.data(), &size) ==
            ERROR_SUCCESS) {
            value.resize(wcsnlen(value.c_str(), value.size()));
            name = std::move(value);
        }
    }
    api.close_key(key);
    return name;
}

std::vector<std::wstring> hardware_ids(const SetupApi& api, HDEVINFO set, SP_DEVINFO_DATA& device) {
    DWORD size = 0;
    api.get_device_property(set, &device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size);
    if (size < sizeof(wchar_t))
        return {};
    // Two more units: a list the driver stored without its final NULs still ends.
    std::vector<wchar_t> list(size / sizeof(wchar_t) + 2, L'\0');
    DWORD type = 0;
    if (!api.get_device_property(set, &device, SPDRP_HARDWAREID, &type,
                                 reinterpret_cast<BYTE*>(list.data()), size, nullptr) ||
        type != REG_MULTI_SZ)
        return {};
    std::vector<std::wstring> ids;
    for (const wchar_t* id = list.data(); *id != L'\0'; id += wcslen(id) + 1)
        ids.emplace_back(id);
    return ids;
}

} // namespace

std::optional<SerialPortInfo> describe_com_port(const ComPortDevice& device) {
    if (!device.port_name || device.port_name->empty())
        return std::nullopt;
    auto name = support::win32::narrow(*device.port_name);
    if (!name)
        return std::nullopt;
    SerialPortInfo info;
    info.name = std::move(*name);

    std::vector<std::wstring_view> ids(device.hardware_ids.begin(), device.hardware_ids.end());
    if (device.instance_id)
        ids.push_back(*device.instance_id);
    const bool usb = std::ranges::any_of(ids, is_usb_id);
    const bool bluetooth = std::ranges::any_of(
        ids, [](std::wstring_view id) { return starts_with_ignoring_case(id, L"BTHENUM\\"); });
    if (usb) {
        info.transport = SerialTransport::Usb;
        for (std::wstring_view id : ids)
            if (is_usb_id(id) && (info.usb = usb_ids_of(id)))
                break;
        for (const auto& candidate : {device.instance_id, device.parent_instance_id})
            if (candidate && (info.serial_number = usb_serial_number(*candidate)))
                break;
    } else if (bluetooth) {
        info.transport = SerialTransport::Bluetooth;
    }
    return info;
}

const SetupApi& system_setupapi() {
    static const SetupApi api{
        SetupDiGetClassDevsW,
        SetupDiEnumDeviceInfo,
        SetupDiDestroyDeviceInfoList,
        SetupDiOpenDevRegKey,
        RegGetValueW,
        RegCloseKey,
        SetupDiGetDeviceRegistryPropertyW,
        CM_Get_Device_ID_Size,
        CM_Get_Device_IDW,
        CM_Get_Parent,
    };
    return api;
}

SerialResult<std::vector<ComPortDevice>> query_com_port_devices(const SetupApi& api) {
    HDEVINFO set = api.get_class_devices(&COM_PORT_INTERFACE, nullptr, nullptr,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return last_failure();
    std::vector<ComPortDevice> devices;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        if (!api.enum_device_info(set, index, &data)) {
            const DWORD code = GetLastError();
            api.destroy_device_info_list(set);
            if (code == ERROR_NO_MORE_ITEMS)
                return devices;
            return failure(code);
        }
        ComPortDevice device;
        device.port_name = port_name(api, set, data);
        device.hardware_ids = hardware_ids(api, set, data);
        device.instance_id = device_id(api, data.DevInst);
        if (DEVINST parent = 0; api.get_parent(&parent, data.DevInst, 0) == CR_SUCCESS)
            device.parent_instance_id = device_id(api, parent);
        devices.push_back(std::move(device));
    }
}

SerialResult<std::vector<ComPortDevice>> query_com_port_devices() {
    return query_com_port_devices(system_setupapi());
}

std::unique_ptr<SerialBackend> make_win32_serial_backend(ComPortDeviceSource source) {
    return std::make_unique<Win32SerialBackend>(std::move(source));
}

SerialBackend& win32_serial_backend() {
    static const std::unique_ptr<SerialBackend> backend =
        make_win32_serial_backend([] { return query_com_port_devices(); });
    return *backend;
}

} // namespace kestrin_core
