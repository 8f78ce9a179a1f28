// The SetupAPI and configuration-manager calls that list the COM port devices, as a table: the
// listing runs on the system's functions, or on a test's, which can answer as a system with
// USB devices does.
#pragma once

#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <vector>

#include "kestrin_core/backends/serial_win32.h"

namespace kestrin_core {

struct SetupApi {
    decltype(&SetupDiGetClassDevsW) get_class_devices;
    decltype(&SetupDiEnumDeviceInfo) enum_device_info;
    decltype(&SetupDiDestroyDeviceInfoList) destroy_device_info_list;
    decltype(&SetupDiOpenDevRegKey) open_device_key;
    decltype(&RegGetValueW) get_value;
    decltype(&RegCloseKey) close_key;
    decltype(&SetupDiGetDeviceRegistryPropertyW) get_device_property;
    decltype(&CM_Get_Device_ID_Size) get_device_id_size;
    decltype(&CM_Get_Device_IDW) get_device_id;
    decltype(&CM_Get_Parent) get_parent;
};

// The system's own functions.
const SetupApi& system_setupapi();

// The present devices of the COM port interface class, described through `api`.
SerialResult<std::vector<ComPortDevice>> query_com_port_devices(const SetupApi& api);

} // namespace kestrin_core
