/*
 * Installs one process-wide logger and forwards records to it, names the levels, and escapes
 * outside text so it stays on one line. set_logger publishes the pointer with release ordering and
 * dispatch reads it with acquire, so any thread that gets the pointer also sees the logger fully
 * built. The level threshold stored beside it is zero whenever no logger is installed.
 */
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
    // Reached only by a value outside the listed enumerators, which is then named like the most
    // verbose level.
    return "TRACE";
}

void set_logger(Logger* logger, Level max) {
    installed.store(logger, std::memory_order_release);
    // A null logger stores 0 whatever max is, so nothing counts as enabled until a logger is
    // installed.
    detail::max_level.store(logger ? static_cast<std::uint8_t>(max) : 0, std::memory_order_relaxed);
}

void dispatch(const Record& record) noexcept {
    if (Logger* logger = installed.load(std::memory_order_acquire))
        logger->log(record);
}

// Turns every byte that could end or rewrite a line into a visible escape and copies all other
// bytes unchanged, including bytes that are not UTF-8. The output is at least as long as the
// input, hence the reserve.
std::string escaped(std::string_view text) {
    constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = [&](std::size_t k) {
            // Reads 0 past the end, so a trailing 0xC2 or a cut 0xE2 0x80 matches no escape branch
            // and is copied as it is.
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
        };
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            // High nibble, then low nibble, as lowercase hex: byte 0x1B becomes \x1b.
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0xF]);
        } else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            // C1 controls: NEL (U+0085) ends a line for some readers.
            out += "\\u{";
            out.push_back(HEX[next(1) >> 4]);
            out.push_back(HEX[next(1) & 0xF]);
            out.push_back('}');
            // Skips the continuation byte already written out as the two hex digits.
            ++i;
        } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            // The line and paragraph separators.
            out += next(2) == 0xA8 ? "\\u{2028}" : "\\u{2029}";
            i += 2;
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    return out;
}

} // namespace support::log
