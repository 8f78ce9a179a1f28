// ThreadBoundWeak<T>: a weak reference to a component plus the thread that made it.
//
// Contract: copies may be held, copied and dropped on any thread (the counts are atomic), and
// a copy keeps the recorded thread. upgrade() yields the component only on the recorded thread
// and only while it exists (strong count above 0); anywhere else it yields nothing. This is
// what lets worker threads carry a handle to the window and use it only inside jobs they post
// to the UI thread. A default-constructed handle is empty and never upgrades.
#pragma once

#include <optional>
#include <thread>

#include "trellis/rc.h"

namespace trellis {

template <typename T>
class ThreadBoundWeak {
public:
    ThreadBoundWeak() = default;
    // Records the calling thread.
    explicit ThreadBoundWeak(const Rc<T>& strong)
        : thread_(std::this_thread::get_id()), weak_(strong.downgrade()) {}

    std::optional<Rc<T>> upgrade() const {
        if (std::this_thread::get_id() != thread_)
            return std::nullopt;
        return weak_.upgrade();
    }

    std::thread::id thread() const { return thread_; }

private:
    std::thread::id thread_;
    Weak<T> weak_;
};

} // namespace trellis
