/*
 * Asks the desktop's settings portal for the color-scheme setting and maps its answer to
 * ColorScheme. Each public entry point opens its own connection, to the user bus or to a given
 * address, and hands it to ask. ask sets the call timeout and tries ReadOne, falling back to Read,
 * whose value comes wrapped in one more variant. Any failure to connect, call or parse, and any
 * value other than dark or light, yields ColorScheme::Unknown. The connection is closed when the
 * entry point returns.
 */
#include "trellis/backends/color_scheme_portal.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include <systemd/sd-bus.h>

namespace trellis {
namespace {

constexpr const char* PORTAL_SERVICE = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SETTINGS_INTERFACE = "org.freedesktop.portal.Settings";
constexpr const char* APPEARANCE_NAMESPACE = "org.freedesktop.appearance";
constexpr const char* COLOR_SCHEME_KEY = "color-scheme";

// Only these two portal values are recognized; ask maps any other number to Unknown.
constexpr std::uint32_t PORTAL_DARK = 1;
constexpr std::uint32_t PORTAL_LIGHT = 2;

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// `value` is empty on any failure. `timed_out` is set only when the call itself failed with
// -ETIMEDOUT.
struct Answer {
    std::optional<std::uint32_t> value;
    // No answer came in time: asking again would only wait as long once more.
    bool timed_out = false;
};

// Calls `method` and reads the uint32 inside `wrapping` nested variants.
Answer read_setting(sd_bus* bus, const char* method, int wrapping) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw_reply = nullptr;
    int rc = sd_bus_call_method(bus, PORTAL_SERVICE, PORTAL_PATH, SETTINGS_INTERFACE, method,
                                &error, &raw_reply, "ss", APPEARANCE_NAMESPACE, COLOR_SCHEME_KEY);
    // The error is freed at once, since only rc decides what happens next.
    sd_bus_error_free(&error);
    MessagePtr reply(raw_reply);
    if (rc < 0)
        return Answer{std::nullopt, rc == -ETIMEDOUT};
    // With wrapping 1, one variant holding "u" is entered. With wrapping 2, a variant holding "v"
    // and then one holding "u". A non-positive result leaves the answer empty but not timed out.
    for (int level = 0; level < wrapping; ++level) {
        const char* contents = level + 1 < wrapping ? "v" : "u";
        if (sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_VARIANT, contents) <= 0)
            return Answer{};
    }
    std::uint32_t value = 0;
    if (sd_bus_message_read_basic(reply.get(), SD_BUS_TYPE_UINT32, &value) <= 0)
        return Answer{};
    return Answer{value, false};
}

ColorScheme ask(sd_bus* bus, std::chrono::milliseconds timeout) {
    // sd-bus takes the timeout in microseconds. Set on the bus, it applies to both calls below.
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout);
    if (sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(usec.count())) < 0)
        return ColorScheme::Unknown;
    Answer answer = read_setting(bus, "ReadOne", 1);
    // Read is tried only when ReadOne failed without timing out, so a silent portal costs one
    // timeout, not two.
    if (!answer.value && !answer.timed_out)
        answer = read_setting(bus, "Read", 2);
    if (!answer.value)
        return ColorScheme::Unknown;
    switch (*answer.value) {
    case PORTAL_DARK:
        return ColorScheme::Dark;
    case PORTAL_LIGHT:
        return ColorScheme::Light;
    default:
        return ColorScheme::Unknown;
    }
}

} // namespace

ColorScheme query_desktop_color_scheme(std::chrono::milliseconds timeout) {
    sd_bus* raw = nullptr;
    // Connects to the current user's session bus.
    if (sd_bus_open_user(&raw) < 0)
        return ColorScheme::Unknown;
    BusPtr bus(raw);
    return ask(bus.get(), timeout);
}

ColorScheme query_portal_color_scheme(const std::string& bus_address,
                                      std::chrono::milliseconds timeout) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0)
        return ColorScheme::Unknown;
    BusPtr bus(raw);
    // Acts as a bus client on the given address, and connects before asking; a failure at any step
    // gives Unknown.
    if (sd_bus_set_address(bus.get(), bus_address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus.get(), 1) < 0 || sd_bus_start(bus.get()) < 0)
        return ColorScheme::Unknown;
    return ask(bus.get(), timeout);
}

} // namespace trellis
