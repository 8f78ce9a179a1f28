// A private JACK server for tests that need real MIDI ports on a machine without sound
// hardware: the dummy back end, without real-time scheduling, under a name of its own so that
// tests running at once (and anyone else's server) do not meet.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace kestrin_core_tests {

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
    // Starts the server and waits until it takes clients; sets JACK_DEFAULT_SERVER so that
    // every JACK client this process makes from now on connects to it. On failure the text says
    // why (with the server's own output), and nothing is left running.
    static std::expected<JackServer, std::string> start();

    JackServer(JackServer&& other) noexcept;
    JackServer& operator=(JackServer&&) = delete;
    // Stops the server by its process id and removes what it left in /dev/shm.
    ~JackServer();

    const std::string& name() const { return name_; }

private:
    JackServer(std::string name, pid_t pid, std::filesystem::path log);
    void stop();

    std::string name_;
    pid_t pid_ = -1;
    std::filesystem::path log_;
    // Runs after stop(), when the server is gone.
    std::optional<JackShmCleanup> cleanup_;
};

} // namespace kestrin_core_tests
