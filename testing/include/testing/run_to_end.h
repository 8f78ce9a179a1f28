// Runs a program to its end and hands back what it wrote to standard output, for the tests
// that drive the window from outside with a client program. Linux only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

// Starts `arguments` (the program looked up on PATH) with exactly `environment` ("NAME=value")
// in a process group of its own, and reads its standard output until it closes; standard error
// stays the test's own. A program that cannot start gives an empty text, one that ends other
// than with 0 a last line "exit status N" with the wait status, so that a comparison of the
// output shows it. One that is still running after `limit` is stuck: its whole group is killed,
// and the text ends with a line saying so after what it had printed.
std::string run_to_end(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

} // namespace testing_support
