#include "support/fatal.h"

#include <fmt/format.h>

#include "backends/stack_trace.h"
#include "backends/thread_record.h"
#include "support/log.h"
#include "support/thread.h"

namespace support {

struct FatalError::Frames {
    std::vector<void*> addresses;
};

namespace {

constexpr std::size_t MAX_BACKTRACE_FRAMES = 128;

// The fatal error this thread raised last and has not reported yet.
std::optional<FatalError>& unreported() { return detail::this_thread_record().unreported; }

void write_hook_record(std::string_view message, std::string_view file, unsigned line,
                       std::string_view backtrace) noexcept {
    if (!log::any_enabled())
        return;
    try {
        std::string name = current_thread_name().value_or("<unnamed>");
        // A message may carry outside text (a path, a library's error): escaped, it keeps to
        // the record's first line, and only the backtrace follows on lines of its own.
        std::string text = fmt::format("thread '{}' panicked at '{}': {}:{}", name,
                                       log::escaped(message), file, line);
        if (!backtrace.empty()) {
            text.push_back('\n');
            text.append(backtrace);
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
        }
        log::dispatch(log::Record{log::Level::Error, "panic", FATAL_HOOK_MODULE, text, file, line});
    } catch (...) {
        // Nothing is left to report with.
    }
}

[[noreturn]] void on_terminate() noexcept {
    if (std::exception_ptr current = std::current_exception())
        report_fatal(current);
    else if (unreported())
        report_fatal(*unreported());
    else
        write_hook_record("terminate called without an active exception", "<unknown>", 0, "");
    std::_Exit(FATAL_EXIT_CODE);
}

} // namespace

FatalError::FatalError(std::string message, std::source_location where)
    : message_(std::move(message)), file_(where.file_name()), line_(where.line()) {
    try {
        // Skip this constructor and raise_fatal: the trace starts at the raising statement.
        frames_ =
            std::make_shared<const Frames>(Frames{detail::capture_stack(2, MAX_BACKTRACE_FRAMES)});
    } catch (...) {
        frames_.reset();
    }
}

std::string FatalError::backtrace_text() const {
    if (!frames_ || frames_->addresses.empty())
        return {};
    return detail::describe_stack(frames_->addresses);
}

void raise_fatal(std::string message, std::source_location where) {
    FatalError error(std::move(message), where);
    unreported() = error;
    throw error;
}

void raise_fatal(std::string_view message, std::string_view error_debug_text,
                 std::source_location where) {
    raise_fatal(fmt::format("{}: {}", message, error_debug_text), where);
}

void report_fatal(const FatalError& error) noexcept {
    std::string backtrace;
    try {
        backtrace = error.backtrace_text();
    } catch (...) {
    }
    write_hook_record(error.message(), error.file(), error.line(), backtrace);
    // Reported now; the one std::terminate is reporting stays until the process ends.
    if (unreported() && &*unreported() != &error)
        unreported().reset();
}

void report_fatal(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const FatalError& fatal) {
        report_fatal(fatal);
    } catch (const std::exception& e) {
        write_hook_record(e.what(), "<unknown>", 0, "");
    } catch (...) {
        write_hook_record(NON_TEXT_MESSAGE, "<unknown>", 0, "");
    }
}

void install_fatal_hook() { std::set_terminate(on_terminate); }

int run_ui_thread(const std::function<void()>& body) {
    set_current_thread_name("main");
    try {
        body();
        return 0;
    } catch (...) {
        report_fatal(std::current_exception());
        return FATAL_EXIT_CODE;
    }
}

} // namespace support
