// Serves a SimulatedSerialDevice on a pseudo-terminal in real time, so that a real serial client
// (the updater's own back end, or an independent tool) can open the device by its path.
//
// A thread moves the client's bytes into the device and the device's answers out when they are
// due. The slave side is kept open and raw from the start, so nothing the client writes is
// echoed and the link survives the client closing and reopening it. A pseudo-terminal carries
// no parity: clients must use 8 data bits, no parity. Use it with the steady clock only.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "testing/simulated_serial_device.h"

namespace testing_support {

class PtyLink {
public:
    // Opens the pseudo-terminal and starts serving `device`, which must outlive the link.
    explicit PtyLink(SimulatedSerialDevice& device);
    // Stops the thread and closes both sides.
    ~PtyLink();
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    // The slave's path, e.g. /dev/pts/7.
    const std::string& path() const { return path_; }

private:
    void pump();

    SimulatedSerialDevice& device_;
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace testing_support
