#include "testing/run_client_windows.h"

#include <windows.h>

#include <array>

namespace testing_support {
namespace {

class Pipe {
public:
    Pipe() {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (CreatePipe(&read_, &write_, &inherit, 0))
            SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_write();
        if (read_ != nullptr)
            CloseHandle(read_);
    }

    bool valid() const { return read_ != nullptr; }
    HANDLE write_end() const { return write_; }
    void close_write() {
        if (write_ != nullptr)
            CloseHandle(write_);
        write_ = nullptr;
    }

    // Appends what is in the pipe now, without waiting for more.
    void drain(std::string& into) {
        std::array<char, 4096> buffer;
        DWORD available = 0;
        while (PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            DWORD count = 0;
            const DWORD wanted = available < buffer.size() ? available : DWORD{buffer.size()};
            if (!ReadFile(read_, buffer.data(), wanted, &count, nullptr) || count == 0)
                return;
            into.append(buffer.data(), count);
        }
    }

private:
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
};

} // namespace

ClientRun run_client(const std::string& command_line, std::chrono::milliseconds limit) {
    ClientRun run;
    Pipe output;
    Pipe errors;
    if (!output.valid() || !errors.valid()) {
        run.failure = "no pipe for the client's output: error " + std::to_string(GetLastError());
        return run;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output.write_end();
    startup.hStdError = errors.write_end();
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string command = command_line;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        run.failure =
            "could not start " + command_line + ": error " + std::to_string(GetLastError());
        // A program that died while starting may still have said why.
        output.close_write();
        errors.close_write();
        output.drain(run.output);
        errors.drain(run.errors);
        return run;
    }
    CloseHandle(process.hThread);
    output.close_write();
    errors.close_write();

    // The pipes are emptied while it runs, so that it never waits to write. Its end, not the
    // end of its output, ends the wait: wine may start its desktop process from the client,
    // which then holds the client's pipes for as long as the desktop is in use.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        output.drain(run.output);
        errors.drain(run.errors);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const DWORD wait = left.count() <= 0 ? 0 : left.count() < 20 ? DWORD(left.count()) : 20;
        if (WaitForSingleObject(process.hProcess, wait) == WAIT_OBJECT_0)
            break;
        if (left.count() <= 0) {
            run.failure = "the client did not end within " + std::to_string(limit.count()) +
                          " ms and was ended";
            TerminateProcess(process.hProcess, 1);
            // Ending is asynchronous; it takes wine's server a moment.
            if (WaitForSingleObject(process.hProcess, 10000) != WAIT_OBJECT_0)
                run.failure += ", but it was still there 10 s later";
            break;
        }
    }
    output.drain(run.output);
    errors.drain(run.errors);
    DWORD code = 0;
    if (run.failure.empty() && GetExitCodeProcess(process.hProcess, &code))
        run.exit_code = code;
    CloseHandle(process.hProcess);
    return run;
}

} // namespace testing_support
