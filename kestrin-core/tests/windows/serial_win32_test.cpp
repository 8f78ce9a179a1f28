/*
 * Tests the Win32 serial back end's device listing and its error classification. describe_com_port
 * turns a ComPortDevice, meaning the port name, the hardware ids, the instance id and the parent
 * id, into a SerialPortInfo, or into nothing when there is no port name. backend_listing builds a
 * back end from a fixed device list. FakeSetupApi answers the SetupAPI and device-tree calls
 * through a function table whose static callbacks reach the running fixture, so
 * query_com_port_devices can be checked for the values it reads and for closing every list and key
 * it opens.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

#include "kestrin_core/backends/serial_win32.h"

#include "kestrin_core/backends/setupapi.h"
#include "kestrin_core/serial_connection.h"
#include "support/backends/win32.h"
#include "testing/memory_logger.h"
#include "testing/scoped_serial_backend.h"

namespace {

using kestrin_core::ComPortDevice;
using kestrin_core::SerialPortInfo;
using kestrin_core::SerialTransport;
using kestrin_core::UsbIds;

// One describe_com_port case: a label for failures, the input device and the expected description.
struct DescribeCase {
    const char* what;
    ComPortDevice device;
    std::optional<SerialPortInfo> expected;
};

// The cases show that the serial number comes from the parent for an interface (MI_) and from the
// device's own instance id otherwise. An instance id with & in its last part yields no serial
// number, and Bluetooth and ACPI ids give their own transports.
const DescribeCase DESCRIBE_CASES[] = {
    {"one interface of a composite device: the serial number is the parent's",
     {L"COM7",
      {L"USB\\VID_2E8A&PID_1FE5&REV_0100&MI_00", L"USB\\VID_2E8A&PID_1FE5&MI_00"},
      L"USB\\VID_2E8A&PID_1FE5&MI_00\\6&2D1E8C3&0&0000",
      L"USB\\VID_2E8A&PID_1FE5\\E6614C311B4A7F2C"},
     SerialPortInfo{"COM7", SerialTransport::Usb, UsbIds{0x2E8A, 0x1FE5}, "E6614C311B4A7F2C"}},
    {"a whole USB device: the serial number is its own, not its hub's",
     {L"COM3",
      {L"USB\\VID_0403&PID_6015&REV_1000", L"USB\\VID_0403&PID_6015"},
      L"USB\\VID_0403&PID_6015\\DK0AHBX1",
      L"USB\\ROOT_HUB30\\4&1B2D6A&0&0"},
     SerialPortInfo{"COM3", SerialTransport::Usb, UsbIds{0x0403, 0x6015}, "DK0AHBX1"}},
    {"a device without a serial number gets an id the system made up, which is none",
     {L"COM4",
      {L"USB\\VID_1A86&PID_7523&REV_0264"},
      L"USB\\VID_1A86&PID_7523\\5&2B3C4D5&0&2",
      L"USB\\ROOT_HUB30\\4&1B2D6A&0&0"},
     SerialPortInfo{"COM4", SerialTransport::Usb, UsbIds{0x1A86, 0x7523}, std::nullopt}},
    {"a converter's own bus driver still names the USB ids",
     {L"COM12",
      {L"FTDIBUS\\COMPORT&VID_0403&PID_6001"},
      L"FTDIBUS\\VID_0403+PID_6001+A10K1234A\\0000",
      L"USB\\VID_0403&PID_6001\\A10K1234"},
     SerialPortInfo{"COM12", SerialTransport::Usb, UsbIds{0x0403, 0x6001}, "A10K1234"}},
    {"ids in lower case",
     {L"COM8", {L"usb\\vid_2e8a&pid_1fe5&mi_00"}, std::nullopt, std::nullopt},
     SerialPortInfo{"COM8", SerialTransport::Usb, UsbIds{0x2E8A, 0x1FE5}, std::nullopt}},
    {"a USB port whose ids cannot be read is USB without ids",
     {L"COM9", {L"USB\\VID_2E8G&PID_1FE5"}, std::nullopt, std::nullopt},
     SerialPortInfo{"COM9", SerialTransport::Usb, std::nullopt, std::nullopt}},
    {"a Bluetooth serial link",
     {L"COM10",
      {L"BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_LOCALMFG&0002"},
      L"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&1A2B3C&0&000000000000_0",
      std::nullopt},
     SerialPortInfo{"COM10", SerialTransport::Bluetooth, std::nullopt, std::nullopt}},
    {"a port on the main board",
     {L"COM1", {L"ACPI\\PNP0501", L"*PNP0501"}, L"ACPI\\PNP0501\\0", L"ACPI_HAL\\PNP0C08\\0"},
     SerialPortInfo{"COM1", SerialTransport::Native, std::nullopt, std::nullopt}},
    {"a device without a port name is not listed",
     {std::nullopt, {L"USB\\VID_2E8A&PID_1FE5&MI_00"}, std::nullopt, std::nullopt},
     std::nullopt},
    {"nor is one with an empty port name",
     {L"", {L"USB\\VID_2E8A&PID_1FE5&MI_00"}, std::nullopt, std::nullopt},
     std::nullopt},
};

// Each case is reported with its label when it fails.
TEST(ComPortListing, DevicesAreDescribedFromTheirIds) {
    for (const DescribeCase& c : DESCRIBE_CASES)
        EXPECT_EQ(kestrin_core::describe_com_port(c.device), c.expected) << c.what;
}

// Makes a back end whose enumeration always returns a copy of devices.
std::unique_ptr<kestrin_core::SerialBackend> backend_listing(std::vector<ComPortDevice> devices) {
    return kestrin_core::make_win32_serial_backend(
        [devices]() -> kestrin_core::SerialResult<std::vector<ComPortDevice>> { return devices; });
}

// COM1 does not carry the synthesizer's ids and the nameless device cannot be opened, so COM31 is
// the first match. Its open fails, and the two log lines show that COM32 is never tried.
TEST(ComPortListing, TheFirstMatchingPortIsOpenedAndItsRefusalCarriesTheSystemsError) {
    const std::vector<std::wstring> synth_ids = {L"USB\\VID_2E8A&PID_1FE5&MI_00"};
    auto backend = backend_listing({
        {L"COM1", {L"ACPI\\PNP0501"}, std::nullopt, std::nullopt},
        {std::nullopt, synth_ids, std::nullopt, std::nullopt},
        {L"COM31", synth_ids, std::nullopt, std::nullopt},
        {L"COM32", synth_ids, std::nullopt, std::nullopt},
    });
    testing_support::ScopedSerialBackend installed(*backend);
    testing_support::ScopedMemoryLogger logger;

    auto opened = kestrin_core::open_serial_connection();

    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), kestrin_core::LinkError::Kind::ConnectionError);
    const auto lines = logger->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO [kestrin_core::serial_connection] Found Orvane at port COM31");
    // No COM31 exists: the system's own code and kind are in the line.
    EXPECT_THAT(lines[1], ::testing::StartsWith("ERROR [kestrin_core::serial_connection] Couldn't "
                                                "connect to serial port: Os { code: 2, kind: "
                                                "NotFound, message: \""));
}

// SetupAPI as a system with USB devices answers it, for one test at a time.
struct FakeDevice {
    // nullopt makes the registry read of PortName return ERROR_FILE_NOT_FOUND.
    std::optional<std::wstring> port_name;
    // The hardware-id list as the driver stored it.
    std::wstring stored_hardware_ids;
    // Returned for the device's own handle; parent_id is returned for the parent's handle.
    std::wstring instance_id;
    // nullopt makes the parent lookup fail with CR_NO_SUCH_DEVNODE.
    std::optional<std::wstring> parent_id;
};

// Points current at itself for the test's life, so fixtures must not overlap.
class FakeSetupApi : public ::testing::Test {
protected:
    FakeSetupApi() { current = this; }
    ~FakeSetupApi() override { current = nullptr; }

    // Device i is enumerated at index i and has handle 100 + i.
    std::vector<FakeDevice> devices;
    // How the enumeration ends after the last device.
    DWORD end_of_devices = ERROR_NO_MORE_ITEMS;
    bool refuse_listing = false;
    // Opened lists and keys add 1 and closed ones subtract 1, so 0 after a query means each one
    // was closed.
    int open_lists = 0;
    int open_keys = 0;

    // Built once and shared by every test; the callbacks find the live fixture through current.
    static const kestrin_core::SetupApi& api() {
        static const kestrin_core::SetupApi table{
            get_class_devices, enum_device_info, destroy_list, open_device_key, get_value,
            close_key,         get_property,     id_size,      device_id,       parent,
        };
        return table;
    }

private:
    static inline FakeSetupApi* current = nullptr;
    // Parent handles are the device's handle plus 100, so device_of can use the remainder for both
    // kinds. This holds only for fewer than 100 devices.
    static constexpr DEVINST FIRST_DEVICE = 100;
    static constexpr DEVINST FIRST_PARENT = 200;
    // A fixed value each callback checks for, so that only the listed handle is used.
    static HDEVINFO list_handle() { return reinterpret_cast<HDEVINFO>(0x1234); }

    // at() throws for a handle the fixture never gave out.
    static const FakeDevice& device_of(DEVINST instance) {
        return current->devices.at(instance % 100);
    }
    // A registry or property value as the system hands it out: sizes in bytes, a call with
    // too small a buffer tells the size it needs.
    static bool copy_out(const void* value, DWORD bytes, void* buffer, DWORD capacity,
                         DWORD* needed) {
        // The needed size is reported even when the copy fails, so a caller can ask with no buffer
        // and retry.
        if (needed != nullptr)
            *needed = bytes;
        if (buffer == nullptr || capacity < bytes)
            return false;
        std::memcpy(buffer, value, bytes);
        return true;
    }

    // The listing must ask only for present devices by interface. When refused, it fails the way
    // SetupAPI does, through the last error and INVALID_HANDLE_VALUE.
    static HDEVINFO WINAPI get_class_devices(const GUID*, PCWSTR, HWND, DWORD flags) {
        EXPECT_EQ(flags, DWORD{DIGCF_PRESENT | DIGCF_DEVICEINTERFACE});
        if (current->refuse_listing) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        ++current->open_lists;
        return list_handle();
    }
    static BOOL WINAPI enum_device_info(HDEVINFO list, DWORD index, PSP_DEVINFO_DATA data) {
        EXPECT_EQ(list, list_handle());
        // With two devices, index 2 ends the enumeration with end_of_devices.
        if (index >= current->devices.size()) {
            SetLastError(current->end_of_devices);
            return FALSE;
        }
        data->DevInst = FIRST_DEVICE + index;
        return TRUE;
    }
    static BOOL WINAPI destroy_list(HDEVINFO list) {
        EXPECT_EQ(list, list_handle());
        --current->open_lists;
        return TRUE;
    }
    // Encodes the device's handle as the key itself, so get_value can recover the device without a
    // table.
    static HKEY WINAPI open_device_key(HDEVINFO, PSP_DEVINFO_DATA data, DWORD, DWORD, DWORD,
                                       REGSAM) {
        ++current->open_keys;
        return reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(data->DevInst));
    }
    static LSTATUS WINAPI get_value(HKEY key, LPCWSTR, LPCWSTR name, DWORD flags, LPDWORD,
                                    PVOID buffer, LPDWORD size) {
        EXPECT_EQ(std::wstring_view(name), L"PortName");
        EXPECT_EQ(flags, DWORD{RRF_RT_REG_SZ});
        const auto& port =
            device_of(static_cast<DEVINST>(reinterpret_cast<std::uintptr_t>(key))).port_name;
        if (!port)
            return ERROR_FILE_NOT_FOUND;
        // The size counts the terminating NUL: "COM7" is 5 characters.
        const auto bytes = static_cast<DWORD>((port->size() + 1) * sizeof(wchar_t));
        // A query with no buffer succeeds and reports the size, as the registry does; a buffer
        // that is too small gets ERROR_MORE_DATA.
        if (copy_out(port->c_str(), bytes, buffer, *size, size) || buffer == nullptr)
            return ERROR_SUCCESS;
        return ERROR_MORE_DATA;
    }
    static LSTATUS WINAPI close_key(HKEY) {
        --current->open_keys;
        return ERROR_SUCCESS;
    }
    // Only the hardware ids may be asked for; the type is reported as REG_MULTI_SZ only on
    // success.
    static BOOL WINAPI get_property(HDEVINFO, PSP_DEVINFO_DATA data, DWORD property, PDWORD type,
                                    PBYTE buffer, DWORD capacity, PDWORD needed) {
        EXPECT_EQ(property, DWORD{SPDRP_HARDWAREID});
        const std::wstring& ids = device_of(data->DevInst).stored_hardware_ids;
        if (!copy_out(ids.data(), static_cast<DWORD>(ids.size() * sizeof(wchar_t)), buffer,
                      capacity, needed)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        if (type != nullptr)
            *type = REG_MULTI_SZ;
        return TRUE;
    }
    // Handles from 200 upward are parents and answer with the device's parent_id.
    static std::optional<std::wstring> id_of(DEVINST instance) {
        if (instance >= FIRST_PARENT)
            return device_of(instance).parent_id;
        return device_of(instance).instance_id;
    }
    // The length is in characters, without the NUL that device_id then needs room for.
    static CONFIGRET WINAPI id_size(PULONG length, DEVINST instance, ULONG) {
        const auto id = id_of(instance);
        if (!id)
            return CR_NO_SUCH_DEVNODE;
        *length = static_cast<ULONG>(id->size());
        return CR_SUCCESS;
    }
    static CONFIGRET WINAPI device_id(DEVINST instance, PWSTR buffer, ULONG capacity, ULONG) {
        const auto id = id_of(instance);
        if (!id)
            return CR_NO_SUCH_DEVNODE;
        // The buffer must hold the id plus its NUL; "ACPI\PNP0501\0" needs 16 characters.
        if (capacity < id->size() + 1)
            return CR_BUFFER_SMALL;
        std::wmemcpy(buffer, id->c_str(), id->size() + 1);
        return CR_SUCCESS;
    }
    // Hands out 200 + the device's index, so a later id_of(parent) reaches the same device's
    // parent_id.
    static CONFIGRET WINAPI parent(PDEVINST parent, DEVINST instance, ULONG) {
        if (!device_of(instance).parent_id)
            return CR_NO_SUCH_DEVNODE;
        *parent = FIRST_PARENT + (instance - FIRST_DEVICE);
        return CR_SUCCESS;
    }
};

// The second device's ids lack the final NULs and it has no port name or parent, yet it is still
// listed with a single id.
TEST_F(FakeSetupApi, EachDeviceIsAskedForItsPortNameIdsAndParentAndEverythingIsClosed) {
    using namespace std::string_literals;
    devices = {
        {L"COM7", L"USB\\VID_2E8A&PID_1FE5&REV_0100&MI_00\0USB\\VID_2E8A&PID_1FE5&MI_00\0\0"s,
         L"USB\\VID_2E8A&PID_1FE5&MI_00\\6&2D1E8C3&0&0000",
         L"USB\\VID_2E8A&PID_1FE5\\E6614C311B4A7F2C"},
        // A driver that stored its one id without the list's final NULs, and a device without
        // a port name or a parent.
        {std::nullopt, L"ACPI\\PNP0501"s, L"ACPI\\PNP0501\\0", std::nullopt},
    };

    auto listed = kestrin_core::query_com_port_devices(api());

    ASSERT_TRUE(listed.has_value()) << listed.error().debug_text();
    EXPECT_EQ(*listed,
              (std::vector<ComPortDevice>{
                  {L"COM7",
                   {L"USB\\VID_2E8A&PID_1FE5&REV_0100&MI_00", L"USB\\VID_2E8A&PID_1FE5&MI_00"},
                   L"USB\\VID_2E8A&PID_1FE5&MI_00\\6&2D1E8C3&0&0000",
                   L"USB\\VID_2E8A&PID_1FE5\\E6614C311B4A7F2C"},
                  {std::nullopt, {L"ACPI\\PNP0501"}, L"ACPI\\PNP0501\\0", std::nullopt},
              }));
    // Every list and key opened during the query was closed.
    EXPECT_EQ(open_lists, 0);
    EXPECT_EQ(open_keys, 0);

    // list_ports drops the device without a port name, leaving only COM7 described.
    auto backend = kestrin_core::make_win32_serial_backend(
        [] { return kestrin_core::query_com_port_devices(api()); });
    EXPECT_EQ(backend->list_ports(),
              (std::vector<SerialPortInfo>{
                  {"COM7", SerialTransport::Usb, UsbIds{0x2E8A, 0x1FE5}, "E6614C311B4A7F2C"}}));
}

TEST_F(FakeSetupApi, AListingThatFailsIsTheSystemsErrorAndLeavesNothingOpen) {
    devices = {{L"COM3", L"USB\\VID_0403&PID_6015\0\0", L"USB\\VID_0403&PID_6015\\DK0AHBX1",
                std::nullopt}};
    // The listing call itself is refused, and its error is returned unchanged.
    refuse_listing = true;
    auto refused = kestrin_core::query_com_port_devices(api());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), support::win32::error(ERROR_ACCESS_DENIED));

    refuse_listing = false;
    // An enumeration that ends with anything but ERROR_NO_MORE_ITEMS is a failure, not an empty
    // end.
    end_of_devices = ERROR_INVALID_DATA;
    auto broken = kestrin_core::query_com_port_devices(api());
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), support::win32::error(ERROR_INVALID_DATA));
    // The list and keys are closed after a failed enumeration too.
    EXPECT_EQ(open_lists, 0);
    EXPECT_EQ(open_keys, 0);
}

TEST(ComPortListing, TheSystemsListingCanBeAsked) {
    // The machine may have no port at all; what matters is that every call is accepted.
    auto devices = kestrin_core::query_com_port_devices();
    ASSERT_TRUE(devices.has_value()) << devices.error().debug_text();
    // Each device the system lists has at least one hardware id.
    for (const ComPortDevice& device : *devices)
        EXPECT_FALSE(device.hardware_ids.empty());
}

TEST(SerialErrors, SystemCodesThatShareAnErrnoNumberAreNeitherTimeoutsNorInterruptions) {
    // ERROR_TOO_MANY_OPEN_FILES is 4, the errno number of EINTR; 138 is ETIMEDOUT's here.
    // Taken for an interruption, a failing drain would retry for ever.
    for (unsigned long code : {4ul, 138ul, 995ul /* ERROR_OPERATION_ABORTED */}) {
        // Built as a Windows-sourced error, so classifying it by its number alone would confuse it
        // with errno values.
        const support::OsError error = support::win32::error(code);
        EXPECT_FALSE(kestrin_core::is_interrupted(error)) << code;
        EXPECT_FALSE(kestrin_core::is_timed_out(error)) << code;
    }
    // The same meanings are still recognized when they come from errno.
    EXPECT_TRUE(kestrin_core::is_timed_out(support::OsError::from_errno(ETIMEDOUT)));
    EXPECT_TRUE(kestrin_core::is_interrupted(support::OsError::from_errno(EINTR)));
}

} // namespace
