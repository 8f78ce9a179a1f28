// Installs a serial back end as the process's for the lifetime of the guard. Header-only: a
// test that uses it links the engine anyway.
#pragma once

#include "kestrin_core/serial_port.h"

namespace testing_support {

class ScopedSerialBackend {
public:
    explicit ScopedSerialBackend(kestrin_core::SerialBackend& backend) {
        kestrin_core::set_serial_backend(&backend);
    }
    ~ScopedSerialBackend() { kestrin_core::set_serial_backend(nullptr); }
    ScopedSerialBackend(const ScopedSerialBackend&) = delete;
    ScopedSerialBackend& operator=(const ScopedSerialBackend&) = delete;
};

} // namespace testing_support
