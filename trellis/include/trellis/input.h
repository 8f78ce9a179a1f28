// Input events, relative to the window's top-left corner: the back ends hand them to the native
// window in the display's pixels, and the window's content receives them in logical pixels.
#pragma once

#include <cstdint>

namespace trellis {

// NoButton rather than None: X11's headers define None as a macro.
enum class PointerButton : std::uint8_t { NoButton, Left, Right, Middle };

struct PointerEvent {
    enum class Kind : std::uint8_t { Moved, Pressed, Released, Exited };
    Kind kind = Kind::Moved;
    float x = 0.0F;
    float y = 0.0F;
    PointerButton button = PointerButton::NoButton;
};

enum class Key : std::uint8_t { Tab, Space, Enter, Escape, Other };

struct KeyEvent {
    enum class Kind : std::uint8_t { Pressed, Released };
    Kind kind = Kind::Pressed;
    Key key = Key::Other;
    bool shift = false;
};

} // namespace trellis
