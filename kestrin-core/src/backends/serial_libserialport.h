// The serial back end on libserialport, the process's default.
#pragma once

#include "kestrin_core/serial_port.h"

namespace kestrin_core {

SerialBackend& libserialport_backend();

} // namespace kestrin_core
