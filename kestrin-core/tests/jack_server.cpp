#include "jack_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kestrin_core_tests {
namespace {

namespace fs = std::filesystem;

const fs::path SHM = "/dev/shm";
constexpr auto STOP_TIMEOUT = std::chrono::seconds(5);
constexpr auto START_TIMEOUT = std::chrono::seconds(5);
constexpr const char* START_TIMEOUT_SECONDS = "5";

std::set<std::string> shm_entries() {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(SHM, error))
        names.insert(entry.path().filename().string());
    return names;
}

// Whether any JACK server other than the ones already reaped still runs on this machine.
bool jack_server_running() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (comm && std::getline(comm, name) && (name == "jackd" || name == "jackdmp"))
            return true;
    }
    return false;
}

std::expected<pid_t, int> spawn(const std::vector<std::string>& arguments, const fs::path& log) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return std::unexpected(error);
    return pid;
}

// Waits for the process to end, up to `timeout`; returns its wait status.
std::expected<int, bool> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || done < 0)
            return status;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(false);
        // A real process ends in real time; nothing to fake here.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::expected<JackServer, std::string> JackServer::start() {
    static std::atomic<int> started{0};
    const std::string name =
        "kestrin-test-" + std::to_string(getpid()) + "-" + std::to_string(started++);
    const fs::path log = fs::temp_directory_path() / (name + ".log");
    JackShmCleanup cleanup(name);
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    // Keeps the server away from the desktop's audio device reservation over D-Bus.
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);

    auto server = spawn(
        {"jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"}, log);
    if (!server)
        return std::unexpected("jackd cannot be run: " + std::string(strerror(server.error())));
    JackServer running(name, *server, log);
    running.cleanup_.emplace(std::move(cleanup));

    // jack_wait gives up at once when the server is there but refuses it as a client, as can
    // happen while another server on the machine starts; so it is asked again until the
    // start-up time is over.
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    std::expected<int, bool> status = std::unexpected(false);
    do {
        auto waiter = spawn({"jack_wait", "-s", name, "-w", "-t", START_TIMEOUT_SECONDS}, log);
        if (!waiter)
            return std::unexpected("jack_wait cannot be run: " +
                                   std::string(strerror(waiter.error())));
        status = wait_for_exit(*waiter, START_TIMEOUT * 2);
        if (!status) {
            kill(*waiter, SIGKILL);
            waitpid(*waiter, nullptr, 0);
        }
    } while (!(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) &&
             std::chrono::steady_clock::now() < deadline);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        std::string output = read_file(log);
        running.stop();
        return std::unexpected("the JACK server did not start:\n" + output);
    }
    return running;
}

JackShmCleanup::JackShmCleanup(std::string server_name)
    : server_name_(std::move(server_name)), before_(shm_entries()) {}

JackShmCleanup::JackShmCleanup(JackShmCleanup&& other) noexcept
    : server_name_(std::move(other.server_name_)), before_(std::move(other.before_)),
      active_(std::exchange(other.active_, false)) {}

JackShmCleanup::~JackShmCleanup() {
    if (!active_)
        return;
    const bool servers_running = jack_server_running();
    for (const std::string& entry : shm_entries()) {
        if (before_.contains(entry))
            continue;
        const bool ours = !server_name_.empty() && entry.find(server_name_) != std::string::npos;
        const bool shared = entry.starts_with("jack");
        if (ours || (shared && !servers_running)) {
            std::error_code ignored;
            fs::remove_all(SHM / entry, ignored);
        }
    }
}

JackServer::JackServer(std::string name, pid_t pid, std::filesystem::path log)
    : name_(std::move(name)), pid_(pid), log_(std::move(log)) {}

JackServer::JackServer(JackServer&& other) noexcept
    : name_(std::move(other.name_)), pid_(std::exchange(other.pid_, -1)),
      log_(std::move(other.log_)), cleanup_(std::move(other.cleanup_)) {
    other.cleanup_.reset();
}

JackServer::~JackServer() { stop(); }

void JackServer::stop() {
    if (pid_ < 0)
        return;
    kill(pid_, SIGTERM);
    if (!wait_for_exit(pid_, STOP_TIMEOUT)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;

    cleanup_.reset();
    std::error_code ignored;
    fs::remove(log_, ignored);
}

} // namespace kestrin_core_tests
