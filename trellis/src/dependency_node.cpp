#include "trellis/detail/dependency_node.h"

#include <algorithm>

namespace trellis::detail {

DependencyNode*& current_observer() {
    thread_local DependencyNode* observer = nullptr;
    return observer;
}

DependencyNode::~DependencyNode() {
    drop_dependencies();
    // Observers that read this node can no longer see it change: make them evaluate afresh.
    std::vector<DependencyNode*> dependents = std::move(dependents_);
    for (DependencyNode* dependent : dependents) {
        std::erase_if(dependent->dependencies_,
                      [this](const Dependency& d) { return d.source == this; });
        dependent->ever_evaluated_ = false;
        dependent->mark_dirty();
    }
}

bool DependencyNode::is_watched() const {
    // Bindings cannot form cycles (a loop is a fatal error), so the walk ends.
    return std::any_of(dependents_.begin(), dependents_.end(),
                       [](const DependencyNode* d) { return d->watches() || d->is_watched(); });
}

void DependencyNode::register_read() const {
    DependencyNode* observer = current_observer();
    if (observer != nullptr && observer != this)
        observer->add_source(this);
}

void DependencyNode::add_source(const DependencyNode* source) {
    for (const Dependency& d : dependencies_) {
        if (d.source == source)
            return;
    }
    auto* mutable_source = const_cast<DependencyNode*>(source);
    dependencies_.push_back(Dependency{mutable_source, source->version_});
    mutable_source->dependents_.push_back(this);
}

void DependencyNode::remove_dependent(DependencyNode* dependent) {
    auto it = std::find(dependents_.begin(), dependents_.end(), dependent);
    if (it != dependents_.end()) {
        *it = dependents_.back();
        dependents_.pop_back();
    }
}

void DependencyNode::drop_dependencies() {
    for (const Dependency& d : dependencies_)
        d.source->remove_dependent(this);
    dependencies_.clear();
}

void DependencyNode::notify_changed() {
    ++version_;
    mark_dependents_dirty();
}

void DependencyNode::mark_dependents_dirty() {
    // By index: a dependent's reaction may not relink, but it must never invalidate the walk.
    for (std::size_t i = 0; i < dependents_.size(); ++i)
        dependents_[i]->mark_dirty();
}

void DependencyNode::mark_dirty() {
    if (dirty_)
        return;
    dirty_ = true;
    on_dirty();
}

bool DependencyNode::sources_changed() {
    if (!ever_evaluated_)
        return true;
    for (std::size_t i = 0; i < dependencies_.size(); ++i) {
        DependencyNode* source = dependencies_[i].source;
        source->refresh();
        // A source still busy further up this same check cannot vouch for its value.
        if (source->phase_ != Phase::Idle || source->version_ != dependencies_[i].seen_version)
            return true;
    }
    return false;
}

} // namespace trellis::detail
