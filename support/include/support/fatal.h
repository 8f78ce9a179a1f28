// Fatal errors: the failures a thread does not handle.
//
// A fatal error ends the thread that raises it, not the process. `raise_fatal` captures the
// raising thread's backtrace and throws; the stack unwinds (owners release connections and
// files on the way), and the thread's outermost frame (a worker started by `spawn_worker` in
// thread.h, or `run_ui_thread` around `main`) hands it to the hook, which writes one ERROR record
// with target "panic":
//
//     thread '<name>' panicked at '<message>': <file>:<line>\n<backtrace>
//
// On the UI thread the process then ends with exit code 101. An exception that escapes a
// `noexcept` function reaches std::terminate, which the hook also handles, ending the process.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace support {

// The exit code of a process whose UI thread ended with a fatal error.
inline constexpr int FATAL_EXIT_CODE = 101;

// The module path the hook's records carry (their target is "panic").
inline constexpr std::string_view FATAL_HOOK_MODULE = "support::fatal";

// Written in place of the message when the failure carries no text.
inline constexpr std::string_view NON_TEXT_MESSAGE = "<fatal error without a text message>";

// Deliberately not a std::exception: a handler written for ordinary exceptions must not
// swallow a fatal error on its way out of the thread.
class FatalError {
public:
    FatalError(std::string message, std::source_location where);

    const std::string& message() const { return message_; }
    std::string_view file() const { return file_; }
    unsigned line() const { return line_; }
    // The raising thread's frames as multi-line text; empty when none could be captured.
    std::string backtrace_text() const;

private:
    struct Frames;
    std::string message_;
    std::string_view file_;
    unsigned line_;
    std::shared_ptr<const Frames> frames_;
};

// Ends the current thread with a fatal error carrying `message`.
[[noreturn]] void raise_fatal(std::string message,
                              std::source_location where = std::source_location::current());

// Ends the current thread with "<message>: <debug text of the error>".
[[noreturn]] void raise_fatal(std::string_view message, std::string_view error_debug_text,
                              std::source_location where = std::source_location::current());

// Writes the hook's record for a fatal error of the current thread (when a logger runs).
void report_fatal(const FatalError& error) noexcept;
// The same for whatever an exception pointer holds: a FatalError, a std::exception (its
// what() is the message) or anything else (NON_TEXT_MESSAGE).
void report_fatal(std::exception_ptr error) noexcept;

// Installs the process-wide part of the hook: std::terminate logs what ended the process
// and exits with FATAL_EXIT_CODE.
void install_fatal_hook();

// Runs `body` as the UI thread ("main"). Returns 0 when it returns, or reports the fatal
// error that ended it and returns FATAL_EXIT_CODE.
int run_ui_thread(const std::function<void()>& body);

} // namespace support
