// The dependency graph under properties, bindings and change trackers.
//
// Contract: a node is a source (others may depend on it), an observer (it records what it
// read while it last evaluated) or both (a property with a binding). Dependencies are captured
// afresh at every evaluation: reading a source while an observer evaluates links the two, and
// the observer drops every old link before it evaluates again. A source whose value really
// changes bumps its version and marks its dependents dirty, transitively; marking stops at
// nodes that are already dirty. A dirty observer re-evaluates only when one of the sources it
// read last time has a version other than the one it saw, so a binding whose inputs were
// rewritten with equal values, or whose intermediate bindings came out unchanged, does no work.
//
// Everything here belongs to the UI thread: nothing is locked and nothing is atomic.
#pragma once

#include <cstdint>
#include <vector>

namespace trellis::detail {

class DependencyNode {
public:
    DependencyNode() = default;
    DependencyNode(const DependencyNode&) = delete;
    DependencyNode& operator=(const DependencyNode&) = delete;

    // True while another node depends on this one (the renderer uses it to learn whether an
    // animation is being watched).
    bool has_dependents() const { return !dependents_.empty(); }

    // True for an observer that watches on someone's behalf (a change tracker), as opposed to a
    // binding, which only matters while something reads it.
    virtual bool watches() const { return false; }
    // True while a watching observer depends on this node, directly or through bindings.
    bool is_watched() const;
    // Marked by a change of a source and not evaluated since.
    bool is_dirty() const { return dirty_; }

protected:
    ~DependencyNode();

    const std::vector<DependencyNode*>& dependents() const { return dependents_; }

    // Links this node, as a source, to the observer that is evaluating on this thread, if any.
    void register_read() const;
    // The value changed: bump the version and mark every dependent dirty.
    void notify_changed();
    // Marks dependents dirty without a version change (a binding was replaced: they must check).
    void mark_dependents_dirty();

    // Observer side. Runs `evaluate` with this node as the current observer after dropping the
    // links of the previous evaluation.
    template <typename F>
    void evaluate_tracked(F&& evaluate);
    // True when a source read last time has changed since (brings dirty bindings up to date
    // first). Nodes that have never evaluated report true.
    bool sources_changed();
    void drop_dependencies();
    void mark_dirty();

    // Called when a source of this node marks it dirty. Bindings propagate; change trackers
    // tell their owner.
    virtual void on_dirty() {}
    // A node with a binding brings itself up to date here; plain sources have nothing to do.
    virtual void refresh() {}

    // Where a node with a binding stands in bringing itself up to date; a read that finds its
    // own property Evaluating is a binding loop.
    enum class Phase : std::uint8_t { Idle, Checking, Evaluating };

    std::uint64_t version_ = 0;
    bool dirty_ = false;
    bool ever_evaluated_ = false;
    Phase phase_ = Phase::Idle;

private:
    struct Dependency {
        DependencyNode* source;
        std::uint64_t seen_version;
    };
    class EvaluationScope;

    void add_source(const DependencyNode* source);
    void remove_dependent(DependencyNode* dependent);

    mutable std::vector<DependencyNode*> dependents_;
    std::vector<Dependency> dependencies_;
};

// The observer evaluating on this thread; reads of sources link to it.
DependencyNode*& current_observer();

class DependencyNode::EvaluationScope {
public:
    explicit EvaluationScope(DependencyNode* observer) : previous_(current_observer()) {
        current_observer() = observer;
    }
    ~EvaluationScope() { current_observer() = previous_; }
    EvaluationScope(const EvaluationScope&) = delete;
    EvaluationScope& operator=(const EvaluationScope&) = delete;

private:
    DependencyNode* previous_;
};

template <typename F>
void DependencyNode::evaluate_tracked(F&& evaluate) {
    drop_dependencies();
    EvaluationScope scope(this);
    evaluate();
    ever_evaluated_ = true;
}

// Evaluates `body` with no observer, so nothing it reads becomes a dependency.
template <typename F>
decltype(auto) untracked(F&& body) {
    struct Restore {
        DependencyNode* previous;
        ~Restore() { current_observer() = previous; }
    } restore{current_observer()};
    current_observer() = nullptr;
    return body();
}

} // namespace trellis::detail
