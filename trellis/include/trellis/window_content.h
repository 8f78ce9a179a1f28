// The runtime side of one window's content: draws a component's item tree, finds the item
// under the pointer, delivers pointer and key input, and moves keyboard focus.
//
// Hidden means inside a clip item whose clip flag is set and whose area leaves nothing of its
// children: such items are neither drawn, nor hit, nor focused.
#pragma once

#include <optional>
#include <vector>

#include "trellis/canvas.h"
#include "trellis/item_handle.h"
#include "trellis/item_tree.h"
#include "trellis/items.h"

namespace trellis {

class WindowContent {
public:
    // The root tree must outlive this object.
    explicit WindowContent(ItemTree& root) : root_(root) {}

    ItemTree& root() const { return root_; }

    // Draws the whole tree: children in order, a later sibling over an earlier one.
    void draw(Canvas& canvas);

    // The enabled touch area under `position` (window coordinates) that lies on top.
    std::optional<ItemHandle> touch_area_at(Point position);

    void pointer_pressed(Point position);
    void pointer_moved(Point position);
    void pointer_released(Point position);
    void pointer_left();

    // Tab and Shift+Tab (backtab) move the focus; other keys go to the focused scope.
    void key_pressed(Key key);

    // Focus moves through the visible, enabled focus scopes in tree order, wrapping around.
    void focus_next();
    void focus_previous();
    // Takes the focus away from whichever scope holds it.
    void clear_focus();
    const std::optional<ItemHandle>& focused() const { return focused_; }

    // The visible, enabled focus scopes in tree order.
    std::vector<ItemHandle> focus_chain();

private:
    void move_focus(bool forward);
    void set_focus(std::optional<ItemHandle> next);
    void set_hover(std::optional<ItemHandle> next);

    ItemTree& root_;
    std::optional<ItemHandle> grabbed_;
    std::optional<ItemHandle> hovered_;
    std::optional<ItemHandle> focused_;
};

} // namespace trellis
