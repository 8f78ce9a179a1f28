// What assistive technology is told as the accessible objects change: the differences between
// two snapshots as events, and a watcher that takes a new snapshot on the event loop's turn after
// anything the last one read has changed.
//
// Contract:
// - accessible_changes() gives at most one event per object and kind, in this order: objects
//   that went, last to first (only the topmost of a removed branch: removed from its parent at
//   its old index, then hidden), objects that came, first to last (the topmost of a new branch:
//   added to its parent at its new index, then shown), so that the indices hold when the events
//   are applied one after another; then in snapshot order each remaining object's name, value
//   and enabled changes; then focus lost; then focus gained. Equal snapshots give no event.
// - AccessibleWatcher runs on the UI thread. While started it depends on everything its last
//   snapshot read; the first change posts one job to the platform's event loop, which takes a
//   new snapshot and reports the events, if any, with it. Changes until that job runs are
//   coalesced into its one snapshot. While stopped it holds no dependency and costs nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "trellis/accessible_objects.h"
#include "trellis/change_tracker.h"
#include "trellis/platform.h"

namespace trellis {

struct AccessibleEvent {
    enum class Kind : std::uint8_t {
        // `object` came or went; for the parent, see child_added and child_removed.
        shown,
        hidden,
        // `object` gained or lost the child `child`, which is (or was) at `index` among its
        // children.
        child_added,
        child_removed,
        name_changed,
        value_changed,
        enabled_changed,
        focused_changed,
    };

    Kind kind = Kind::shown;
    std::uint32_t object = APPLICATION_OBJECT;
    std::uint32_t child = APPLICATION_OBJECT;
    std::uint32_t index = 0;

    friend bool operator==(const AccessibleEvent&, const AccessibleEvent&) = default;
};

std::vector<AccessibleEvent> accessible_changes(const AccessibleSnapshot& before,
                                                const AccessibleSnapshot& after);

class AccessibleWatcher {
public:
    // Receives the new snapshot and the events that lead to it from the last one.
    using Report = std::function<void(const AccessibleSnapshot&, std::vector<AccessibleEvent>)>;

    AccessibleWatcher(Platform& platform, AccessibleObjects& objects, Report report);
    ~AccessibleWatcher();
    AccessibleWatcher(const AccessibleWatcher&) = delete;
    AccessibleWatcher& operator=(const AccessibleWatcher&) = delete;

    // Takes the first snapshot, which reports nothing. Starting a started watcher does nothing.
    void start();
    void stop();
    bool started() const { return last_.has_value(); }

private:
    void changed();
    void check();

    Platform& platform_;
    AccessibleObjects& objects_;
    Report report_;
    ChangeTracker tracker_;
    std::optional<AccessibleSnapshot> last_;
    bool check_posted_ = false;
    // Lets a posted check find out that the watcher has gone.
    std::shared_ptr<AccessibleWatcher*> self_;
};

} // namespace trellis
