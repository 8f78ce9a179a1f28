// The runtime side of one window's content: draws a component's item tree, finds the item
// under the pointer, delivers pointer and key input, and moves keyboard focus.
//
// Hidden means inside a clip item whose clip flag is set and whose area leaves nothing of its
// children: such items are neither drawn, nor hit, nor focused.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "trellis/canvas.h"
#include "trellis/input.h"
#include "trellis/item_handle.h"
#include "trellis/item_tree.h"
#include "trellis/items.h"
#include "trellis/platform.h"

namespace trellis {

class ItemTreeContent final : public WindowContent {
public:
    // The root tree must outlive this object.
    explicit ItemTreeContent(ItemTree& root) : root_(root) {}
    ~ItemTreeContent();

    ItemTree& root() const { return root_; }

    // Draws the whole tree: children in order, a later sibling over an earlier one.
    void draw(Canvas& canvas);

    // The native window's side: draws onto its renderer at its scale (keeping one canvas for
    // them), and takes its pointer and key events.
    void draw(SDL_Renderer* renderer, float scale) override;
    void pointer_event(const PointerEvent& event) override;
    void key_event(const KeyEvent& event) override;
    ItemTree* accessible_root() override { return &root_; }
    // The root's item when it is a window item.
    const WindowItem* top_level_item() override;
    // Lets the graphics resources kept for the renderer go (they are made again when needed).
    void release_graphics() override;

    // The enabled touch area under `position` (window coordinates) that lies on top.
    std::optional<ItemHandle> touch_area_at(Point position);

    void pointer_pressed(Point position);
    void pointer_moved(Point position);
    void pointer_released(Point position);
    void pointer_left();

    // Tab and Shift+Tab move the focus; other keys go to the focused scope.
    void key_pressed(const KeyEvent& event);
    void key_pressed(Key key, bool shift = false) {
        key_pressed(KeyEvent{KeyEvent::Kind::Pressed, key, shift});
    }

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
    std::unique_ptr<Canvas> canvas_;
    std::optional<ItemHandle> grabbed_;
    std::optional<ItemHandle> hovered_;
    std::optional<ItemHandle> focused_;
};

} // namespace trellis
