// The engine's error: every operation that can fail in an expected way returns
// std::expected<T, LinkError>.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "support/os_error.h"

namespace kestrin_core {

class LinkError {
public:
    // Numbered and ordered as the engine has always reported them.
    enum class Kind : std::uint8_t {
        ConnectionError = 0,
        DeviceNotFoundError = 1,
        IoError = 2,
        Timeout = 3,
    };

    static LinkError connection_error() { return LinkError(Kind::ConnectionError, {}); }
    static LinkError device_not_found() { return LinkError(Kind::DeviceNotFoundError, {}); }
    static LinkError io_error(support::OsError error) {
        return LinkError(Kind::IoError, std::move(error));
    }
    static LinkError timeout() { return LinkError(Kind::Timeout, {}); }

    Kind kind() const { return kind_; }
    // The operating system's error; present exactly for Kind::IoError.
    const std::optional<support::OsError>& os_error() const { return os_error_; }

    bool operator==(const LinkError&) const = default;

private:
    LinkError(Kind kind, std::optional<support::OsError> error)
        : kind_(kind), os_error_(std::move(error)) {}

    Kind kind_;
    std::optional<support::OsError> os_error_;
};

// "ConnectionError", "DeviceNotFoundError", "IoError(<os error debug text>)" or "Timeout".
std::string format_link_error(const LinkError& error);

template <typename T = void>
using LinkResult = std::expected<T, LinkError>;

} // namespace kestrin_core
