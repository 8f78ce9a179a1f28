// Test X servers side by side: whatever one test does to its own server (kills it, leaves its
// socket behind), the servers of the others keep their displays, and a client that goes through
// a display's socket file, as a program in a network of its own does, reaches that display's
// server and no other.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "testing/private_network.h"
#include "testing/xvfb.h"

namespace {

using namespace std::chrono_literals;

// The process that takes a connection to the display: at its socket file, as a program in a
// network of its own reaches it, or the way Xlib tries in this test's network (the abstract
// socket first, then the file); -1 when none does.
enum class Way { File, AsXlib };
pid_t answering_pid(const std::string& display, Way way) {
    const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
    const auto peer_of = [&](bool abstract) -> pid_t {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path + (abstract ? 1 : 0),
                      sizeof address.sun_path - (abstract ? 1 : 0), "%s", path.c_str());
        const auto size =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                   (abstract ? 1 + path.size() : sizeof address.sun_path));
        ucred peer{};
        socklen_t peer_size = sizeof peer;
        const bool known = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 &&
                           ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0;
        ::close(fd);
        return known ? peer.pid : -1;
    };
    if (way == Way::AsXlib) {
        if (const pid_t pid = peer_of(true); pid > 0)
            return pid;
    }
    return peer_of(false);
}

struct Started {
    std::optional<std::string> display;
    pid_t pid = -1;
    std::string failure;
    bool no_private_network = false;
};

// A server started on a thread of its own, which may first enter a network of its own as a
// program test does. The server lives until the object goes (the thread that starts a daemon
// must outlive it).
class ServerOnThread {
public:
    explicit ServerOnThread(bool private_network) {
        thread_ = std::thread([this, private_network] {
            if (private_network && !testing_support::enter_private_network()) {
                Started refused;
                refused.no_private_network = true;
                started_.set_value(refused);
                return;
            }
            testing_support::Xvfb server;
            Started started;
            started.display = server.start();
            started.pid = server.pid();
            started.failure = server.failure();
            started_.set_value(started);
            done_.get_future().wait();
        });
    }
    ~ServerOnThread() {
        done_.set_value();
        thread_.join();
    }
    ServerOnThread(const ServerOnThread&) = delete;
    ServerOnThread& operator=(const ServerOnThread&) = delete;

    // What the thread started; nothing when it has not reported within `limit`.
    std::optional<Started> started(std::chrono::milliseconds limit) {
        if (result_.wait_for(limit) != std::future_status::ready)
            return std::nullopt;
        return result_.get();
    }

private:
    std::promise<Started> started_;
    std::future<Started> result_ = started_.get_future();
    std::promise<void> done_;
    std::thread thread_;
};

TEST(Xvfb, ServersStartedWhileAnotherIsKilledEachAnswerForADisplayOfTheirOwn) {
    if (!testing_support::Xvfb::available())
        GTEST_SKIP() << "no Xvfb here";
    testing_support::Xvfb bystander;
    const std::optional<std::string> bystander_display = bystander.start();
    ASSERT_TRUE(bystander_display) << bystander.failure();

    struct Case {
        std::string name;
        bool private_network;
    };
    const Case cases[] = {
        {"all in the machine's network", false},
        // A repeated program test starts its next server from inside the network it entered.
        {"one in a network of its own", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            testing_support::Xvfb killed;
            const std::optional<std::string> killed_display = killed.start();
            ASSERT_TRUE(killed_display) << killed.failure();
            ServerOnThread first(false);
            ServerOnThread second(c.private_network);
            killed.kill_now();
            const auto limit = testing_support::Xvfb::START_TIMEOUT + 5s;
            const std::optional<Started> a = first.started(limit);
            const std::optional<Started> b = second.started(limit);
            ASSERT_TRUE(a && b) << "a server start did not end within " << limit.count() << " s";
            if (b->no_private_network)
                GTEST_SKIP() << "no network namespace of the test's own here";
            ASSERT_TRUE(a->display) << a->failure;
            ASSERT_TRUE(b->display) << b->failure;

            // The killed server's test still runs: its number is nobody else's yet.
            for (const std::string& display : {*a->display, *b->display}) {
                EXPECT_NE(display, *killed_display);
                EXPECT_NE(display, *bystander_display);
            }
            EXPECT_NE(*a->display, *b->display);
            for (const Way way : {Way::File, Way::AsXlib}) {
                SCOPED_TRACE(way == Way::File ? "through the socket file" : "as Xlib connects");
                EXPECT_EQ(answering_pid(*a->display, way), a->pid) << *a->display;
                EXPECT_EQ(answering_pid(*b->display, way), b->pid) << *b->display;
                EXPECT_EQ(answering_pid(*bystander_display, way), bystander.pid());
                EXPECT_EQ(answering_pid(*killed_display, way), -1)
                    << "the killed server still answers";
            }
        }
    }
}

} // namespace
