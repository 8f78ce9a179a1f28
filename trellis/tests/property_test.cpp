/*
 * Tests trellis::Property and ChangeTracker. A property holds a value or a lazy binding, and the
 * binding is evaluated only on read and again only after a property it read last time really
 * changed. Other tests cover comparison rules for floats (NaN always counts as a change), constant
 * properties that are not tracked, untracked reads, and binding loops that are reported as a
 * support::FatalError. ChangeTracker records what a body reads inside evaluate, calls its callback
 * when one of those inputs is written, and tells through needs_update whether the read values
 * actually differ. fatal_message_of turns a thrown FatalError into its message so that tests can
 * compare the text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/fatal.h"
#include "trellis/change_tracker.h"
#include "trellis/property.h"

namespace {

using trellis::ChangeTracker;
using trellis::Property;

// Returns the FatalError's message, or "<no fatal error>" when the body returns normally; any
// other exception passes through unchanged.
std::string fatal_message_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const support::FatalError& error) {
        return error.message();
    }
    return "<no fatal error>";
}

TEST(Property, HoldsTheValueItWasGivenAndTheLastOneSet) {
    Property<int> number{1};
    EXPECT_EQ(number.get(), 1);
    number.set(4);
    EXPECT_EQ(number.get(), 4);
    Property<std::string> text;
    EXPECT_EQ(text.get(), "");
}

TEST(Property, ABindingIsEvaluatedOnlyWhenReadAndOnlyAfterARealChange) {
    Property<int> stage{1};
    Property<int> count{4};
    int evaluations = 0;
    Property<std::string> line;
    line.set_binding([&] {
        ++evaluations;
        return std::to_string(stage.get()) + "/" + std::to_string(count.get());
    });
    // set_binding alone runs nothing; evaluation waits for the first read.
    EXPECT_EQ(evaluations, 0) << "nothing read it yet";

    EXPECT_EQ(line.get(), "1/4");
    // The second read is served from the cached value, so the count stays at 1.
    EXPECT_EQ(line.get(), "1/4");
    EXPECT_EQ(evaluations, 1);

    // Writing an equal value is not a change, so the cached string stays valid.
    count.set(4); // the value it already holds
    EXPECT_EQ(line.get(), "1/4");
    EXPECT_EQ(evaluations, 1);

    stage.set(2);
    stage.set(3);
    // The two writes only mark the binding dirty; the next read evaluates once and sees the final
    // stage, 3.
    EXPECT_EQ(evaluations, 1) << "writes alone evaluate nothing";
    EXPECT_EQ(line.get(), "3/4");
    EXPECT_EQ(evaluations, 2);
}

TEST(Property, DependenciesAreCapturedAfreshAtEveryEvaluation) {
    Property<bool> use_first{true};
    Property<int> first{1};
    Property<int> second{2};
    int evaluations = 0;
    Property<int> chosen;
    chosen.set_binding([&] {
        ++evaluations;
        return use_first.get() ? first.get() : second.get();
    });
    EXPECT_EQ(chosen.get(), 1);
    use_first.set(false);
    EXPECT_EQ(chosen.get(), 2);
    EXPECT_EQ(evaluations, 2);

    // The last evaluation read use_first and second only, so writes to first no longer invalidate
    // the binding.
    first.set(10); // no longer read by the binding
    EXPECT_EQ(chosen.get(), 2);
    EXPECT_EQ(evaluations, 2);
    second.set(20);
    EXPECT_EQ(chosen.get(), 20);
    EXPECT_EQ(evaluations, 3);
}

TEST(Property, ABindingWhoseInputBindingComesOutUnchangedIsNotEvaluatedAgain) {
    Property<std::string> version;
    Property<bool> connecting;
    connecting.set_binding([&] { return version.get().empty(); });
    int evaluations = 0;
    Property<bool> hidden;
    hidden.set_binding([&] {
        ++evaluations;
        return !connecting.get();
    });
    // Trace: version "" makes connecting true and hidden false (evaluation 1); "1.3.0" makes
    // connecting false and hidden true (evaluation 2); "1.3.1" re-evaluates connecting, which
    // stays false, so hidden keeps its value and the count stays at 2.
    EXPECT_FALSE(hidden.get());
    version.set("1.3.0");
    EXPECT_TRUE(hidden.get());
    version.set("1.3.1"); // connecting stays false
    EXPECT_TRUE(hidden.get());
    EXPECT_EQ(evaluations, 2);
}

TEST(Property, SettingAValueRemovesTheBinding) {
    Property<int> source{1};
    Property<int> bound;
    bound.set_binding([&] { return source.get() * 2; });
    EXPECT_EQ(bound.get(), 2);
    // set replaces the binding, so later changes to source no longer reach bound.
    bound.set(7);
    EXPECT_FALSE(bound.has_binding());
    source.set(5);
    EXPECT_EQ(bound.get(), 7);
}

TEST(Property, FloatsCompareByValueAndNaNIsAlwaysAChange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float before;
        float after;
        bool changes;
    };
    // 0.0 and -0.0 are equal under ==, so that write is no change; NaN equals nothing, itself
    // included, so every write that involves NaN counts as a change.
    const Case cases[] = {{0.5F, 0.5F, false}, {0.0F, -0.0F, false}, {0.5F, 0.25F, true},
                          {nan, nan, true},    {0.5F, nan, true},    {nan, 0.5F, true}};
    for (const Case& c : cases) {
        Property<float> progress{c.before};
        int evaluations = 0;
        Property<float> shown;
        shown.set_binding([&] {
            ++evaluations;
            return progress.get();
        });
        // The first read evaluates once; the read after the write evaluates again only if the
        // write counted as a change.
        shown.get();
        progress.set(c.after);
        shown.get();
        EXPECT_EQ(evaluations, c.changes ? 2 : 1) << c.before << " -> " << c.after;
    }
}

TEST(Property, AConstantPropertyIsNotTrackedAndRefusesWrites) {
    Property<int> fixed{3};
    fixed.set_constant();
    Property<int> bound;
    bound.set_binding([&] { return fixed.get() + 1; });
    EXPECT_EQ(bound.get(), 4);
    // After set_constant, reads record no dependency, and any write raises a FatalError with this
    // exact message.
    EXPECT_FALSE(fixed.has_dependents());
    EXPECT_EQ(fatal_message_of([&] { fixed.set(5); }), "A constant property was written");
}

TEST(Property, ABindingThatDependsOnItselfIsAFatalErrorNotAStackOverflow) {
    // Three loop shapes are checked: a binding that reads itself, a two-property cycle, and a
    // binding that writes its own property while it is being evaluated; each fails on the first
    // read instead of recursing.
    const std::string loop = "Binding loop detected: a property's binding depends on its own value";
    {
        Property<int> self;
        self.set_binding([&] { return self.get() + 1; });
        EXPECT_EQ(fatal_message_of([&] { self.get(); }), loop);
    }
    {
        Property<int> a;
        Property<int> b;
        a.set_binding([&] { return b.get() + 1; });
        b.set_binding([&] { return a.get() + 1; });
        EXPECT_EQ(fatal_message_of([&] { a.get(); }), loop);
    }
    {
        Property<int> writes_itself;
        writes_itself.set_binding([&] {
            writes_itself.set(1);
            return 2;
        });
        EXPECT_EQ(fatal_message_of([&] { writes_itself.get(); }), loop);
    }
}

TEST(Property, AReadOutsideTheBindingDoesNotBecomeADependency) {
    Property<int> watched{1};
    Property<int> unwatched{1};
    int evaluations = 0;
    Property<int> bound;
    bound.set_binding([&] {
        ++evaluations;
        // get_untracked reads the value without recording a dependency, so changing unwatched
        // leaves bound's cached value in place.
        return watched.get() + unwatched.get_untracked();
    });
    bound.get();
    unwatched.set(2);
    bound.get();
    EXPECT_EQ(evaluations, 1);
}

TEST(ChangeTracker, ReportsOnlyRealChangesOfWhatItRead) {
    Property<int> drawn{1};
    Property<int> parity;
    parity.set_binding([&] { return drawn.get() % 2; });
    Property<int> not_drawn{1};
    int notifications = 0;
    ChangeTracker tracker([&] { ++notifications; });
    // A tracker that has never evaluated anything always needs an update.
    EXPECT_TRUE(tracker.needs_update()) << "never evaluated";
    tracker.evaluate([&] { parity.get(); });
    EXPECT_FALSE(tracker.needs_update());

    not_drawn.set(2);
    drawn.set(1);
    EXPECT_FALSE(tracker.needs_update());
    EXPECT_EQ(notifications, 0);

    // Trace: 3 % 2 is 1 again, so the callback fires because an input was written, but
    // needs_update stays false because parity's value is unchanged; drawn.set(4) then makes parity
    // 0 and needs_update true.
    drawn.set(3); // parity stays 1
    EXPECT_EQ(notifications, 1);
    EXPECT_FALSE(tracker.needs_update());

    drawn.set(4);
    EXPECT_TRUE(tracker.needs_update());
    tracker.evaluate([&] { parity.get(); });
    EXPECT_FALSE(tracker.needs_update());
}

TEST(ChangeTracker, ForgetsAPropertyThatIsDestroyed) {
    // Built without a callback; only needs_update is observed here.
    ChangeTracker tracker;
    {
        Property<int> temporary{1};
        tracker.evaluate([&] { temporary.get(); });
        EXPECT_FALSE(tracker.needs_update());
    }
    // Destroying a property that was read during evaluate counts as a change for the tracker.
    EXPECT_TRUE(tracker.needs_update());
}

} // namespace
