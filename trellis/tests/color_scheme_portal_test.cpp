// The colour-scheme question against a fake desktop portal on a private session bus.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "testing/private_bus.h"
#include "trellis/backends/color_scheme_portal.h"

namespace {

using namespace std::chrono_literals;
using trellis::ColorScheme;

// How the fake portal answers.
struct PortalBehaviour {
    // When this is false, ReadOne answers with an UnknownMethod error, so the client has to fall
    // back to Read.
    bool has_read_one = true;
    std::uint32_t value = 0;
    bool silent = false; // never replies
};

// What the fake portal was asked, written on its thread.
struct PortalCalls {
    // Atomic because the portal's bus thread increments these while the test thread reads them.
    std::atomic<int> read_one = 0;
    std::atomic<int> read = 0;
};

struct PortalState {
    PortalBehaviour behaviour;
    PortalCalls calls;
};

// Each call is counted before the handler answers. A silent portal returns 1 without sending a
// reply, so the caller gets no answer until its own timeout. The other answers are an
// UnknownMethod error or the value as a variant holding a uint32.
int reply_read_one(sd_bus_message* message, void* data, sd_bus_error* error) {
    auto* state = static_cast<PortalState*>(data);
    ++state->calls.read_one;
    const PortalBehaviour* behaviour = &state->behaviour;
    if (behaviour->silent)
        return 1;
    if (!behaviour->has_read_one)
        return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_METHOD, "No such method 'ReadOne'");
    return sd_bus_reply_method_return(message, "v", "u", behaviour->value);
}

int reply_read(sd_bus_message* message, void* data, sd_bus_error*) {
    auto* state = static_cast<PortalState*>(data);
    ++state->calls.read;
    const PortalBehaviour* behaviour = &state->behaviour;
    if (behaviour->silent)
        return 1;
    // Read's answer is nested one level deeper than ReadOne's: a variant holding a variant holding
    // a uint32, so the client must unwrap twice.
    return sd_bus_reply_method_return(message, "v", "v", "u", behaviour->value);
}

// Both methods are served on the Settings interface; the userdata given at registration (&state_)
// reaches each handler as `data`.
const sd_bus_vtable PORTAL_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ReadOne", "ss", "v", reply_read_one, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Read", "ss", "v", reply_read, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Serves the portal on its own thread until destroyed.
class FakePortal {
public:
    FakePortal(const std::string& address, PortalBehaviour behaviour) {
        state_.behaviour = behaviour;
        std::promise<bool> ready;
        std::future<bool> started = ready.get_future();
        // The bus connection is created and used only on this thread; the constructor waits for
        // the promise below.
        thread_ = std::thread([this, address, ready = std::move(ready)]() mutable {
            sd_bus* bus = nullptr;
            sd_bus_slot* slot = nullptr;
            // The && chain stops at the first failing step. Setting bus client to 1 makes the
            // connection register with the bus, which is needed before the well-known name can be
            // requested.
            bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
                      sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                      sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/portal/desktop",
                                               "org.freedesktop.portal.Settings", PORTAL_VTABLE,
                                               &state_) >= 0 &&
                      sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) >= 0;
            ready.set_value(ok);
            while (ok && !stop_) {
                int processed = sd_bus_process(bus, nullptr);
                if (processed < 0)
                    break;
                // With nothing to process, the thread waits at most 50 ms, so it notices stop_
                // within about one wait after destruction begins.
                if (processed == 0)
                    sd_bus_wait(bus, 50'000); // microseconds
            }
            sd_bus_slot_unref(slot);
            sd_bus_flush_close_unref(bus);
        });
        // This blocks until the object is registered and the name requested, so a query made right
        // after construction can find the portal; ok_ records whether every step succeeded.
        ok_ = started.get();
    }
    // The join keeps state_ alive until the bus thread can no longer call the handlers that write
    // to it.
    ~FakePortal() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return ok_; }
    const PortalCalls& calls() const { return state_.calls; }

private:
    PortalState state_;
    std::atomic<bool> stop_ = false;
    bool ok_ = false;
    std::thread thread_;
};

class ColorSchemePortal : public ::testing::Test {
protected:
    void SetUp() override {
        if (bus_.address().empty())
            GTEST_SKIP() << "dbus-daemon could not be started";
    }
    testing_support::PrivateBus bus_;
};

TEST_F(ColorSchemePortal, MapsThePortalsAnswerWhetherItOffersReadOneOrOnlyRead) {
    struct Case {
        bool has_read_one;
        std::uint32_t value;
        ColorScheme expected;
    };
    const Case cases[] = {
        {true, 1, ColorScheme::Dark},     {true, 2, ColorScheme::Light},
        {true, 0, ColorScheme::Unknown},  {true, 7, ColorScheme::Unknown},
        {false, 1, ColorScheme::Dark},    {false, 2, ColorScheme::Light},
        {false, 0, ColorScheme::Unknown},
    };
    // A fresh portal serves each case, and it is destroyed at the end of the iteration, before the
    // next case's portal starts.
    for (const Case& c : cases) {
        FakePortal portal(bus_.address(), {c.has_read_one, c.value, false});
        ASSERT_TRUE(portal.ok());
        EXPECT_EQ(trellis::query_portal_color_scheme(bus_.address()), c.expected)
            << "ReadOne " << c.has_read_one << ", value " << c.value;
        // Read is asked only in the cases where ReadOne is missing, and then exactly once.
        EXPECT_EQ(portal.calls().read, c.has_read_one ? 0 : 1);
    }
}

TEST_F(ColorSchemePortal, NoPortalOnTheBusMeansNoScheme) {
    EXPECT_EQ(trellis::query_portal_color_scheme(bus_.address()), ColorScheme::Unknown);
}

TEST_F(ColorSchemePortal, APortalThatNeverAnswersIsGivenUpAfterTheTimeout) {
    FakePortal portal(bus_.address(), {true, 1, true});
    ASSERT_TRUE(portal.ok());
    auto began = std::chrono::steady_clock::now();
    // The silent portal never replies, so only the 200 ms timeout passed here can end the query.
    EXPECT_EQ(trellis::query_portal_color_scheme(bus_.address(), 200ms), ColorScheme::Unknown);
    // Far below the bus's own 25 s default.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(portal.calls().read_one, 1);
    // After ReadOne times out, the client must not fall back to Read as it does for an
    // UnknownMethod error.
    EXPECT_EQ(portal.calls().read, 0) << "asked again after ReadOne had timed out";
}

TEST(ColorSchemeDesktop, ADisabledSessionBusMeansNoScheme) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    EXPECT_EQ(trellis::query_desktop_color_scheme(), ColorScheme::Unknown);
}

} // namespace
