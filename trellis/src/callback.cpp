#include "trellis/callback.h"

#include <utility>

#include "support/fatal.h"

namespace trellis {

void Callback::set_handler(Handler handler) {
    // The old handler goes when this frame ends, after the slot already holds the new one.
    Handler old = std::exchange(handler_, std::move(handler));
}

void Callback::call() {
    Handler running = std::exchange(handler_, nullptr);
    if (!running)
        return;
    running();
    if (handler_) {
        handler_ = nullptr;
        support::raise_fatal("Callback Handler set while called");
    }
    handler_ = std::move(running);
}

} // namespace trellis
