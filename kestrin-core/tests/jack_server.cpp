#include "jack_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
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
constexpr auto STOP_TIMEOUT = std::chrono::seconds(5);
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

// Runs a program with its output appended to `log`. The child gets SIGTERM when the test
// process ends in any way, so that a crashed or sanitizer-halted test leaves no server running.
std::expected<pid_t, int> spawn(const std::vector<std::string>& arguments, const fs::path& log) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        const int error = errno;
        close(out);
        close(in);
        return std::unexpected(error);
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        close(out);
        close(in);
        return std::unexpected(error);
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
            _exit(127);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execvp(argv[0], argv.data());
        const int error = errno;
        (void)!write(report[1], &error, sizeof error);
        _exit(127);
    }
    const int fork_error = errno;
    close(report[1]);
    close(out);
    close(in);
    if (pid < 0) {
        close(report[0]);
        return std::unexpected(fork_error);
    }
    // The pipe closes on a successful exec; otherwise it carries exec's error.
    int exec_error = 0;
    const ssize_t got = read(report[0], &exec_error, sizeof exec_error);
    close(report[0]);
    if (got == sizeof exec_error) {
        waitpid(pid, nullptr, 0);
        return std::unexpected(exec_error);
    }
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

    auto server = spawn(
        {"jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"}, log);
    if (!server)
        return std::unexpected("jackd cannot be run: " + std::string(strerror(server.error())));
    JackServer running(std::move(*turn), name, *server, log);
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

JackServer::JackServer(JackTestTurn turn, std::string name, pid_t pid, std::filesystem::path log)
    : turn_(std::move(turn)), name_(std::move(name)), pid_(pid), log_(std::move(log)) {}

JackServer::JackServer(JackServer&& other) noexcept
    : turn_(std::move(other.turn_)), name_(std::move(other.name_)),
      pid_(std::exchange(other.pid_, -1)), log_(std::move(other.log_)),
      cleanup_(std::move(other.cleanup_)) {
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
    turn_.reset();
}

} // namespace kestrin_core_tests
