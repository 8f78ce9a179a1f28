// ChangeTracker: learns when anything read during an evaluation has really changed.
//
// Contract (UI thread only): evaluate(f) runs f with tracking; every property it reads becomes
// a dependency, replacing those of the previous evaluation. When one of them is written with a
// new value (or a binding it read becomes stale), the tracker calls its on-change function once
// and stays dirty until the next evaluate(). needs_update() answers exactly: it brings stale
// bindings up to date and reports true only when a value read last time differs now, so a
// redraw is skipped when a binding recomputed to the same value. The renderer evaluates its
// drawing inside a tracker; the on-change function must not touch properties (it only asks
// for a redraw).
#pragma once

#include <functional>
#include <utility>

#include "trellis/detail/dependency_node.h"

namespace trellis {

class ChangeTracker : private detail::DependencyNode {
public:
    explicit ChangeTracker(std::function<void()> on_change = {})
        : on_change_(std::move(on_change)) {}

    void set_on_change(std::function<void()> on_change) { on_change_ = std::move(on_change); }

    template <typename F>
    void evaluate(F&& body) {
        dirty_ = false;
        evaluate_tracked(std::forward<F>(body));
    }

    // True before the first evaluation and after a real change of something it read.
    bool needs_update() {
        if (!ever_evaluated_)
            return true;
        if (!dirty_)
            return false;
        if (sources_changed())
            return true;
        dirty_ = false;
        return false;
    }

    // Forgets every dependency; the tracker then needs an update.
    void reset() {
        drop_dependencies();
        ever_evaluated_ = false;
    }

private:
    bool watches() const override { return true; }
    void on_dirty() override {
        if (on_change_)
            on_change_();
    }

    std::function<void()> on_change_;
};

} // namespace trellis
