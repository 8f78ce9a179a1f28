/*
 * Gives serial peers a shared answer path that either sends a reply or applies an injected fault,
 * and reports whether the exchange goes on.
 */
#include "testing/serial_peer.h"

namespace testing_support {
namespace {
constexpr std::uint8_t NACK = 0x1F;
}

// Returns false for Nack, Silence and Disconnect. Garbage sends the fault's bytes in place of the
// reply, and Slow adds the fault's delay.
bool SerialPeer::answer(std::span<const std::uint8_t> reply, const std::optional<Fault>& fault,
                        support::Duration delay) {
    if (!fault) {
        output_.send(reply, delay);
        return true;
    }
    switch (fault->kind) {
    case Fault::Kind::Nack:
        output_.send(NACK, delay);
        return false;
    case Fault::Kind::Silence:
        return false;
    case Fault::Kind::Garbage:
        output_.send(fault->bytes, delay);
        return true;
    case Fault::Kind::Slow:
        output_.send(reply, delay + fault->delay);
        return true;
    case Fault::Kind::Disconnect:
        disconnected_ = true;
        return false;
    }
    return false;
}

} // namespace testing_support
