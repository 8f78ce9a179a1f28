// A logger that keeps every record in memory, for tests that check log lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/file_logger.h"
#include "support/log.h"

namespace testing_support {

struct CapturedRecord {
    support::log::Level level;
    std::string target;
    std::string module_path;
    std::string message;

    // The record as the log file shows it, without the final line feed.
    std::string line() const;
};

class MemoryLogger final : public support::log::Logger {
public:
    void log(const support::log::Record& record) noexcept override;

    std::vector<CapturedRecord> records() const;
    // Every record as its log-file line, without line feeds at the end.
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

// Installs a MemoryLogger for the lifetime of the guard.
class ScopedMemoryLogger {
public:
    ScopedMemoryLogger() { support::log::set_logger(&logger_); }
    ~ScopedMemoryLogger() { support::log::set_logger(nullptr); }
    ScopedMemoryLogger(const ScopedMemoryLogger&) = delete;
    ScopedMemoryLogger& operator=(const ScopedMemoryLogger&) = delete;

    MemoryLogger& operator*() { return logger_; }
    MemoryLogger* operator->() { return &logger_; }

private:
    MemoryLogger logger_;
};

} // namespace testing_support
