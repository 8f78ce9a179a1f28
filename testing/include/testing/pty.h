// A pseudo-terminal that the real serial back end (libserialport) can open as a serial port,
// so that tests run its real paths (open, settings, purge, reads, writes, errors) on a tty.
//
// libserialport cannot use a Linux pty as it is: the pty refuses the modem-control ioctls
// (TIOCMGET, TIOCMBIS, TIOCMBIC, TIOCMSET) and has no entry in /sys/class/tty, through which
// the library looks a port up by name. The shim that comes with this header (library
// `testing_pty`, an object library: link it into the test executable itself, never into a
// shared library or through LD_PRELOAD, which would fight the sanitizer runtimes for the same
// symbols) defines ioctl, tcsetattr, lstat/__lxstat and readlink in the executable. For a pty
// made by a live PtyPair they:
//   - keep the pty's modem lines (all clear at first) and answer the modem-control ioctls;
//   - model the hang-up of a real serial port: setting the speed code B0 (through tcsetattr
//     or TCSETS*) drops DTR and RTS and marks the pty as hung up;
//   - present /sys/class/tty/pts/<n> as a link to a native (non-USB) tty device.
// Every other call, and every call about another file, goes to the system unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <termios.h>

// The kernel's termios with free speeds, which the C library does not declare; TCGETS2,
// TCSETS2 and their kin are defined in terms of it.
struct termios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};

namespace testing_support {

class PtyPair {
public:
    // Opens a new pty; throws std::system_error when the system refuses.
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // The name to open the host's end by ("/dev/pts/<n>").
    const std::string& port_name() const { return port_name_; }

    // An extra descriptor of the host's end, for tests that look at its termios or wait
    // for input to arrive. Nothing reads from it.
    int host_fd() const { return host_fd_; }

    // The device's end.
    void peer_write(std::span<const std::uint8_t> bytes);
    // Reads until `count` bytes have come or `timeout` has passed without any byte.
    std::vector<std::uint8_t> peer_read(std::size_t count, std::chrono::milliseconds timeout);
    // Waits up to `timeout` for input and returns what one read gives (at most `max` bytes),
    // without waiting for more: for a device that answers as soon as bytes arrive.
    std::vector<std::uint8_t> peer_read_some(std::size_t max, std::chrono::milliseconds timeout);
    // Closes the device's end, as an unplugged device does.
    void close_peer();

    bool dtr() const;
    bool rts() const;
    bool hung_up() const;

private:
    std::string port_name_;
    int peer_fd_ = -1;
    int host_fd_ = -1;
    unsigned long device_ = 0;
};

} // namespace testing_support
