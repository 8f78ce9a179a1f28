// A private JACK server for tests that need real MIDI ports on a machine without sound
// hardware: the dummy back end, without real-time scheduling, under a name of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "testing/daemon.h"

namespace kestrin_core_tests {

// A machine-wide turn for the tests that use JACK. Servers of different names still share
// JACK's registry in /dev/shm, and while one starts, clients of another are refused now and
// then ("server not running"); so these tests, from every build and checkout on the machine,
// take turns. The operating system releases the turn when its process ends in any way.
class JackTestTurn {
public:
    // Waits up to `timeout` for the turn; on failure the text says why.
    static std::expected<JackTestTurn, std::string> take(std::chrono::seconds timeout);

    JackTestTurn(JackTestTurn&& other) noexcept;
    JackTestTurn& operator=(JackTestTurn&&) = delete;
    ~JackTestTurn();

private:
    explicit JackTestTurn(int fd) : fd_(fd) {}

    int fd_ = -1;
};

// Removes, when destroyed, what JACK left in /dev/shm since it was made: every new entry named
// after `server_name`, and the ones that all JACK clients and servers share (registry, metadata
// database, memory segments) unless a JACK server still runs to use them. Clients leave the
// shared ones even when they find no server.
class JackShmCleanup {
public:
    explicit JackShmCleanup(std::string server_name = {});
    JackShmCleanup(JackShmCleanup&&) noexcept;
    JackShmCleanup& operator=(JackShmCleanup&&) = delete;
    ~JackShmCleanup();

private:
    std::string server_name_;
    std::set<std::string> before_;
    bool active_ = true;
};

class JackServer {
public:
    // Takes the turn, starts the server and waits until it takes clients; sets
    // JACK_DEFAULT_SERVER so that every JACK client this process makes from now on connects to
    // it. On failure the text says why (with the server's own output), and nothing is left
    // running.
    static std::expected<JackServer, std::string> start();

    JackServer(JackServer&& other) noexcept;
    JackServer& operator=(JackServer&&) = delete;
    // Stops the server with its process group and removes what it left in /dev/shm.
    ~JackServer();

    const std::string& name() const { return name_; }

private:
    JackServer(JackTestTurn turn, std::string name, testing_support::Daemon server,
               std::filesystem::path log);
    void stop();

    // Given back last, when the server is gone and cleaned up after.
    std::optional<JackTestTurn> turn_;
    std::string name_;
    std::optional<testing_support::Daemon> server_;
    std::filesystem::path log_;
    // Runs after stop(), when the server is gone.
    std::optional<JackShmCleanup> cleanup_;
};

} // namespace kestrin_core_tests
