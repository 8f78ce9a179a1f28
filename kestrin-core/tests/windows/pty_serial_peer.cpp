// The synthesizer's end of a serial port for the Windows back end's tests under wine: a Linux
// program that serves a simulated device on a pseudo-terminal, prints the terminal's path on
// its first line of output, and serves until its standard input ends.
//
//     pty_serial_peer boot-loader   the voice processor's STM32 boot loader
//     pty_serial_peer vanishing     a device that is unplugged once it has received a byte
//
// The terminal becomes this program's controlling terminal. Otherwise the first process to
// open it without O_NOCTTY takes it, which is the wineserver, and the hang-up of an unplugged
// device would then hit the wineserver instead of this program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string_view>

#include "testing/flash_model.h"
#include "testing/pty_link.h"
#include "testing/serial_peer.h"
#include "testing/simulated_serial_device.h"
#include "testing/stm32_boot_loader.h"

namespace {

using namespace testing_support;

class VanishingPeer final : public SerialPeer {
public:
    void receive(std::span<const std::uint8_t> bytes) override {
        if (!bytes.empty())
            received.store(true);
    }
    std::atomic<bool> received{false};
};

// Leads a session of its own, in a child when this process cannot (a group leader cannot).
// Returns false in a parent that has waited for its child and must exit with `status`.
bool lead_a_session(int& status) {
    if (::setsid() >= 0)
        return true;
    const pid_t child = ::fork();
    if (child < 0)
        return true; // serve anyway; only the hang-up's recipient differs
    if (child > 0) {
        int wait_status = 0;
        ::waitpid(child, &wait_status, 0);
        status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1;
        return false;
    }
    ::setsid();
    return true;
}

// Waits up to `timeout_ms` for standard input; true once it has ended.
bool input_ended(int timeout_ms) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, timeout_ms) <= 0)
        return false;
    char buffer[256];
    return ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc == 2 ? argv[1] : "";
    if (mode != "boot-loader" && mode != "vanishing") {
        std::fprintf(stderr, "usage: %s boot-loader|vanishing\n", argv[0]);
        return 2;
    }
    int status = 0;
    if (!lead_a_session(status))
        return status;
    // The hang-up of our own terminal when the device vanishes is expected.
    ::signal(SIGHUP, SIG_IGN);

    FlashModel flash;
    Stm32BootLoader boot_loader(flash);
    VanishingPeer vanishing;
    SimulatedSerialDevice device;
    device.set_peer(mode == "boot-loader" ? static_cast<SerialPeer*>(&boot_loader) : &vanishing);
    auto link = std::make_unique<PtyLink>(device);
    const int terminal = ::open(link->path().c_str(), O_RDWR);
    std::printf("%s\n", link->path().c_str());
    std::fflush(stdout);

    while (!input_ended(10)) {
        if (link && vanishing.received.load())
            link.reset(); // closes the terminal's master: the device is gone
    }
    link.reset();
    if (terminal >= 0)
        ::close(terminal);
    return 0;
}
