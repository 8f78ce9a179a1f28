// The bridge to Windows' accessibility service (UI Automation) for one native window: the window
// answers WM_GETOBJECT with a provider tree built from its accessible objects (a fragment root
// for the window, a fragment per accessible node), and tells listening clients of changes.
//
// Contract:
// - attach() and the destructor run on the UI thread. attach() subclasses the window's
//   procedure; the destructor restores it and cuts every provider off from the window, so a
//   client that still holds one gets "element not available". It must run before the window
//   is destroyed.
// - Requests that arrive on the UI thread are answered there; from any other thread they wait
//   for the UI thread (at most REQUEST_TIMEOUT), so the event loop must be running.
// - Pressing (the Invoke pattern) is posted to the UI thread and not waited for.
// - Events: from the first request of a client on, the UI thread watches the accessible
//   objects (see AccessibleWatcher); on the loop's turn after a change the provider raises the
//   matching UI Automation events, while UI Automation reports that clients listen.
#pragma once

#include <chrono>
#include <memory>

#include "trellis/platform.h"

namespace trellis {

inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{1000};

class UiaProvider {
public:
    // `hwnd` is the HWND of `window`.
    static std::unique_ptr<UiaProvider> attach(Platform& platform, NativeWindow& window,
                                               void* hwnd);
    ~UiaProvider();
    UiaProvider(const UiaProvider&) = delete;
    UiaProvider& operator=(const UiaProvider&) = delete;

    // The element that WM_GETOBJECT hands UI Automation for `hwnd` (as a new reference to its
    // IRawElementProviderSimple), or null when the window has no provider. UI thread. For a
    // client in this process where the installed UI Automation cannot reach a provider's
    // patterns itself (wine 8 lacks UiaGetPatternProvider).
    static void* root_element(void* hwnd);

    // What the providers share with the window; defined with the provider.
    struct State;

private:
    UiaProvider() = default;
    std::shared_ptr<State> state_;
};

} // namespace trellis
