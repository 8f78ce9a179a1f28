// Property<T>: a value, or a binding that computes it, with dependency tracking.
//
// Contract (UI thread only):
// - get() returns the current value. Inside a binding or a ChangeTracker evaluation the read
//   makes the evaluator depend on this property. A binding is evaluated lazily: on the first
//   read after it was set, and again only on a read after a property it read last time has
//   really changed. The returned reference stays valid until the property is next written
//   or its binding next evaluated.
// - set() stores a value and removes any binding. Writing a value equal (==) to the one held
//   changes nothing and notifies nothing; floats compare by value, so a NaN is always a change.
// - set_binding() installs a binding (replacing a value or an older binding).
// - set_constant() declares that the value will never change again: reads are no longer
//   tracked, and a later set() or set_binding() is a fatal error.
// - A binding that reads its own property, directly or through other bindings, is a fatal
//   error ("Binding loop detected ...") of the UI thread, never a stack overflow.
// - A property is linked to its dependents by address: it can be neither copied nor moved.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <utility>

#include "trellis/detail/dependency_node.h"

namespace trellis {

namespace detail {
[[noreturn]] void raise_binding_loop();
[[noreturn]] void raise_constant_write();
} // namespace detail

template <typename T>
class Property : private detail::DependencyNode {
public:
    using Binding = std::function<T()>;

    Property() : value_() {}
    explicit Property(T initial) : value_(std::move(initial)) {}

    const T& get() const {
        auto* self = const_cast<Property*>(this);
        // Read back while its own binding is being checked or evaluated: a cycle.
        if (phase_ != Phase::Idle)
            detail::raise_binding_loop();
        self->refresh();
        if (!constant_)
            register_read();
        return value_;
    }

    // The current value without making the caller depend on it.
    const T& get_untracked() const {
        return detail::untracked([this]() -> const T& { return get(); });
    }

    void set(T value) {
        if (constant_)
            detail::raise_constant_write();
        // Written from inside its own binding: replacing the binding now would destroy the
        // function that is running.
        if (phase_ != Phase::Idle)
            detail::raise_binding_loop();
        if (binding_) {
            binding_ = nullptr;
            drop_dependencies();
            dirty_ = false;
        }
        if (value_ == value)
            return;
        value_ = std::move(value);
        notify_changed();
    }

    void set_binding(Binding binding) {
        if (constant_)
            detail::raise_constant_write();
        if (phase_ != Phase::Idle)
            detail::raise_binding_loop();
        binding_ = std::move(binding);
        drop_dependencies();
        ever_evaluated_ = false;
        dirty_ = false;
        mark_dirty();
    }

    bool has_binding() const { return static_cast<bool>(binding_); }

    // Evaluates a pending binding first, so the value held at this moment is what stays.
    void set_constant() {
        get_untracked();
        binding_ = nullptr;
        drop_dependencies();
        dirty_ = false;
        constant_ = true;
    }
    bool is_constant() const { return constant_; }

    // True while a binding or tracker depends on this property.
    using detail::DependencyNode::has_dependents;

private:
    void on_dirty() override {
        // The binding may now compute another value: whoever read it must check.
        if (binding_)
            mark_dependents_dirty();
    }

    void refresh() override {
        if (!binding_ || !dirty_ || phase_ != Phase::Idle)
            return;
        struct PhaseReset {
            Phase& phase;
            ~PhaseReset() { phase = Phase::Idle; }
        } reset{phase_};
        phase_ = Phase::Checking;
        if (!sources_changed()) {
            dirty_ = false;
            return;
        }
        phase_ = Phase::Evaluating;
        std::optional<T> computed;
        evaluate_tracked([&] { computed.emplace(binding_()); });
        dirty_ = false;
        if (value_ == *computed)
            return;
        value_ = std::move(*computed);
        ++version_;
    }

    T value_;
    Binding binding_;
    bool constant_ = false;
};

// Runs `body` without tracking: nothing it reads becomes a dependency of the evaluation
// around it.
template <typename F>
decltype(auto) untracked(F&& body) {
    return detail::untracked(std::forward<F>(body));
}

} // namespace trellis
