// Faults that a simulated device injects into its answers on demand: a test names the step
// (which answer) and the occurrence (the how-many-th answer of that step) and what goes wrong.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "support/clock.h"

namespace testing_support {

struct Fault {
    enum class Kind {
        // Answers the boot loader's NACK (0x1F) instead, and abandons the command.
        Nack,
        // Sends nothing, and abandons the command.
        Silence,
        // Sends `bytes` instead of the answer; the command goes on as if it had been answered.
        Garbage,
        // Sends the right answer `delay` late.
        Slow,
        // The link fails from here on: every read and write of the host reports an I/O error.
        Disconnect,
    };

    Kind kind;
    support::Duration delay{};
    std::vector<std::uint8_t> bytes{};

    static Fault nack() { return Fault{Kind::Nack}; }
    static Fault silence() { return Fault{Kind::Silence}; }
    static Fault garbage(std::vector<std::uint8_t> bytes) {
        return Fault{Kind::Garbage, {}, std::move(bytes)};
    }
    static Fault slow(support::Duration delay) { return Fault{Kind::Slow, delay}; }
    static Fault disconnect() { return Fault{Kind::Disconnect}; }
};

// Which answers of one device go wrong. Occurrences count from 0 per step, over the lifetime of
// the plan, whether or not a fault was injected into them.
template <typename Step>
class FaultPlan {
public:
    // The answer number `occurrence` of `step` gets `fault`.
    void at(Step step, unsigned occurrence, Fault fault) {
        faults_[{step, occurrence}] = std::move(fault);
    }
    // Every answer of `step` gets `fault`.
    void always(Step step, Fault fault) { always_[step] = std::move(fault); }
    void clear() {
        faults_.clear();
        always_.clear();
    }

    // Counts one answer of `step` and says what goes wrong with it, if anything.
    std::optional<Fault> next(Step step) {
        unsigned occurrence = counts_[step]++;
        if (auto it = faults_.find({step, occurrence}); it != faults_.end())
            return it->second;
        if (auto it = always_.find(step); it != always_.end())
            return it->second;
        return std::nullopt;
    }

private:
    std::map<std::pair<Step, unsigned>, Fault> faults_;
    std::map<Step, Fault> always_;
    std::map<Step, unsigned> counts_;
};

} // namespace testing_support
