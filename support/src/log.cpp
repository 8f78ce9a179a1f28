#include "support/log.h"

namespace support::log {
namespace {
std::atomic<Logger*> installed{nullptr};
}

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return "WARN";
    case Level::Info:
        return "INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    }
    return "TRACE";
}

void set_logger(Logger* logger, Level max) {
    installed.store(logger, std::memory_order_release);
    detail::max_level.store(logger ? static_cast<std::uint8_t>(max) : 0, std::memory_order_relaxed);
}

void dispatch(const Record& record) noexcept {
    if (Logger* logger = installed.load(std::memory_order_acquire))
        logger->log(record);
}

} // namespace support::log
