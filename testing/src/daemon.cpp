/*
 * Starts a program as a test daemon in a process group of its own, and finds every process it led
 * to so that all of them can be ended. start looks the program up on PATH, adds a unique marker
 * variable to its environment, sends its output to a log file, can hand it a report pipe on
 * descriptor 3, forks, and learns through a close-on-exec pipe whether execve worked. Members are
 * found through /proc by process group or by the marker in their environment, which also reaches
 * descendants that moved to another group but kept the inherited environment. stop sends SIGTERM,
 * waits out the grace period, then sends SIGKILL, reaping zombies that come back to this process;
 * the destructor aborts the run if anything still runs after that.
 */
#include "testing/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A per-start tag is appended to this name to mark every process of one daemon; start strips any
// inherited entry with this prefix, so a daemon started from inside another daemon's family
// carries only its own marker.
constexpr std::string_view MARKER_NAME = "ORVANE_TEST_DAEMON=";
// How long SIGKILL may take to be done with.
constexpr auto KILL_WAIT = 5s;
// Real processes end in real time; nothing to fake here.
constexpr auto POLL_INTERVAL = 10ms;

// Reads a whole file as bytes; a file that cannot be opened gives an empty string, which the
// callers treat as nothing found.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The two fields of /proc/<pid>/stat that family() needs: the one-letter state ('Z' zombie, 'X'
// dead) and the process group; the defaults are never returned.
struct ProcessStat {
    char state = '?';
    pid_t group = -1;
};

// Parsing starts after the last ')' so that a command name such as "a) b" cannot shift the fields:
// "42 (x) S 1 42 ..." leaves " S 1 42", giving state 'S', parent 1 (read and dropped) and group
// 42. A process that vanished reads as empty and gives nothing.
std::optional<ProcessStat> process_stat(const fs::path& folder) {
    const std::string stat = read_text(folder / "stat");
    // "pid (comm) state ppid pgrp ...": the command name may hold blanks and parentheses.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(end + 1));
    ProcessStat result;
    pid_t parent = 0;
    if (!(fields >> result.state >> parent >> result.group))
        return std::nullopt;
    return result;
}

// /proc/<pid>/environ holds NUL-separated "NAME=value" entries, and each whole entry is compared
// with the marker, so "...=4711-1" does not match "...=4711-12". An environment that cannot be
// read is empty and never matches.
bool environment_holds(const fs::path& folder, const std::string& marker) {
    const std::string environment = read_text(folder / "environ");
    std::size_t at = 0;
    while (at < environment.size()) {
        std::size_t end = environment.find('\0', at);
        if (end == std::string::npos)
            end = environment.size();
        if (std::string_view(environment).substr(at, end - at) == marker)
            return true;
        at = end + 1;
    }
    return false;
}

// The pid and the comm name, with comm's trailing newline stripped; a process that has already
// gone gives "pid ()".
std::string describe(pid_t pid) {
    std::string name = read_text(fs::path("/proc") / std::to_string(pid) / "comm");
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return std::to_string(pid) + " (" + name + ")";
}

// The absolute path of `program` as a shell would find it, looked up before fork so that the
// child only has to call execve.
std::optional<std::string> find_program(const std::string& program) {
    // A name that contains a slash is used as given, relative or absolute, without any search.
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty PATH element stands for the current folder, as in a shell; the first executable
        // candidate wins.
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// Sets the descriptor to -1 after closing it, so a second call on the same variable, as fail() and
// the later cleanup may make, does nothing.
void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

struct FamilyMember {
    pid_t pid;
    bool zombie;
};

// Each numeric /proc entry is checked once. A process belongs when it is in `group` (only if group
// > 0) or carries the marker. Entries that vanish during the scan parse to nothing and are
// skipped; if /proc cannot be opened, the error_code overload yields an empty list.
std::vector<FamilyMember> family(const std::string& marker, pid_t group) {
    std::vector<FamilyMember> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Skips entries that are not processes, such as "self".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto stat = process_stat(entry.path());
        // A process in state 'X' is already being removed, so there is nothing left to signal or
        // reap.
        if (!stat || stat->state == 'X')
            continue;
        // A zombie's environment can no longer be read; its group still can.
        if ((group > 0 && stat->group == group) || environment_holds(entry.path(), marker))
            found.push_back({std::atoi(name.c_str()), stat->state == 'Z'});
    }
    return found;
}

} // namespace

// Only the members that still run, since signals do nothing to zombies.
std::vector<pid_t> daemon_processes(const std::string& marker, pid_t group) {
    std::vector<pid_t> found;
    for (const FamilyMember& member : family(marker, group))
        if (!member.zombie)
            found.push_back(member.pid);
    return found;
}

