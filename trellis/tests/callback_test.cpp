/*
 * Tests for trellis::Callback, a slot that holds at most one handler. Firing an empty slot does
 * nothing, and a handler runs on every call and stays in the slot. Registering a new handler
 * releases the old one's captured state at once, while registering one from inside the running
 * handler raises a FatalError. A handler that raises leaves the slot empty. Tracked counts live
 * copies of captured state, so each release shows up as a counter going back to zero.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fatal.h"
#include "trellis/callback.h"

namespace {

using trellis::Callback;

// Counts how many copies of a handler's captured state are alive.
struct Tracked {
    // Holds a pointer rather than a copy of the counter, so every copy of a capture updates the
    // same count.
    explicit Tracked(int& alive) : alive(&alive) { ++alive; }
    // There is no user-declared move constructor, so moves also use this copy and count as live
    // copies; a count of zero therefore means every copy made was destroyed.
    Tracked(const Tracked& other) : alive(other.alive) { ++*alive; }
    ~Tracked() { --*alive; }
    int* alive;
};

TEST(Callback, FiringAnEmptySlotDoesNothing) {
    Callback clicked;
    EXPECT_FALSE(clicked.has_handler());
    clicked.call();
    EXPECT_FALSE(clicked.has_handler());
}

TEST(Callback, AHandlerRunsOnEveryFiringAndStaysInItsSlot) {
    Callback clicked;
    int calls = 0;
    clicked.set_handler([&] { ++calls; });
    clicked.call();
    clicked.call();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(clicked.has_handler());
}

TEST(Callback, RegisteringASecondHandlerReplacesTheFirstAndReleasesItAtOnce) {
    Callback clicked;
    int first_alive = 0;
    std::string ran;
    clicked.set_handler([state = Tracked(first_alive), &ran] { ran += "first"; });
    // Whatever copies set_handler made of the lambda, only the stored one is still alive.
    EXPECT_EQ(first_alive, 1);
    clicked.set_handler([&] { ran += "second"; });
    // The old capture is gone as soon as it is replaced, not when the slot itself is destroyed.
    EXPECT_EQ(first_alive, 0);
    clicked.call();
    EXPECT_EQ(ran, "second");
}

TEST(Callback, AHandlerRegisteredWhileTheHandlerRunsIsAFatalErrorAndIsReleased) {
    Callback clicked;
    int replacement_alive = 0;
    // The handler registers a new handler in its own slot while that slot is being called.
    clicked.set_handler([&] { clicked.set_handler([state = Tracked(replacement_alive)] {}); });
    std::string message;
    try {
        clicked.call();
    } catch (const support::FatalError& error) {
        message = error.message();
    }
    EXPECT_EQ(message, "Callback Handler set while called");
    // The refused replacement's capture was destroyed even though the call ended by throwing.
    EXPECT_EQ(replacement_alive, 0);
}

TEST(Callback, AHandlerThatEndsTheThreadIsReleasedOnTheWayOut) {
    Callback clicked;
    int alive = 0;
    clicked.set_handler([state = Tracked(alive)] { support::raise_fatal("boom"); });
    EXPECT_THROW(clicked.call(), support::FatalError);
    EXPECT_EQ(alive, 0);
    EXPECT_FALSE(clicked.has_handler());
}

} // namespace
