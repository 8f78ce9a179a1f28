/*
 * Draws an item tree onto a Canvas and turns pointer and key events into item state. Drawing and
 * hit testing walk children in opposite orders, using each item's geometry in its parent's frame,
 * and clipping ClipItems cut both walks short. Hover, the pressed area and focus are stored as
 * ItemHandles and locked on every use, so an item removed after it was stored is skipped. Focus
 * moves along a chain of enabled focus scopes, rebuilt in drawing order on every Tab.
 */
#include "trellis/item_tree_content.h"

#include <algorithm>

namespace trellis {
namespace {

template <typename T>
T* item_as(const ItemRef& item) {
    T* const* found = std::get_if<T*>(&item);
    return found == nullptr ? nullptr : *found;
}

// True when a clip item shuts its children out of `area` (in the item's parent frame).
bool clips_away(const ItemRef& item, const Rect& rect, const Rect& area) {
    const ClipItem* clip = item_as<ClipItem>(item);
    // Only a clipping ClipItem whose rectangle misses the visible area completely hides its
    // subtree.
    return clip != nullptr && clip->clip.get() && rect.intersected(area).empty();
}

void draw_item(const ItemRef& item, const Rect& rect, Canvas& canvas) {
    std::visit(
        [&](auto* it) {
            using T = std::remove_pointer_t<decltype(it)>;
            if constexpr (std::is_same_v<T, WindowItem>) {
                canvas.fill_rect(rect, it->background.get());
            } else if constexpr (std::is_same_v<T, RectangleItem>) {
                canvas.fill_rect(rect, it->background.get());
                canvas.draw_border(rect, it->border_width.get(), it->border_color.get());
            } else if constexpr (std::is_same_v<T, TextItem>) {
                canvas.draw_text(it->text.get(), it->style(), it->color.get(), rect,
                                 it->horizontal_alignment.get(), it->vertical_alignment.get());
            } else if constexpr (std::is_same_v<T, ImageItem>) {
                canvas.draw_image(it->source.get(), rect);
            }
        },
        item);
}

// Each child is drawn in its parent's frame. The canvas is then shifted to the child's origin for
// the child's own children and restored afterwards, so transforms and clips never leak to
// siblings.
void draw_children(ItemTree& tree, std::int64_t node, Canvas& canvas) {
    tree.visit_children(
        node, TraversalOrder::first_to_last, [&](ItemTree& t, std::uint32_t n, ItemRef item) {
            const Rect rect = t.item_geometry(n);
            draw_item(item, rect, canvas);
            canvas.save();
            canvas.translate(rect.x, rect.y);
            if (const ClipItem* clip = item_as<ClipItem>(item); clip != nullptr && clip->clip.get())
                canvas.clip_to(Rect{0, 0, rect.width, rect.height});
            // Children are skipped when the clip leaves nothing visible.
            if (!canvas.clipped_out())
                draw_children(t, n, canvas);
            canvas.restore();
            return VisitResult::go_on();
        });
}

// `position` is relative to the frame the children's rectangles are given in.
std::optional<ItemHandle> touch_area_in(ItemTree& tree, std::int64_t node, Point position) {
    std::optional<ItemHandle> found;
    // Visited last to first, so the child drawn on top is tested first and wins.
    tree.visit_children(
        node, TraversalOrder::last_to_first, [&](ItemTree& t, std::uint32_t n, ItemRef item) {
            const Rect rect = t.item_geometry(n);
            // A clipping item whose rectangle misses the point is skipped along with all its
            // children.
            if (const ClipItem* clip = item_as<ClipItem>(item);
                clip != nullptr && clip->clip.get() && !rect.contains(position))
                return VisitResult::go_on();
            // Children lie over their parent, so they are asked first.
            found = touch_area_in(t, n, Point{position.x - rect.x, position.y - rect.y});
            if (found)
                return VisitResult::stop(n);
            // Only an enabled TouchAreaItem counts, so the pointer passes through disabled areas
            // to what lies beneath.
            if (const TouchAreaItem* area = item_as<TouchAreaItem>(item);
                area != nullptr && area->enabled.get() && rect.contains(position)) {
                found = ItemHandle::of(t, n);
                return VisitResult::stop(n);
            }
            return VisitResult::go_on();
        });
    return found;
}

// `area` is the visible part of the parent's frame, in that frame.
void collect_focus_scopes(ItemTree& tree, std::int64_t node, Rect area,
                          std::vector<ItemHandle>& chain) {
    tree.visit_children(
        node, TraversalOrder::first_to_last, [&](ItemTree& t, std::uint32_t n, ItemRef item) {
            const Rect rect = t.item_geometry(n);
            if (clips_away(item, rect, area))
                return VisitResult::go_on();
            if (const FocusScopeItem* scope = item_as<FocusScopeItem>(item);
                scope != nullptr && scope->enabled.get())
                chain.push_back(ItemHandle::of(t, n));
            // The visible area is moved into the child's frame and, for a clipping item, cut to
            // its bounds, so scopes clipped out of view deeper down stay out of the chain.
            Rect inner = area.translated(-rect.x, -rect.y);
            if (item_as<ClipItem>(item) != nullptr && std::get<ClipItem*>(item)->clip.get())
                inner = inner.intersected(Rect{0, 0, rect.width, rect.height});
            collect_focus_scopes(t, n, inner, chain);
            return VisitResult::go_on();
        });
}

// Calls f only when the handle is set, the handle can still be locked and the item is of type
// Item.
template <typename Item, typename F>
void with_item(const std::optional<ItemHandle>& handle, F&& f) {
    if (!handle)
        return;
    if (auto locked = handle->lock()) {
        if (Item* item = item_as<Item>(locked->item))
            f(*item);
    }
}

// Unbounded, so the outermost level hides nothing.
constexpr Rect EVERYWHERE{-1.0e7f, -1.0e7f, 2.0e7f, 2.0e7f};

} // namespace

ItemTreeContent::~ItemTreeContent() = default;

void ItemTreeContent::draw(Canvas& canvas) { draw_children(root_, -1, canvas); }

void ItemTreeContent::draw(SDL_Renderer* renderer, float scale) {
    // Texts and pictures kept for another scale would not be drawn again.
    if (!canvas_ || canvas_->renderer() != renderer || canvas_->scale() != scale)
        canvas_ = std::make_unique<Canvas>(renderer, scale);
    draw(*canvas_);
}

const WindowItem* ItemTreeContent::top_level_item() {
    // Node 0 of the root tree is the top-level item; the result is null when that item is not a
    // WindowItem.
    return item_as<WindowItem>(root_.item_of_node(0));
}

void ItemTreeContent::release_graphics() {
    if (canvas_)
        canvas_->release_graphics();
}

void ItemTreeContent::pointer_event(const PointerEvent& event) {
    const Point position{event.x, event.y};
    // Only the left button presses and releases touch areas; other buttons are ignored.
    switch (event.kind) {
    case PointerEvent::Kind::Moved:
        pointer_moved(position);
        return;
    case PointerEvent::Kind::Pressed:
        if (event.button == PointerButton::Left)
            pointer_pressed(position);
        return;
    case PointerEvent::Kind::Released:
        if (event.button == PointerButton::Left)
            pointer_released(position);
        return;
    case PointerEvent::Kind::Exited:
        pointer_left();
        return;
    }
}

void ItemTreeContent::key_event(const KeyEvent& event) {
    if (event.kind == KeyEvent::Kind::Pressed)
        key_pressed(event);
}

std::optional<ItemHandle> ItemTreeContent::touch_area_at(Point position) {
    return touch_area_in(root_, -1, position);
}

void ItemTreeContent::set_hover(std::optional<ItemHandle> next) {
    // Moving within one area changes nothing; otherwise the old area loses hover before the new
    // one gains it.
    if (next == hovered_)
        return;
    with_item<TouchAreaItem>(hovered_, [](TouchAreaItem& area) { area.has_hover.set(false); });
    hovered_ = std::move(next);
    with_item<TouchAreaItem>(hovered_, [](TouchAreaItem& area) { area.has_hover.set(true); });
}

void ItemTreeContent::pointer_pressed(Point position) {
    std::optional<ItemHandle> target = touch_area_at(position);
    set_hover(target);
    // The pressed area is remembered so the release can be matched against it, even if the pointer
    // has left the area in between.
    grabbed_ = target;
    with_item<TouchAreaItem>(grabbed_, [](TouchAreaItem& area) { area.pressed.set(true); });
}

void ItemTreeContent::pointer_moved(Point position) { set_hover(touch_area_at(position)); }

void ItemTreeContent::pointer_released(Point position) {
    // The grab is cleared first, so a release with no matching press only updates hover.
    std::optional<ItemHandle> pressed = std::exchange(grabbed_, std::nullopt);
    const std::optional<ItemHandle> target = touch_area_at(position);
    set_hover(target);
    if (!pressed)
        return;
    auto locked = pressed->lock();
    if (!locked)
        return;
    TouchAreaItem* area = item_as<TouchAreaItem>(locked->item);
    if (area == nullptr)
        return;
    area->pressed.set(false);
    // touch_area_at only finds enabled areas, so a disabled one never clicks.
    if (target == pressed && area->clicked) {
        // A copy, since the handler may change the tree that holds the item.
        const std::function<void()> clicked = area->clicked;
        clicked();
    }
}

void ItemTreeContent::pointer_left() { set_hover(std::nullopt); }

void ItemTreeContent::key_pressed(const KeyEvent& event) {
    // Tab and Shift+Tab always move focus and never reach a scope's key handler.
    if (event.key == Key::Tab) {
        if (event.shift)
            focus_previous();
        else
            focus_next();
        return;
    }
    if (!focused_)
        return;
    // Other keys go only to the focused scope, and only while it still exists and is enabled.
    auto locked = focused_->lock();
    if (!locked)
        return;
    FocusScopeItem* scope = item_as<FocusScopeItem>(locked->item);
    if (scope != nullptr && scope->enabled.get() && scope->key_pressed) {
        const std::function<bool(const KeyEvent&)> handler = scope->key_pressed;
        handler(event);
    }
}

std::vector<ItemHandle> ItemTreeContent::focus_chain() {
    std::vector<ItemHandle> chain;
    // The walk starts from an unbounded area, so only clipping ClipItems inside the tree can hide
    // scopes.
    collect_focus_scopes(root_, -1, EVERYWHERE, chain);
    return chain;
}

void ItemTreeContent::focus_next() { move_focus(true); }
void ItemTreeContent::focus_previous() { move_focus(false); }
void ItemTreeContent::clear_focus() { set_focus(std::nullopt); }

void ItemTreeContent::move_focus(bool forward) {
    const std::vector<ItemHandle> chain = focus_chain();
    if (chain.empty()) {
        set_focus(std::nullopt);
        return;
    }
    // If the focused scope has left the chain, for example because it was disabled or clipped
    // away, focus restarts at the first scope going forward or the last going back.
    auto current = focused_ ? std::find(chain.begin(), chain.end(), *focused_) : chain.end();
    if (current == chain.end()) {
        set_focus(forward ? chain.front() : chain.back());
        return;
    }
    const std::size_t at = static_cast<std::size_t>(current - chain.begin());
    // Indices wrap around: in a chain of 3, forward from index 2 gives 0, and backward from 0
    // gives (0 + 3 − 1) % 3 = 2.
    const std::size_t next =
        forward ? (at + 1) % chain.size() : (at + chain.size() - 1) % chain.size();
    set_focus(chain[next]);
}

void ItemTreeContent::set_focus(std::optional<ItemHandle> next) {
    if (next == focused_)
        return;
    // The old scope loses has_focus before the new one gains it, and a handle whose item has gone
    // is skipped.
    with_item<FocusScopeItem>(focused_, [](FocusScopeItem& scope) { scope.has_focus.set(false); });
    focused_ = std::move(next);
    with_item<FocusScopeItem>(focused_, [](FocusScopeItem& scope) { scope.has_focus.set(true); });
}

} // namespace trellis
