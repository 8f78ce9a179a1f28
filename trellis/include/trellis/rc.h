// Rc<T> and Weak<T>: the reference counting of a component record.
//
// Contract:
// - make_rc<T>(args...) builds T in a new block with one strong reference.
// - The strong and weak counts are 32-bit and atomic, so references may be copied and dropped
//   on any thread; T itself is only touched on the thread that owns it (the UI thread).
// - When the last strong reference goes, T is destroyed (its teardown) right there, on that
//   thread. All strong references together hold one weak reference, so the block's memory is
//   freed when the last weak reference goes as well, possibly on another thread.
// - Weak<T>::upgrade() yields a strong reference while T exists, and nothing once its strong
//   count has reached 0 (it never resurrects a component being torn down).
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

namespace trellis {

template <typename T>
class Weak;

namespace detail {

template <typename T>
struct RcBlock {
    std::atomic<std::uint32_t> strong{1};
    // One for all strong references together, plus one per Weak.
    std::atomic<std::uint32_t> weak{1};
    alignas(T) unsigned char storage[sizeof(T)];

    T* value() { return std::launder(reinterpret_cast<T*>(storage)); }

    void add_strong() { strong.fetch_add(1, std::memory_order_relaxed); }
    void add_weak() { weak.fetch_add(1, std::memory_order_relaxed); }

    void release_strong() {
        if (strong.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        value()->~T();
        release_weak();
    }
    void release_weak() {
        if (weak.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    bool try_add_strong() {
        std::uint32_t count = strong.load(std::memory_order_relaxed);
        while (count != 0) {
            if (strong.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return true;
        }
        return false;
    }
};

} // namespace detail

template <typename T>
class Rc {
public:
    Rc(const Rc& other) : block_(other.block_) { block_->add_strong(); }
    Rc(Rc&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Rc& operator=(Rc other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~Rc() {
        if (block_ != nullptr)
            block_->release_strong();
    }

    T& operator*() const { return *block_->value(); }
    T* operator->() const { return block_->value(); }
    T* get() const { return block_->value(); }

    Weak<T> downgrade() const;
    std::uint32_t strong_count() const { return block_->strong.load(std::memory_order_relaxed); }

    template <typename U, typename... Args>
    friend Rc<U> make_rc(Args&&... args);
    friend class Weak<T>;

private:
    explicit Rc(detail::RcBlock<T>* block) : block_(block) {}
    detail::RcBlock<T>* block_;
};

template <typename T>
class Weak {
public:
    // An empty reference: upgrade() yields nothing.
    Weak() = default;
    Weak(const Weak& other) : block_(other.block_) {
        if (block_ != nullptr)
            block_->add_weak();
    }
    Weak(Weak&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Weak& operator=(Weak other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~Weak() {
        if (block_ != nullptr)
            block_->release_weak();
    }

    std::optional<Rc<T>> upgrade() const {
        if (block_ == nullptr || !block_->try_add_strong())
            return std::nullopt;
        return Rc<T>(block_);
    }
    bool empty() const { return block_ == nullptr; }

    friend class Rc<T>;

private:
    explicit Weak(detail::RcBlock<T>* block) : block_(block) { block_->add_weak(); }
    detail::RcBlock<T>* block_ = nullptr;
};

template <typename T>
Weak<T> Rc<T>::downgrade() const {
    return Weak<T>(block_);
}

template <typename T, typename... Args>
Rc<T> make_rc(Args&&... args) {
    auto* block = new detail::RcBlock<T>;
    try {
        ::new (static_cast<void*>(block->storage)) T(std::forward<Args>(args)...);
    } catch (...) {
        delete block;
        throw;
    }
    return Rc<T>(block);
}

} // namespace trellis