// Failures before fork leave nothing behind; an exec failure after fork is cleaned up with stop()
// before the error is returned.
std::expected<Daemon, std::string> Daemon::start(Options options) {
    if (options.arguments.empty())
        return std::unexpected("no program to start");
    const std::optional<std::string> program = find_program(options.arguments[0]);
    if (!program)
        return std::unexpected(options.arguments[0] + " is not on PATH");

    // Orphans of the group come back to this process instead of init, which here never reaps.
    static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)subreaper;

    // An atomic per-process counter, so each start gets its own tag "<pid>-<n>" (for example
    // "4711-0", then "4711-1"), and with it its own marker and log name, even when starts run at
    // the same time.
    static std::atomic<int> started{0};
    Daemon daemon;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(started++);
    daemon.marker_ = std::string(MARKER_NAME) + tag;
    // A log the caller names is appended to and kept; a log of the daemon's own is truncated at
    // start and removed by stop.
    daemon.own_log_ = options.log.empty();
    daemon.stop_grace_ = options.stop_grace;
    // For example, tag "4711-2" and program "/usr/bin/Xvfb" give "orvane-daemon-4711-2-Xvfb.log"
    // in the temporary folder.
    daemon.log_ =
        daemon.own_log_
            ? fs::temp_directory_path() /
                  ("orvane-daemon-" + tag + "-" + fs::path(*program).filename().string() + ".log")
            : options.log;

    // The child gets either the caller's exact environment or a copy of this process's, and in
    // both cases exactly one marker entry.
    std::vector<std::string> environment;
    if (options.environment) {
        environment = std::move(*options.environment);
    } else {
        for (char** entry = environ; *entry != nullptr; ++entry)
            environment.emplace_back(*entry);
    }
    std::erase_if(environment, [](const std::string& e) { return e.starts_with(MARKER_NAME); });
    environment.push_back(daemon.marker_);
    // envp and argv point into `environment` and `options.arguments`, which must stay unchanged
    // and alive until execve; both live in this frame across the fork.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& argument : options.arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Every descriptor is opened close-on-exec; the dup2 calls in the child create 0, 1, 2 and 3
    // without the flag, so only those reach the program.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (daemon.own_log_ ? O_TRUNC : O_APPEND);
    int out = ::open(daemon.log_.c_str(), flags, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2] = {-1, -1};
    int exec_report[2] = {-1, -1};
    // errno is saved before the closes can change it; close_fd skips the descriptors that are
    // still -1.
    const auto fail = [&](const std::string& what) {
        const int error = errno;
        close_fd(out);
        close_fd(in);
        close_fd(report[0]);
        close_fd(report[1]);
        close_fd(exec_report[0]);
        close_fd(exec_report[1]);
        return std::unexpected(what + ": " + std::strerror(error));
    };
    if (out < 0)
        return fail("cannot open " + daemon.log_.string());
    if (in < 0)
        return fail("cannot open /dev/null");
    // The report pipe exists only when the options ask for one; otherwise report stays {-1, -1}.
    if (options.report_pipe && ::pipe2(report, O_CLOEXEC) != 0)
        return fail("cannot make the report pipe");
    if (::pipe2(exec_report, O_CLOEXEC) != 0)
        return fail("cannot make a pipe");

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // In the child: a group of its own lets stop signal everything with kill(-pid); PDEATHSIG
    // sends SIGTERM when the parent dies; the getppid check catches a parent that died before
    // PDEATHSIG was set. Exit code 127 marks each of these failures.
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 ||
            ::getppid() != parent)
            _exit(127);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        // Descriptor 3 is where the program finds the report pipe. If pipe2 already returned 3,
        // dup2(3, 3) would leave close-on-exec set, so the flag is cleared directly instead.
        if (report[1] == 3)
            ::fcntl(3, F_SETFD, 0);
        else if (report[1] >= 0)
            ::dup2(report[1], 3);
        ::execve(program->c_str(), argv.data(), envp.data());
        // Reached only when execve failed; its errno goes to the parent through the pipe.
        const int error = errno;
        (void)!::write(exec_report[1], &error, sizeof error);
        _exit(127);
    }
    if (pid < 0)
        return fail("cannot fork");
    // Either side may get here first; the group must exist before anyone signals it.
    ::setpgid(pid, pid);
    daemon.pid_ = pid;
    // The parent's copies of the child-side ends must be closed here, or the read below would
    // never see end of file once the child has exec'ed.
    close_fd(out);
    close_fd(in);
    close_fd(report[1]);
    close_fd(exec_report[1]);
    // The read end stays with the daemon for read_report.
    daemon.report_fd_ = report[0];
    // The pipe closes on a successful exec; otherwise it carries exec's error.
    int exec_error = 0;
    // Blocks until the child's copy of the write end closes on a successful exec (0 bytes read) or
    // exec's errno arrives (4 bytes).
    const ssize_t got = ::read(exec_report[0], &exec_error, sizeof exec_error);
    close_fd(exec_report[0]);
    if (got == sizeof exec_error) {
        // Reaps the child that exited after the failed exec and removes a log of the daemon's own.
        daemon.stop();
        return std::unexpected(*program + " cannot be run: " + std::strerror(exec_error));
    }
    return daemon;
}

