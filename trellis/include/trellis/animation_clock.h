// The animation clock: milliseconds that the event loop advances only while something watched
// reads them, and only as often as what reads them can change.
//
// Contract (UI thread only):
// - now() is a tracked read: the binding or tracker evaluating depends on the clock.
// - A reader whose value changes only at known times says, in the same evaluation, when it next
//   changes (changes_at): the loop then leaves the clock alone until that time. A reader that
//   says nothing (a busy bar) has the clock advanced at every frame.
// - Only watched readers count: those a change tracker (a window's drawing, an accessibility
//   client's view) reaches through bindings. A binding that nothing watched reads any more, such
//   as the text of a hidden element, arms no timer; when it is read again it is brought up to
//   date at once. A tracker that reads a clock-driven value keeps the clock going, so trackers
//   should read only what is shown.
// - A reader that the last advance marked dirty and that has not been evaluated since asks for
//   nothing more: advancing again would only mark it once more.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "trellis/detail/dependency_node.h"

namespace trellis {

class AnimationClock : private detail::DependencyNode {
public:
    std::uint64_t now() const;
    // Called by the evaluating reader after now(): its value stays the same until the clock
    // reaches `millis`.
    void changes_at(std::uint64_t millis);

    // Sets the time; readers are notified when it differs from the last one.
    void advance(std::uint64_t millis);
    // The clock time at which the loop must next advance the clock: the earliest change a
    // watched reader announced, or the current time plus `frame_millis` for one that announced
    // none; nothing when no watched reader waits for the clock.
    std::optional<std::uint64_t> due(std::uint64_t frame_millis) const;

private:
    struct Announced {
        const DependencyNode* reader;
        std::uint64_t at;
    };

    std::uint64_t millis_ = 0;
    // What each reader announced in its latest evaluation; readers that announced nothing, and
    // readers that no longer depend on the clock, have no entry that counts.
    mutable std::vector<Announced> announced_;
};

} // namespace trellis
