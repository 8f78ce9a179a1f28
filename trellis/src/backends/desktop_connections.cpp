#include "desktop_connections.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "support/fatal.h"

namespace trellis::detail {
namespace {

enum class Outcome { Answered, Failed, Silent };

// A look that runs on a thread of its own. One that has not come back when its caller stops
// waiting is left to end by itself, whenever its own blocking call gives up.
class Look {
public:
    explicit Look(std::function<bool()> look) : shared_(std::make_shared<Shared>()) {
        try {
            std::thread([shared = shared_, look = std::move(look)] {
                const bool answered = look();
                std::lock_guard lock(shared->mutex);
                shared->answered = answered;
                shared->done.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            // No thread to look with: let the caller go on as if nothing had been looked at.
            shared_->answered = true;
        }
    }

    Outcome wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(shared_->mutex);
        if (!shared_->done.wait_until(lock, deadline,
                                      [&] { return shared_->answered.has_value(); }))
            return Outcome::Silent;
        return *shared_->answered ? Outcome::Answered : Outcome::Failed;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<bool> answered;
    };
    std::shared_ptr<Shared> shared_;
};

Outcome bounded_look(std::function<bool()> look, std::chrono::milliseconds limit) {
    return Look(std::move(look)).wait_until(std::chrono::steady_clock::now() + limit);
}

// Connects to the bus and asks it one question; whether it answered.
bool bus_answers(Bus which) {
    sd_bus* bus = nullptr;
    if ((which == Bus::Session ? sd_bus_open_user(&bus) : sd_bus_open_system(&bus)) < 0)
        return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Any answer will do, an error included: the bus is alive.
    const int rc = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "GetId", &error, &reply, "");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return rc >= 0;
}

[[noreturn]] int on_display_lost(Display* display) {
    const char* name = display != nullptr ? DisplayString(display) : nullptr;
    support::report_fatal(support::FatalError(
        fmt::format("Lost the connection to the X display {}", name != nullptr ? name : ""),
        std::source_location::current()));
    std::_Exit(support::FATAL_EXIT_CODE);
}

// The pipe from the signal handler to the forwarding thread: written in the handler, so it is
// only ever a plain descriptor.
std::atomic<int> interrupt_pipe_input{-1};
std::atomic<void (*)()> interrupt_receiver{nullptr};

extern "C" void note_interrupt(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds an interrupt that is yet to be forwarded.
    [[maybe_unused]] const ssize_t written =
        ::write(interrupt_pipe_input.load(std::memory_order_relaxed), &byte, 1);
    errno = saved;
}

// One pipe and one thread for the whole process, however many platforms come and go.
bool start_interrupt_thread() {
    static const bool started = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        // The handler must never block, whatever the thread is doing.
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        try {
            std::thread([output = fds[0]] {
                char byte = 0;
                for (;;) {
                    const ssize_t got = ::read(output, &byte, 1);
                    if (got < 0 && errno == EINTR)
                        continue;
                    if (got <= 0)
                        return;
                    if (void (*receiver)() = interrupt_receiver.load())
                        receiver();
                }
            }).detach();
        } catch (const std::system_error&) {
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
        interrupt_pipe_input.store(fds[1]);
        return true;
    }();
    return started;
}

void set_interrupt_action(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM})
        ::sigaction(signal, &action, nullptr);
}

} // namespace

bool prepare_interrupt_forwarding() { return start_interrupt_thread(); }

void forward_interrupts(void (*on_interrupt)()) {
    interrupt_receiver.store(on_interrupt);
    set_interrupt_action(note_interrupt);
}

void stop_forwarding_interrupts() {
    set_interrupt_action(SIG_DFL);
    interrupt_receiver.store(nullptr);
}

std::optional<std::string> silent_x_display(std::chrono::milliseconds limit) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0')
        return std::nullopt;
    Outcome outcome = bounded_look(
        [] {
            Display* display = XOpenDisplay(nullptr);
            if (display == nullptr)
                return false;
            XCloseDisplay(display);
            return true;
        },
        limit);
    if (outcome != Outcome::Silent)
        return std::nullopt;
    return fmt::format("The X display {} does not answer within {} s", name,
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

SilentBuses silent_buses(std::chrono::milliseconds limit) {
    // Both are asked at once: two silent buses cost one wait, not two.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Look session([] { return bus_answers(Bus::Session); });
    Look system([] { return bus_answers(Bus::System); });
    return SilentBuses{.session = session.wait_until(deadline) == Outcome::Silent,
                       .system = system.wait_until(deadline) == Outcome::Silent};
}

void end_process_when_display_is_lost() { XSetIOErrorHandler(on_display_lost); }

namespace {

std::atomic<XErrorHandler> handler_before{nullptr};

int on_x_error(Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow && error->request_code == X_SendEvent)
        return 0;
    const XErrorHandler before = handler_before.load();
    return before != nullptr ? before(display, error) : 0;
}

} // namespace

void ignore_sends_to_vanished_windows() {
    // XSetErrorHandler hands back Xlib's default as "the previous" one when none was set.
    const XErrorHandler before = XSetErrorHandler(on_x_error);
    if (before != on_x_error)
        handler_before.store(before);
}

} // namespace trellis::detail
