// The synthesizer's side of the USB serial link: whatever firmware answers there (the voice
// processor's boot loader, the UI board's update peer) is one SerialPeer. It is a byte engine
// without I/O: the host's bytes go in through receive(), the answers wait in output() until
// they are due on the process clock. A peer is not thread-safe; SimulatedSerialDevice guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "testing/answer_faults.h"
#include "testing/timed_output.h"

namespace testing_support {

class SerialPeer {
public:
    virtual ~SerialPeer() = default;

    // Called once when this firmware starts answering on the port.
    virtual void start() {}
    // Bytes that the host wrote, in order; called as they arrive.
    virtual void receive(std::span<const std::uint8_t> bytes) = 0;

    TimedOutput& output() { return output_; }
    // True once a Disconnect fault has fired: the link reports I/O errors from then on.
    bool disconnected() const { return disconnected_; }

protected:
    // Sends `reply` after `delay`, unless `fault` says otherwise. Returns false when the fault
    // abandons the exchange (NACK, silence or disconnect): the peer then goes back to waiting.
    bool answer(std::span<const std::uint8_t> reply, const std::optional<Fault>& fault,
                support::Duration delay = {});
    bool answer(std::uint8_t reply, const std::optional<Fault>& fault,
                support::Duration delay = {}) {
        return answer(std::span<const std::uint8_t>(&reply, 1), fault, delay);
    }

    TimedOutput output_;
    bool disconnected_ = false;
};

// The voice firmware: it does not talk on the serial port at all.
class SilentPeer final : public SerialPeer {
public:
    void receive(std::span<const std::uint8_t>) override {}
};

} // namespace testing_support
