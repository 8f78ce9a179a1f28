#include "support/fatal.h"

#include <pthread.h>

#include <fmt/format.h>

#include "backends/stack_trace.h"
#include "support/log.h"

namespace support {

struct FatalError::Frames {
    std::vector<void*> addresses;
};

namespace {

constexpr std::size_t WORKER_STACK_SIZE = 2 * 1024 * 1024; // bytes
constexpr std::size_t MAX_BACKTRACE_FRAMES = 128;

// One thread-local object, not one per field: with mingw-w64's C++ runtime, a thread that
// has touched two thread-local objects with destructors in one file crashes as it ends.
struct ThreadRecord {
    std::optional<std::string> name;
    // The fatal error this thread raised last and has not reported yet. When an exception
    // leaves a noexcept function, std::terminate runs without an active exception to look at;
    // this keeps the message and place of the error that got there.
    std::optional<FatalError> unreported;
};
thread_local ThreadRecord this_thread;

void write_hook_record(std::string_view message, std::string_view file, unsigned line,
                       std::string_view backtrace) noexcept {
    if (!log::any_enabled())
        return;
    try {
        std::string name = this_thread.name.value_or("<unnamed>");
        std::string text =
            fmt::format("thread '{}' panicked at '{}': {}:{}", name, message, file, line);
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
    else if (this_thread.unreported)
        report_fatal(*this_thread.unreported);
    else
        write_hook_record("terminate called without an active exception", "<unknown>", 0, "");
    std::_Exit(FATAL_EXIT_CODE);
}

void* worker_entry(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    try {
        (*body)();
    } catch (...) {
        report_fatal(std::current_exception());
    }
    return nullptr;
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
    this_thread.unreported = error;
    throw error;
}

void raise_fatal(std::string_view message, std::string_view error_debug_text,
                 std::source_location where) {
    raise_fatal(fmt::format("{}: {}", message, error_debug_text), where);
}

void set_current_thread_name(std::string name) { this_thread.name = std::move(name); }

std::optional<std::string> current_thread_name() { return this_thread.name; }

void report_fatal(const FatalError& error) noexcept {
    std::string backtrace;
    try {
        backtrace = error.backtrace_text();
    } catch (...) {
    }
    write_hook_record(error.message(), error.file(), error.line(), backtrace);
    // Reported now; the one std::terminate is reporting stays until the process ends.
    if (this_thread.unreported && &*this_thread.unreported != &error)
        this_thread.unreported.reset();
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

std::expected<void, std::error_code> spawn_worker(std::function<void()> body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return std::unexpected(std::error_code(rc, std::system_category()));
    pthread_attr_setstacksize(&attr, WORKER_STACK_SIZE);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* owned = new std::function<void()>(std::move(body));
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, worker_entry, owned);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete owned;
        return std::unexpected(std::error_code(rc, std::system_category()));
    }
    return {};
}

} // namespace support
