/*
 * Tests Rc, Weak and ThreadBoundWeak for item-tree components made with make_rc. The last strong
 * reference tears the component down through its tear_down override, and after that weak
 * references fail to upgrade. Component counts its teardowns in a counter that the test owns, and
 * WideComponent checks that an over-aligned component keeps its alignment inside the shared block.
 * ThreadBoundWeak records a thread when it is built from a strong reference and upgrades only on
 * that thread, while copies and the final release may happen on any thread.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "trellis/component.h"
#include "trellis/items.h"
#include "trellis/rc.h"
#include "trellis/thread_bound_weak.h"

namespace {

using trellis::make_rc;
using trellis::Rc;
using trellis::ThreadBoundWeak;
using trellis::Weak;

// A one-item component that counts its teardowns.
struct Component final : trellis::ItemTreeBase {
    // A single item node; both components return it as their tree, which matches item_of_node
    // returning root for every index.
    static constexpr std::array<trellis::ItemTreeNode, 1> NODES{
        trellis::ItemTreeNode::item(false, 0, 0, 0, 0)};

    // The counter is held by reference so that it outlives the component and can be read after
    // teardown.
    explicit Component(std::atomic<int>& destroyed) : destroyed(destroyed) {}

    trellis::ItemRef item_of_node(std::uint32_t) noexcept override { return &root; }
    std::span<const trellis::ItemTreeNode> item_tree() noexcept override { return NODES; }
    trellis::Rect item_geometry(std::uint32_t) noexcept override { return trellis::Rect{}; }
    // The counter is bumped before teardown, so each teardown counts exactly once.
    trellis::MemoryLayout tear_down() noexcept override {
        ++destroyed;
        return trellis::tear_down_in_place(*this);
    }

    std::atomic<int>& destroyed;
    // Read back through an upgraded weak reference to show that the upgrade reaches the same live
    // object.
    int value = 7;
    trellis::EmptyItem root;
};

// Far more aligned than the counts in front of it.
struct alignas(256) WideComponent final : trellis::ItemTreeBase {
    trellis::ItemRef item_of_node(std::uint32_t) noexcept override { return &root; }
    std::span<const trellis::ItemTreeNode> item_tree() noexcept override {
        return Component::NODES;
    }
    trellis::Rect item_geometry(std::uint32_t) noexcept override { return trellis::Rect{}; }
    trellis::MemoryLayout tear_down() noexcept override {
        return trellis::tear_down_in_place(*this);
    }

    trellis::EmptyItem root;
};

TEST(Rc, TheComponentIsTornDownWhenTheLastStrongReferenceGoes) {
    std::atomic<int> destroyed = 0;
    Weak<Component> weak;
    {
        Rc<Component> strong = make_rc<Component>(destroyed);
        weak = strong.downgrade();
        {
            Rc<Component> second = strong;
            // Copying an Rc raises the strong count to 2; the copy's scope end brings it back
            // without a teardown.
            EXPECT_EQ(strong.strong_count(), 2U);
        }
        EXPECT_EQ(destroyed, 0);
        // ASSERT stops the test here so that value() below is never called on an empty optional.
        ASSERT_TRUE(weak.upgrade().has_value());
        EXPECT_EQ(weak.upgrade().value()->value, 7);
    }
    // Teardown happens exactly once, when `strong` leaves its scope, even though `weak` still
    // exists.
    EXPECT_EQ(destroyed, 1) << "weak references do not keep it alive";
    EXPECT_FALSE(weak.upgrade().has_value());
}

TEST(Rc, AnOveralignedComponentKeepsItsAlignmentInTheSharedBlock) {
    // The sanitizer builds also check that the block is freed with the size and alignment it
    // was allocated with, worked out again from what the teardown reported.
    Weak<WideComponent> weak;
    {
        Rc<WideComponent> strong = make_rc<WideComponent>();
        // The object's address must be a multiple of 256 even though the reference counts sit in
        // front of it in the same block.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(strong.get()) % 256, 0u);
        weak = strong.downgrade();
    }
    // A failed upgrade confirms that the block was torn down when `strong` went away.
    EXPECT_FALSE(weak.upgrade().has_value());
}

TEST(Rc, TheLastWeakReferenceMayBeDroppedOnAnotherThread) {
    std::atomic<int> destroyed = 0;
    std::vector<std::thread> threads;
    {
        Rc<Component> strong = make_rc<Component>(destroyed);
        ThreadBoundWeak<Component> handle(strong);
        // Four threads each copy and drop a handle 1000 times; the strong reference goes away on
        // the main thread while they may still run, so the last weak release can happen on any
        // worker.
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([copy = handle] {
                for (int j = 0; j < 1000; ++j) {
                    ThreadBoundWeak<Component> again = copy;
                    (void)again;
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The teardown count must be exactly 1 once every thread has finished.
    EXPECT_EQ(destroyed, 1);
}

TEST(ThreadBoundWeak, YieldsTheComponentOnlyOnItsThreadAndOnlyWhileItExists) {
    std::atomic<int> destroyed = 0;
    // Held in an optional so that the strong reference can be dropped partway through the test.
    std::optional<Rc<Component>> strong = make_rc<Component>(destroyed);
    ThreadBoundWeak<Component> handle(*strong);
    ThreadBoundWeak<Component> copy = handle;

    EXPECT_TRUE(copy.upgrade().has_value());
    bool upgraded_elsewhere = true;
    // Upgrading on another thread yields nothing, whatever the component's state.
    std::thread([&] { upgraded_elsewhere = copy.upgrade().has_value(); }).join();
    EXPECT_FALSE(upgraded_elsewhere) << "even while the component exists";

    // A copy made on another thread keeps the thread the handle recorded.
    ThreadBoundWeak<Component> copied_elsewhere;
    std::thread([&] { copied_elsewhere = handle; }).join();
    // The copy made on another thread still carries the main thread, so upgrading here succeeds.
    EXPECT_TRUE(copied_elsewhere.upgrade().has_value());

    strong.reset();
    EXPECT_FALSE(handle.upgrade().has_value());
    // A default-constructed handle never upgrades.
    EXPECT_FALSE(ThreadBoundWeak<Component>().upgrade().has_value());
}

} // namespace
