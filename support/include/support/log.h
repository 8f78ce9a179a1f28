// The logging facade that every module writes through.
//
// A record carries a level, a target (where it comes from), an optional module path and
// the message. Call sites name their module once per source file:
//
//     constexpr std::string_view LOG_TARGET = "kestrin_core::serial_connection";
//     LOG_DEBUG("Sending length: {}", len);
//
// The macros compare the level first and format nothing when it is disabled. Until a logger
// is installed nothing is enabled, so logging before start-up costs one comparison.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace support::log {

// Numbered as the log line's severity order: a lower number is more severe.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;
    std::optional<std::string_view> module_path;
    std::string_view message;
    std::string_view file;
    unsigned line;
};

// Receives every enabled record, from any thread at once.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void log(const Record& record) noexcept = 0;
};

namespace detail {
inline std::atomic<std::uint8_t> max_level{0};
}

inline bool enabled(Level level) {
    return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

inline bool any_enabled() { return detail::max_level.load(std::memory_order_relaxed) != 0; }

// Installs the process-wide logger and enables every level up to `max`. The logger must
// outlive every thread that logs; passing nullptr disables logging again (tests only).
void set_logger(Logger* logger, Level max = Level::Trace);

// Hands a record to the installed logger; a record that cannot be written is lost silently.
void dispatch(const Record& record) noexcept;

// `text` from outside the program (a path, a port name, a library's or the system's message)
// made safe to log: every control character becomes an escape ("\n", "\r", "\t", "\x1b",
// "\u{85}", "\u{2028}"), so such a text can never end a record's line early or forge another
// record. Everything else, invalid UTF-8 included, is kept byte for byte.
//
//     LOG_INFO("Found Orvane at port {}", support::log::escaped(port.name));
std::string escaped(std::string_view text);

template <typename... Args>
void write(Level level, std::string_view target, std::string_view file, unsigned line,
           fmt::format_string<Args...> format, Args&&... args) {
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    dispatch(Record{level, target, target, message, file, line});
}

} // namespace support::log

#define SUPPORT_LOG(level, ...)                                                                    \
    do {                                                                                           \
        if (::support::log::enabled(level))                                                        \
            ::support::log::write(level, LOG_TARGET, __FILE__, __LINE__, __VA_ARGS__);             \
    } while (0)

#define LOG_ERROR(...) SUPPORT_LOG(::support::log::Level::Error, __VA_ARGS__)
#define LOG_WARN(...) SUPPORT_LOG(::support::log::Level::Warn, __VA_ARGS__)
#define LOG_INFO(...) SUPPORT_LOG(::support::log::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(...) SUPPORT_LOG(::support::log::Level::Debug, __VA_ARGS__)
#define LOG_TRACE(...) SUPPORT_LOG(::support::log::Level::Trace, __VA_ARGS__)
