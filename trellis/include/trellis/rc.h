// Rc<T> and Weak<T>: the reference counting of a component record.
//
// Contract:
// - T is a component (an ItemTree). make_rc<T>(args...) builds T in a new memory block, after
//   the counts, with one strong reference.
// - The strong and weak counts are 32-bit and atomic, so references may be copied and dropped
//   on any thread; T itself is only touched on the thread that owns it (the UI thread).
// - When the last strong reference goes, the component is torn down right there, on that
//   thread, through its `tear_down` entry. All strong references together hold one weak
//   reference, so the block goes when the last weak reference goes as well, possibly on another
//   thread: through `ItemTree::release_memory`, with the block's layout worked out from the
//   record layout that `tear_down` reported.
// - Weak<T>::upgrade() yields a strong reference while T exists, and nothing once its strong
//   count has reached 0 (it never resurrects a component being torn down).
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "trellis/item_tree.h"

namespace trellis {

template <typename T>
class Weak;

namespace detail {

// Where the record starts in a block, after the counts.
constexpr std::size_t record_offset(MemoryLayout record);
constexpr MemoryLayout block_layout(MemoryLayout record);

// The start of every block.
struct RcCounts {
    std::atomic<std::uint32_t> strong{1};
    // One for all strong references together, plus one per Weak.
    std::atomic<std::uint32_t> weak{1};
    // What the teardown reported, kept for the release of the block.
    MemoryLayout record{};

    void add_strong() { strong.fetch_add(1, std::memory_order_relaxed); }
    void add_weak() { weak.fetch_add(1, std::memory_order_relaxed); }

    bool try_add_strong() {
        std::uint32_t count = strong.load(std::memory_order_relaxed);
        while (count != 0) {
            if (strong.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    // `component` is the record of this block.
    void release_strong(ItemTree& component) {
        if (strong.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        record = component.tear_down();
        release_weak();
    }

    void release_weak() {
        if (weak.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        // The counts go with the block; nothing touches them afterwards.
        ItemTree::release_memory(this, block_layout(record));
    }
};

constexpr std::size_t record_offset(MemoryLayout record) {
    return (sizeof(RcCounts) + record.alignment - 1) / record.alignment * record.alignment;
}

constexpr MemoryLayout block_layout(MemoryLayout record) {
    return MemoryLayout{record_offset(record) + record.size,
                        std::max(alignof(RcCounts), record.alignment)};
}

template <typename T>
inline constexpr MemoryLayout RECORD_LAYOUT{sizeof(T), alignof(T)};

template <typename T>
T* record_of(RcCounts* counts) {
    return std::launder(reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(counts) +
                                             record_offset(RECORD_LAYOUT<T>)));
}

template <typename T, typename... Args>
RcCounts* make_block(Args&&... args) {
    constexpr MemoryLayout block = block_layout(RECORD_LAYOUT<T>);
    void* memory = ::operator new (block.size, std::align_val_t{block.alignment});
    auto* counts = ::new (memory) RcCounts;
    try {
        ::new (static_cast<void*>(reinterpret_cast<unsigned char*>(memory) +
                                  record_offset(RECORD_LAYOUT<T>))) T(std::forward<Args>(args)...);
    } catch (...) {
        ::operator delete (memory, block.size, std::align_val_t{block.alignment});
        throw;
    }
    return counts;
}

} // namespace detail

template <typename T>
class Rc {
    static_assert(std::derived_from<T, ItemTree>, "reference-counted records are components");

public:
    Rc(const Rc& other) : block_(other.block_) { block_->add_strong(); }
    Rc(Rc&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Rc& operator=(Rc other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~Rc() {
        if (block_ != nullptr)
            block_->release_strong(*get());
    }

    T& operator*() const { return *get(); }
    T* operator->() const { return get(); }
    T* get() const { return detail::record_of<T>(block_); }

    Weak<T> downgrade() const;
    std::uint32_t strong_count() const { return block_->strong.load(std::memory_order_relaxed); }

    template <typename U, typename... Args>
    friend Rc<U> make_rc(Args&&... args);
    friend class Weak<T>;

private:
    explicit Rc(detail::RcCounts* block) : block_(block) {}
    detail::RcCounts* block_;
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
    explicit Weak(detail::RcCounts* block) : block_(block) { block_->add_weak(); }
    detail::RcCounts* block_ = nullptr;
};

template <typename T>
Weak<T> Rc<T>::downgrade() const {
    return Weak<T>(block_);
}

template <typename T, typename... Args>
Rc<T> make_rc(Args&&... args) {
    return Rc<T>(detail::make_block<T>(std::forward<Args>(args)...));
}

} // namespace trellis
