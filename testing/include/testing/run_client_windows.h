// Runs a client program for a Windows test, within a time limit: a client that hangs fails the
// test that started it, with what it printed so far, instead of holding up the whole run; it is
// ended so that no process outlives the test. Windows only.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace testing_support {

struct ClientRun {
    // What the client wrote to standard output, and to standard error, until it ended or was
    // ended.
    std::string output;
    std::string errors;
    // Its exit code; none if it had to be ended, or could not be started.
    std::optional<unsigned long> exit_code;
    // Empty when it ended by itself within the limit; otherwise why not.
    std::string failure;
};

// Starts `command_line` (CreateProcess's syntax) and reads its two outputs until it ends, at most
// for `limit`; then it is terminated. Its output ends with its process, also where a process it
// started holds the same pipes open longer.
ClientRun run_client(const std::string& command_line, std::chrono::milliseconds limit);

} // namespace testing_support
