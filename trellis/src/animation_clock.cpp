/*
 * A clock for animations. Readers that take the time in now() become dependents, and advance()
 * notifies them when the time moves. A reader may announce with changes_at the earliest time at
 * which its result will change. due() uses those announcements to say when the next frame is
 * needed. A clean, watched reader that has announced nothing is assumed to need the very next
 * frame.
 */
#include "trellis/animation_clock.h"

#include <algorithm>

namespace trellis {

std::uint64_t AnimationClock::now() const {
    register_read();
    // A reader evaluating afresh starts as a frame-by-frame reader until it announces more.
    if (const DependencyNode* reader = detail::current_observer())
        std::erase_if(announced_, [reader](const Announced& a) { return a.reader == reader; });
    return millis_;
}

void AnimationClock::changes_at(std::uint64_t millis) {
    const DependencyNode* reader = detail::current_observer();
    // Called outside any evaluation, there is no reader to record, so nothing happens.
    if (reader == nullptr)
        return;
    for (Announced& a : announced_) {
        if (a.reader == reader) {
            // Repeated announcements keep the earliest: 500 and then 300 leaves 300.
            a.at = std::min(a.at, millis);
            return;
        }
    }
    announced_.push_back(Announced{reader, millis});
}

void AnimationClock::advance(std::uint64_t millis) {
    // Setting the same time notifies nobody.
    if (millis == millis_)
        return;
    millis_ = millis;
    notify_changed();
}

std::optional<std::uint64_t> AnimationClock::due(std::uint64_t frame_millis) const {
    // Forget what readers that left announced, so a new node at the same address starts clean.
    std::erase_if(announced_, [this](const Announced& a) {
        return std::find(dependents().begin(), dependents().end(), a.reader) == dependents().end();
    });
    std::optional<std::uint64_t> earliest;
    for (const DependencyNode* reader : dependents()) {
        // Dirty readers are skipped, and so are readers that neither watch nor are watched.
        if (reader->is_dirty() || !(reader->watches() || reader->is_watched()))
            continue;
        // With the time at 1000 and a frame of 16, the default is 1016; an announcement of 1200
        // replaces it. With no reader counted, the result is empty.
        std::uint64_t at = millis_ + frame_millis;
        for (const Announced& a : announced_) {
            if (a.reader == reader)
                at = a.at;
        }
        earliest = earliest ? std::min(*earliest, at) : at;
    }
    return earliest;
}

} // namespace trellis
