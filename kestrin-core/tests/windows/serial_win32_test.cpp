#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrin_core/backends/serial_win32.h"
#include "kestrin_core/serial_connection.h"
#include "support/backends/win32.h"
#include "testing/memory_logger.h"

namespace {

using kestrin_core::ComPortDevice;
using kestrin_core::SerialPortInfo;
using kestrin_core::SerialTransport;
using kestrin_core::UsbIds;

struct DescribeCase {
    const char* what;
    ComPortDevice device;
    std::optional<SerialPortInfo> expected;
};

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

TEST(ComPortListing, DevicesAreDescribedFromTheirIds) {
    for (const DescribeCase& c : DESCRIBE_CASES)
        EXPECT_EQ(kestrin_core::describe_com_port(c.device), c.expected) << c.what;
}

std::unique_ptr<kestrin_core::SerialBackend> backend_listing(std::vector<ComPortDevice> devices) {
    return kestrin_core::make_win32_serial_backend(
        [devices]() -> kestrin_core::SerialResult<std::vector<ComPortDevice>> { return devices; });
}

TEST(ComPortListing, TheFirstMatchingPortIsOpenedAndItsRefusalCarriesTheSystemsError) {
    const std::vector<std::wstring> synth_ids = {L"USB\\VID_2E8A&PID_1FE5&MI_00"};
    auto backend = backend_listing({
        {L"COM1", {L"ACPI\\PNP0501"}, std::nullopt, std::nullopt},
        {std::nullopt, synth_ids, std::nullopt, std::nullopt},
        {L"COM31", synth_ids, std::nullopt, std::nullopt},
        {L"COM32", synth_ids, std::nullopt, std::nullopt},
    });
    kestrin_core::ScopedSerialBackend installed(*backend);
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

TEST(ComPortListing, TheSystemsListingCanBeAsked) {
    // The machine may have no port at all; what matters is that every call is accepted.
    auto devices = kestrin_core::query_com_port_devices();
    ASSERT_TRUE(devices.has_value()) << devices.error().debug_text();
    for (const ComPortDevice& device : *devices)
        EXPECT_FALSE(device.hardware_ids.empty());
}

TEST(SerialErrors, SystemCodesThatShareAnErrnoNumberAreNeitherTimeoutsNorInterruptions) {
    // ERROR_TOO_MANY_OPEN_FILES is 4, the errno number of EINTR; 138 is ETIMEDOUT's here.
    // Taken for an interruption, a failing drain would retry for ever.
    for (unsigned long code : {4ul, 138ul, 995ul /* ERROR_OPERATION_ABORTED */}) {
        const support::OsError error = support::win32::error(code);
        EXPECT_FALSE(kestrin_core::is_interrupted(error)) << code;
        EXPECT_FALSE(kestrin_core::is_timed_out(error)) << code;
    }
    EXPECT_TRUE(kestrin_core::is_timed_out(support::OsError::from_errno(ETIMEDOUT)));
    EXPECT_TRUE(kestrin_core::is_interrupted(support::OsError::from_errno(EINTR)));
}

} // namespace
