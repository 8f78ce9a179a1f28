// Callback: a slot for at most one handler that takes no arguments and returns nothing.
//
// Contract (UI thread only):
// - set_handler() stores the handler and releases the one held before at once.
// - call() takes the handler out (leaving the slot empty), runs it and puts it back. Firing an
//   empty slot does nothing. If a handler was registered while the handler ran, the new one is
//   released and the thread ends with the fatal error "Callback Handler set while called".
// - A handler that ends the thread with a fatal error is released on the way out.
#pragma once

#include <functional>

namespace trellis {

class Callback {
public:
    using Handler = std::function<void()>;

    Callback() = default;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    void set_handler(Handler handler);
    bool has_handler() const { return static_cast<bool>(handler_); }
    void call();

private:
    Handler handler_;
};

} // namespace trellis