// The moved-from daemon is left with pid -1 and no report descriptor, so its destructor signals,
// closes and removes nothing.
Daemon::Daemon(Daemon&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_),
      marker_(std::move(other.marker_)), log_(std::move(other.log_)),
      own_log_(std::exchange(other.own_log_, false)), stop_grace_(other.stop_grace_),
      report_fd_(std::exchange(other.report_fd_, -1)) {}

// Processes that survive even SIGKILL end the whole test run, named in the message, rather than
// being left behind.
Daemon::~Daemon() {
    const std::vector<std::string> left = stop();
    if (left.empty())
        return;
    std::string names;
    for (const std::string& process : left)
        names += " " + process;
    std::fprintf(stderr, "a test daemon (%s) left processes that do not end:%s\n", marker_.c_str(),
                 names.c_str());
    std::abort();
}

// Reads the log as it stands now; after stop a log of the daemon's own has been removed and this
// returns an empty string.
std::string Daemon::output() const { return read_text(log_); }

// Reads one line, without its newline, one byte at a time from the report pipe. poll wakes every
// 100 ms so the deadline is checked; end of file, a read error or the timeout give nothing, and a
// partial line is dropped.
std::optional<std::string> Daemon::read_report(std::chrono::milliseconds timeout) {
    if (report_fd_ < 0)
        return std::nullopt;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{report_fd_, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char c;
        if (::read(report_fd_, &c, 1) != 1)
            return std::nullopt;
        if (c == '\n')
            return line;
        line.push_back(c);
    }
    return std::nullopt;
}

// Polls without blocking every 10 ms until the leader has ended or the time is up. The status is
// kept, so later calls return it at once; ECHILD, when the leader was already reaped elsewhere,
// records status 0.
std::optional<int> Daemon::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && pid_ > 0) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            status_ = status;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return status_;
}

// Signals the leader only, not its group, and blocks until the leader is reaped.
void Daemon::kill_now() {
    if (pid_ < 0 || status_)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
}

// Returns the processes that outlived SIGKILL, described; a second call returns an empty list
// because pid_ is then -1.
std::vector<std::string> Daemon::stop() {
    if (pid_ < 0)
        return {};
    // The group keeps the leader's number after the leader has gone.
    const pid_t group = pid_;
    // Signals the group, then every running process that carries the marker, which also reaches
    // processes that left the group.
    const auto signal_all = [&](int number) {
        ::kill(-group, number);
        for (pid_t pid : daemon_processes(marker_))
            ::kill(pid, number);
    };
    // Returns the members still running at the deadline, or an empty list as soon as only zombies
    // or nothing remain.
    const auto wait_until_gone = [&](std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Reaps the leader and every orphan of the family that came back to this process
            // (a process's children come back before it ends itself, so once nothing of the
            // family runs any more, this pass finds every zombie that is ours to reap). Zombies
            // of other parents are theirs to reap.
            std::vector<pid_t> left;
            for (const FamilyMember& member : family(marker_, group)) {
                if (!member.zombie) {
                    left.push_back(member.pid);
                    continue;
                }
                int status = 0;
                // waitpid fails for zombies that are not children of this process; those are
                // skipped. Only the leader's status is recorded.
                if (::waitpid(member.pid, &status, WNOHANG) == pid_)
                    status_ = status;
            }
            if (left.empty() || std::chrono::steady_clock::now() >= deadline)
                return left;
            std::this_thread::sleep_for(POLL_INTERVAL);
        }
    };
    // The polite signal first; SIGKILL follows only for what is still running after stop_grace_.
    signal_all(SIGTERM);
    std::vector<pid_t> left = wait_until_gone(stop_grace_);
    if (!left.empty()) {
        signal_all(SIGKILL);
        left = wait_until_gone(KILL_WAIT);
    }
    std::vector<std::string> described;
    for (pid_t pid : left)
        described.push_back(describe(pid));
    // Marks the daemon as stopped before the descriptor and the log go, so that later stop, wait
    // and kill_now calls do nothing.
    pid_ = -1;
    close_fd(report_fd_);
    if (own_log_) {
        std::error_code ignored;
        fs::remove(log_, ignored);
    }
    return described;
}

} // namespace testing_support
