// The bridge to the Linux desktop's accessibility service (AT-SPI2 over D-Bus): assistive
// technology reads the application's windows and accessible nodes (roles, names, states, progress
// values) and presses buttons through their default action, and hears of their changes.
//
// Contract:
// - start() returns at once; a thread of the bridge's own finds the accessibility bus (asking
//   org.a11y.Bus on the session bus), connects to it, exports the application root at
//   /org/a11y/atspi/accessible/root and one object per accessible node, and embeds the
//   application with the registry. Each bus call waits at most BUS_TIMEOUT. No session bus, no
//   accessibility bus or any failure on the way leaves the bridge idle: the program never
//   notices, and nothing is logged as an error.
// - Every question about the components is answered on the UI thread, through a job posted to
//   the platform's event loop; the bridge thread waits for it, so the event loop must be
//   running for requests to be answered. A default action is posted and not waited for.
// - Events: while at least one client has registered an event listener with the registry,
//   the UI thread watches the accessible objects (see AccessibleWatcher): on the loop's turn
//   after a change it takes one snapshot, and the bridge thread sends the AT-SPI events for what
//   changed (shown and hidden objects, children added and removed, names, values, enabled and
//   focused states) that some listener registered for. With no listener nothing is watched and
//   nothing is sent.
// - The destructor (UI thread) stops and joins the bridge thread; a request still waiting is
//   answered with an error. Jobs posted before that find the bridge gone and do nothing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "trellis/platform.h"

namespace trellis {

inline constexpr std::chrono::milliseconds BUS_TIMEOUT{1000};

class AtspiBridge {
public:
    // On the user's session bus, or on the session bus at `session_bus_address` (a D-Bus
    // address) when it is not empty. Never fails: see the contract above.
    static std::unique_ptr<AtspiBridge> start(Platform& platform,
                                              std::string session_bus_address = {});
    ~AtspiBridge();
    AtspiBridge(const AtspiBridge&) = delete;
    AtspiBridge& operator=(const AtspiBridge&) = delete;

    // What the bridge thread shares with the jobs it posts; defined with the bridge.
    struct Shared;

private:
    AtspiBridge() = default;
    std::shared_ptr<Shared> shared_;
};

} // namespace trellis
