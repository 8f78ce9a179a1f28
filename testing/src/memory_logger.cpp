/*
 * Keeps every log record in memory, behind a mutex, so tests can inspect it. Records are copied
 * into owned strings when logged. lines() renders them with the logging library's own formatter.
 */
#include "testing/memory_logger.h"

namespace testing_support {

// The fields not captured are passed empty and zero. The last character of the formatted text is
// dropped so that lines compare without their terminator.
std::string CapturedRecord::line() const {
    std::string text =
        support::log::format_line(support::log::Record{level, target, module_path, message, {}, 0});
    text.pop_back();
    return text;
}

// The record's views are copied into owned strings because a record is only available during this
// call. A missing module path is stored as "<unnamed>".
void MemoryLogger::log(const support::log::Record& record) noexcept {
    std::lock_guard lock(mutex_);
    records_.push_back(CapturedRecord{record.level, std::string(record.target),
                                      std::string(record.module_path.value_or("<unnamed>")),
                                      std::string(record.message)});
}

std::vector<CapturedRecord> MemoryLogger::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

// Takes a snapshot through records() and formats it without holding the lock.
std::vector<std::string> MemoryLogger::lines() const {
    std::vector<std::string> out;
    for (const CapturedRecord& record : records())
        out.push_back(record.line());
    return out;
}

void MemoryLogger::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

} // namespace testing_support
