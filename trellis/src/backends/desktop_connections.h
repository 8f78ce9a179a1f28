// The SDL back end's guards around the desktop's connections, which SDL itself makes without
// any bound: a display server or session bus that accepts a connection and then never answers
// would hold the program's start for minutes, and a display server that goes away mid-run
// would end it through Xlib's exit() with static destructors racing our threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace trellis::detail {

// How long a healthy display server or session bus may take to answer a first request.
inline constexpr std::chrono::seconds DESKTOP_ANSWER_LIMIT{5};

// When $DISPLAY names an X display that accepts the connection (or at least does not refuse
// it) but has not completed the X handshake within `limit`: a description of that, for the
// error that ends the start. Nothing when it answered, or failed at once (SDL then tries its
// other drivers and reports the failure itself).
std::optional<std::string> silent_x_display(std::chrono::milliseconds limit);

enum class Bus { Session, System };

// For each bus, whether it takes a connection but answers nothing within `limit`. SDL_Init
// connects to both buses itself and waits for their first answer without end; when one does
// not answer, the caller makes it unreachable for the whole process, so that neither SDL nor
// our own D-Bus use waits on it. Both are asked at once, so the whole takes `limit` at most.
struct SilentBuses {
    bool session = false;
    bool system = false;
};
SilentBuses silent_buses(std::chrono::milliseconds limit);

// Makes the loss of the X server end the process with a fatal-error record and the fatal exit
// code at once, instead of Xlib's exit().
void end_process_when_display_is_lost();

// A job posted from another thread wakes SDL's loop with an event that SDL sends to the window
// it waits on, from a connection of its own. The window can be destroyed meanwhile: the loop
// may wake for something else and close it, and the X server need not handle the two
// connections' requests in the order they were sent. The server then refuses the wake-up with
// BadWindow, which Xlib's default handler (behind SDL's) turns into exit(1) of the whole
// program. Such a refusal is harmless and is ignored from then on; every other X error goes to
// the handler that was there before, as it did.
void ignore_sends_to_vanished_windows();

// SDL by itself only notes an interrupt (SIGINT, SIGTERM) and looks at the note when its loop
// next wakes: one that arrives just before the loop goes to sleep, or on another thread, leaves
// the window open until something else happens. Instead the signals can be forwarded, as a call
// on a thread of its own, which can wake the loop the way a job from another thread does.
//
// Readies the thread that forwards them, once for the process; false when no pipe or thread
// for it could be had, and the signals are better left to SDL.
bool prepare_interrupt_forwarding();
// From now on, every SIGINT and SIGTERM calls `on_interrupt` on that thread. Only after
// prepare_interrupt_forwarding() said true.
void forward_interrupts(void (*on_interrupt)());
// Gives SIGINT and SIGTERM their default action back.
void stop_forwarding_interrupts();

} // namespace trellis::detail
