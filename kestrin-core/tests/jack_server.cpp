#include "jack_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace kestrin_core_tests {
namespace {

namespace fs = std::filesystem;

const fs::path SHM = "/dev/shm";
constexpr auto START_TIMEOUT = std::chrono::seconds(5);
// Long enough for every JACK test of the other builds to finish first.
constexpr auto TURN_TIMEOUT = std::chrono::seconds(120);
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

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr std::string_view SERVER_PREFIX = "kestrin-test-";

// Removes what servers of earlier test processes left when those processes died before they
// could clean up (a crash, or a sanitizer halting the process): the entries named after a
// test server whose process no longer exists.
void remove_orphans() {
    for (const std::string& entry : shm_entries()) {
        const std::size_t at = entry.find(SERVER_PREFIX);
        if (at == std::string::npos)
            continue;
        const pid_t owner = std::atoi(entry.c_str() + at + SERVER_PREFIX.size());
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            fs::remove_all(SHM / entry, ignored);
        }
    }
}

} // namespace

std::expected<JackTestTurn, std::string> JackTestTurn::take(std::chrono::seconds timeout) {
    const fs::path path = fs::temp_directory_path() / "kestrin-jack-tests.lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected("cannot open " + path.string() + ": " + strerror(errno));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int error = errno;
            close(fd);
            return std::unexpected("cannot lock " + path.string() + ": " + strerror(error));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            close(fd);
            return std::unexpected("another JACK test kept " + path.string() + " locked for " +
                                   std::to_string(timeout.count()) + " s");
        }
        // Another process's test runs in real time; nothing to fake here.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return JackTestTurn(fd);
}

JackTestTurn::JackTestTurn(JackTestTurn&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

JackTestTurn::~JackTestTurn() {
    if (fd_ >= 0)
        close(fd_);
}

std::expected<JackServer, std::string> JackServer::start() {
    auto turn = JackTestTurn::take(TURN_TIMEOUT);
    if (!turn)
        return std::unexpected(turn.error());
    static std::atomic<int> started{0};
    remove_orphans();
    const std::string name =
        std::string(SERVER_PREFIX) + std::to_string(getpid()) + "-" + std::to_string(started++);
    const fs::path log = fs::temp_directory_path() / (name + ".log");
    JackShmCleanup cleanup(name);
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    // Keeps the server away from the desktop's audio device reservation over D-Bus.
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);

    // In a process group of its own with its output in the log, so that nothing of it can
    // outlive the test or hold the test runner's output open.
    auto server =
        testing_support::Daemon::start({.arguments = {"jackd", "-n", name, "--no-realtime", "-d",
                                                      "dummy", "-r", "48000", "-p", "256"},
                                        .log = log});
    if (!server)
        return std::unexpected(server.error());
    JackServer running(std::move(*turn), name, std::move(*server), log);
    running.cleanup_.emplace(std::move(cleanup));

    // jack_wait gives up at once when the server is there but refuses it as a client, as can
    // happen while another server on the machine starts; so it is asked again until the
    // start-up time is over.
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    std::expected<int, bool> status = std::unexpected(false);
    do {
        auto waiter = testing_support::Daemon::start(
            {.arguments = {"jack_wait", "-s", name, "-w", "-t", START_TIMEOUT_SECONDS},
             .log = log});
        if (!waiter)
            return std::unexpected(waiter.error());
        // A waiter that does not end in time is ended with its group when it goes.
        if (auto ended = waiter->wait(START_TIMEOUT * 2))
            status = *ended;
        else
            status = std::unexpected(false);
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
        // The shared state is files and folders; a socket is another server's door (or another
        // test's stand-in for one), which is not this test's to remove.
        std::error_code ignored;
        const bool shared = entry.starts_with("jack") && !fs::is_socket(SHM / entry, ignored);
        if (ours || (shared && !servers_running))
            fs::remove_all(SHM / entry, ignored);
    }
}

JackServer::JackServer(JackTestTurn turn, std::string name, testing_support::Daemon server,
                       std::filesystem::path log)
    : turn_(std::move(turn)), name_(std::move(name)), server_(std::move(server)),
      log_(std::move(log)) {}

JackServer::JackServer(JackServer&& other) noexcept
    : turn_(std::move(other.turn_)), name_(std::move(other.name_)),
      server_(std::move(other.server_)), log_(std::move(other.log_)),
      cleanup_(std::move(other.cleanup_)) {
    other.server_.reset();
    other.cleanup_.reset();
}

JackServer::~JackServer() { stop(); }

void JackServer::stop() {
    if (!server_)
        return;
    // Ends the server's whole group; one that survives that ends the test process.
    server_.reset();

    cleanup_.reset();
    std::error_code ignored;
    fs::remove(log_, ignored);
    turn_.reset();
}

} // namespace kestrin_core_tests
