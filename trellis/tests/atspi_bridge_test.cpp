// The AT-SPI bridge's own life: it never holds the program up, neither without the desktop's
// accessibility service nor when it stops while a client waits for the UI thread.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/private_bus.h"
#include "trellis/backends/atspi_bridge.h"
#include "trellis/backends/headless.h"

namespace trellis {
namespace {

// The launcher may have to start the accessibility bus first; the registry has to embed us.
constexpr std::uint64_t CALL_TIMEOUT_USEC = 20'000'000;
constexpr std::chrono::seconds EMBED_TIMEOUT{20};
// For a question to reach the bridge, and for the bridge's answer once it stops.
constexpr std::chrono::seconds ANSWER_TIMEOUT{10};

// Shows whether a job waits for the UI thread, without running it.
class WatchedPlatform : public HeadlessPlatform {
public:
    bool job_waiting() { return jobs().has_pending(); }
};

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

BusPtr open_bus(const std::string& address) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0)
        return nullptr;
    BusPtr bus(raw);
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
        sd_bus_start(raw) < 0 || sd_bus_set_method_call_timeout(raw, CALL_TIMEOUT_USEC) < 0)
        return nullptr;
    return bus;
}

std::optional<std::string> accessibility_bus(const std::string& session_address) {
    BusPtr session = open_bus(session_address);
    sd_bus_message* reply = nullptr;
    const char* address = nullptr;
    std::optional<std::string> result;
    if (session &&
        sd_bus_call_method(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                           "GetAddress", nullptr, &reply, "") >= 0 &&
        sd_bus_message_read(reply, "s", &address) >= 0 && address != nullptr && *address != 0)
        result = address;
    sd_bus_message_unref(reply);
    return result;
}

// The bus name of the first application the registry has embedded.
std::optional<std::string> embedded_application(sd_bus* bus) {
    const auto deadline = std::chrono::steady_clock::now() + EMBED_TIMEOUT;
    while (std::chrono::steady_clock::now() < deadline) {
        sd_bus_message* reply = nullptr;
        std::optional<std::string> found;
        if (sd_bus_call_method(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                               "org.a11y.atspi.Accessible", "GetChildren", nullptr, &reply,
                               "") >= 0 &&
            sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(so)") > 0) {
            const char* name = nullptr;
            const char* path = nullptr;
            if (sd_bus_message_read(reply, "(so)", &name, &path) > 0)
                found = name;
        }
        sd_bus_message_unref(reply);
        if (found)
            return found;
        ::usleep(20'000);
    }
    return std::nullopt;
}

TEST(AtspiBridgeTest, WithoutASessionBusTheBridgeStopsQuietly) {
    HeadlessPlatform platform;
    for (const char* address : {"disabled:", "unix:path=/nonexistent/bus"}) {
        auto bridge = AtspiBridge::start(platform, address);
        ASSERT_NE(bridge, nullptr);
        bridge.reset();
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    auto bridge = AtspiBridge::start(platform);
    EXPECT_FALSE(platform.step().value()) << "no job was posted";
}

// A client's question waits for the UI thread, which here does not turn its loop after it: stopping
// the bridge must not wait for it, and the client gets an answer (an error) instead of silence.
TEST(AtspiBridgeTest, StoppingWhileAClientWaitsForTheUiThreadEndsTheWait) {
    std::string runtime_dir = ::testing::TempDir() + "atspi-XXXXXX";
    ASSERT_NE(::mkdtemp(runtime_dir.data()), nullptr);
    std::optional<std::string> address;
    {
        testing_support::PrivateBus session(runtime_dir);
        if (session.address().empty())
            GTEST_SKIP() << "dbus-daemon could not be started";
        address = accessibility_bus(session.address());
        if (!address)
            GTEST_SKIP() << "at-spi-bus-launcher could not start the accessibility bus";
        BusPtr client = open_bus(*address);
        ASSERT_NE(client, nullptr);

        WatchedPlatform platform;
        auto bridge = AtspiBridge::start(platform, session.address());
        std::optional<std::string> application = embedded_application(client.get());
        ASSERT_TRUE(application.has_value()) << "the registry never embedded the application";
        // Whatever the bridge posted while it started runs now: from here on, a job that waits
        // is the question's.
        const auto caught_up_by = std::chrono::steady_clock::now() + ANSWER_TIMEOUT;
        while (platform.step().value())
            ASSERT_LT(std::chrono::steady_clock::now(), caught_up_by) << "jobs kept coming";

        sd_bus_slot* slot = nullptr;
        bool answered = false;
        ASSERT_GE(sd_bus_call_method_async(
                      client.get(), &slot, application->c_str(), "/org/a11y/atspi/accessible/root",
                      "org.a11y.atspi.Accessible", "GetRole",
                      [](sd_bus_message* reply, void* data, sd_bus_error*) {
                          *static_cast<bool*>(data) =
                              sd_bus_message_is_method_error(reply, nullptr);
                          return 0;
                      },
                      &answered, ""),
                  0);
        // Stopping must come while the bridge waits for the UI thread with the question.
        const auto reached_by = std::chrono::steady_clock::now() + ANSWER_TIMEOUT;
        while (!platform.job_waiting() && !answered) {
            ASSERT_LT(std::chrono::steady_clock::now(), reached_by)
                << "the question did not reach the bridge within " << ANSWER_TIMEOUT.count()
                << " s";
            while (sd_bus_process(client.get(), nullptr) > 0) {
            }
            sd_bus_wait(client.get(), 20'000); // microseconds
        }
        EXPECT_FALSE(answered) << "answered without the UI thread";

        bridge.reset();
        const auto answered_by = std::chrono::steady_clock::now() + ANSWER_TIMEOUT;
        while (!answered && std::chrono::steady_clock::now() < answered_by &&
               sd_bus_process(client.get(), nullptr) >= 0)
            if (!answered)
                sd_bus_wait(client.get(), 100'000);
        EXPECT_TRUE(answered) << "the client got no error for the question left unanswered within "
                              << ANSWER_TIMEOUT.count() << " s";
        sd_bus_slot_unref(slot);
    }
    std::error_code ignored;
    std::filesystem::remove_all(runtime_dir, ignored);
}

} // namespace
} // namespace trellis
