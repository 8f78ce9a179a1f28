/*
 * Renders a LinkError's kind as text for debugging. IoError encloses the OS error's text in
 * parentheses, and the parentheses are empty when there is none.
 */
#include "kestrin_core/link_error.h"

namespace kestrin_core {

std::string format_link_error(const LinkError& error) {
    switch (error.kind()) {
    case LinkError::Kind::ConnectionError:
        return "ConnectionError";
    case LinkError::Kind::DeviceNotFoundError:
        return "DeviceNotFoundError";
    case LinkError::Kind::IoError:
        return "IoError(" + (error.os_error() ? error.os_error()->debug_text() : std::string()) +
               ")";
    case LinkError::Kind::Timeout:
        return "Timeout";
    }
    // Reached only for a kind outside the listed cases.
    return "ConnectionError";
}

} // namespace kestrin_core
