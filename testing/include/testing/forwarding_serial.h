// A serial port and a serial back end that pass every call on to other ones. Tests and
// benchmarks derive from them to watch or change a few calls and leave the rest alone.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kestrin_core/serial_port.h"

namespace testing_support {

class ForwardingSerialPort : public kestrin_core::SerialPort {
public:
    explicit ForwardingSerialPort(std::unique_ptr<kestrin_core::SerialPort> inner)
        : inner_(std::move(inner)) {}

    kestrin_core::SerialResult<> purge() override { return inner_->purge(); }
    kestrin_core::SerialResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        return inner_->read(buffer);
    }
    kestrin_core::SerialResult<std::uint8_t> read_byte() override { return inner_->read_byte(); }
    kestrin_core::SerialResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        return inner_->write(bytes);
    }

protected:
    // Closes the port underneath now, before this one goes.
    void close_inner() { inner_.reset(); }

private:
    std::unique_ptr<kestrin_core::SerialPort> inner_;
};

class ForwardingSerialBackend : public kestrin_core::SerialBackend {
public:
    explicit ForwardingSerialBackend(kestrin_core::SerialBackend& inner) : inner_(inner) {}

    kestrin_core::SerialResult<std::vector<kestrin_core::SerialPortInfo>> list_ports() override {
        return inner_.list_ports();
    }
    kestrin_core::SerialResult<std::unique_ptr<kestrin_core::SerialPort>>
    open(std::string_view name, const kestrin_core::SerialSettings& settings) override {
        auto port = inner_.open(name, settings);
        if (!port)
            return port;
        return wrap(std::move(*port));
    }

protected:
    // What open() hands out for a port the back end underneath opened.
    virtual std::unique_ptr<kestrin_core::SerialPort>
    wrap(std::unique_ptr<kestrin_core::SerialPort> port) {
        return port;
    }

private:
    kestrin_core::SerialBackend& inner_;
};

} // namespace testing_support
