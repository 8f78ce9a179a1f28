/*
 * Compares two accessibility snapshots and turns their differences into a list of events, then
 * watches the components so that such lists are produced when something changes.
 * accessible_changes indexes both snapshots by id and emits removals, then additions, then
 * property changes, with focus changes last. AccessibleWatcher takes a snapshot inside its
 * dependency tracker, so that any property read while taking it counts as a dependency. A change
 * to one of them posts a single check to the platform loop. The check takes a fresh snapshot,
 * compares it with the last one and hands any events to the report callback.
 */
#include "trellis/accessible_changes.h"

#include <algorithm>
#include <ranges>
#include <unordered_map>

namespace trellis {
namespace {

using Kind = AccessibleEvent::Kind;
using Index = std::unordered_map<std::uint32_t, const AccessibleObject*>;

// Maps each id to its object in the snapshot; for a repeated id emplace keeps the first object.
Index index_of(const AccessibleSnapshot& snapshot) {
    Index index;
    for (const AccessibleObject& object : snapshot.objects)
        index.emplace(object.id, &object);
    return index;
}

// Gives the child's index among the parent's children, or the number of children when it is not
// listed.
std::uint32_t position(const AccessibleObject& parent, std::uint32_t child) {
    auto it = std::find(parent.children.begin(), parent.children.end(), child);
    return static_cast<std::uint32_t>(it - parent.children.begin());
}

// The objects of `from` that `to` lacks and whose parent `to` still has (the application
// always stays), in snapshot order or in reverse.
template <typename Objects>
void topmost_missing(const Objects& from, const Index& from_index, const Index& to_index,
                     Kind parent_kind, Kind own_kind, std::vector<AccessibleEvent>& events) {
    // Only the topmost missing object of a missing subtree is reported: an object whose parent is
    // missing too is skipped, as its ancestor's event covers it. Each reported object yields two
    // events, one on the parent naming the child and its index, and one on the object itself.
    for (const AccessibleObject& object : from) {
        if (object.id == APPLICATION_OBJECT || to_index.contains(object.id) ||
            !to_index.contains(object.parent))
            continue;
        // at() requires the parent to be indexed in the same snapshot the object comes from.
        const std::uint32_t index = position(*from_index.at(object.parent), object.id);
        events.push_back({parent_kind, object.parent, object.id, index});
        events.push_back({own_kind, object.id, APPLICATION_OBJECT, 0});
    }
}

} // namespace

std::vector<AccessibleEvent> accessible_changes(const AccessibleSnapshot& before,
                                                const AccessibleSnapshot& after) {
    // Example of the ordering below: if children at indices 1 and 3 are removed, reverse order
    // sends 3 first and then 1. Sending 1 first would leave the other child at index 2 once that
    // removal is applied.
    const Index old_objects = index_of(before);
    const Index new_objects = index_of(after);
    std::vector<AccessibleEvent> events;
    // Removals last to first with their old indices, then additions first to last with their
    // new ones: applied one after another, each index holds.
    topmost_missing(std::views::reverse(before.objects), old_objects, new_objects,
                    Kind::child_removed, Kind::hidden, events);
    topmost_missing(after.objects, new_objects, old_objects, Kind::child_added, Kind::shown,
                    events);

    std::vector<AccessibleEvent> focus_lost;
    std::vector<AccessibleEvent> focus_gained;
    // Property changes are checked only for objects present in both snapshots; added and removed
    // ones were covered above.
    for (const AccessibleObject& now : after.objects) {
        auto found = old_objects.find(now.id);
        if (found == old_objects.end())
            continue;
        const AccessibleObject& then = *found->second;
        const auto add = [&](Kind kind) {
            events.push_back({kind, now.id, APPLICATION_OBJECT, 0});
        };
        if (now.name != then.name)
            add(Kind::name_changed);
        if (now.value != then.value)
            add(Kind::value_changed);
        if (now.enabled != then.enabled)
            add(Kind::enabled_changed);
        if (now.focused != then.focused)
            (now.focused ? focus_gained : focus_lost).push_back({Kind::focused_changed, now.id});
    }
    events.insert(events.end(), focus_lost.begin(), focus_lost.end());
    events.insert(events.end(), focus_gained.begin(), focus_gained.end());
    return events;
}

AccessibleWatcher::AccessibleWatcher(Platform& platform, AccessibleObjects& objects, Report report)
    : platform_(platform), objects_(objects), report_(std::move(report)),
      self_(std::make_shared<AccessibleWatcher*>(this)) {
    tracker_.set_on_change([this] { changed(); });
}

AccessibleWatcher::~AccessibleWatcher() = default;

void AccessibleWatcher::start() {
    // A second start while started changes nothing. Otherwise the first snapshot is taken inside
    // the tracker, so every property it reads becomes a dependency.
    if (started())
        return;
    tracker_.evaluate([&] { last_ = objects_.snapshot(platform_); });
}

void AccessibleWatcher::stop() {
    // Drops the tracked dependencies and the last snapshot, so later changes trigger no check
    // until start is called again.
    tracker_.reset();
    last_.reset();
}

void AccessibleWatcher::changed() {
    // Called from inside a property's write: only schedule the look, touch nothing.
    if (check_posted_ || !started())
        return;
    std::weak_ptr<AccessibleWatcher*> weak = self_;
    // If posting fails, the flag stays false, so the next change tries again.
    check_posted_ = platform_
                        .post([weak] {
                            if (auto self = weak.lock())
                                (*self)->check();
                        })
                        .has_value();
}

void AccessibleWatcher::check() {
    // Cleared first, so a change made while this check runs schedules another one.
    check_posted_ = false;
    // A binding that came out unchanged is no change.
    if (!started() || !tracker_.needs_update())
        return;
    AccessibleSnapshot next;
    // Evaluating again replaces the recorded dependencies with those read by this snapshot.
    tracker_.evaluate([&] { next = objects_.snapshot(platform_); });
    std::vector<AccessibleEvent> events = accessible_changes(*last_, next);
    last_ = std::move(next);
    // A snapshot with no differences reports nothing, but it still becomes the new baseline.
    if (!events.empty())
        report_(*last_, std::move(events));
}

} // namespace trellis
