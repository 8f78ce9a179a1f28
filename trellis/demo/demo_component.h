// A small component written by hand in the shape the runtime expects, for the runtime's own tests
// and benchmarks: a 400 x 300 window with a title text, a "Start" push button, a progress indicator
// and a panel (a clip item used as a visibility wrapper) holding a row of further push buttons.
//
//   0 window
//   ├ 1 title (text, accessible)
//   ├ 2 start button root ─ its nodes 1..7 are nodes 5..11
//   ├ 3 progress indicator root ─ its nodes 1..3 are nodes 12..14
//   └ 4 panel (clip item; hidden while `panel_hidden`)
//     └ 15.. one root per panel button; button j's nodes 1..7 follow at 15 + K + 7j
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "trellis/component.h"
#include "trellis/items.h"
#include "trellis/progress_indicator.h"
#include "trellis/push_button.h"

namespace trellis::demo {

class DemoComponent final : public ItemTreeBase {
public:
    static constexpr float WIDTH = 400.0f;
    static constexpr float HEIGHT = 300.0f;
    static constexpr std::uint32_t TITLE = 1;
    static constexpr std::uint32_t START_ROOT = 2;
    static constexpr std::uint32_t PROGRESS_ROOT = 3;
    static constexpr std::uint32_t PANEL = 4;
    static constexpr std::uint32_t FIRST_PANEL_BUTTON_ROOT = 15;

    // `panel_button_texts` gives the panel's buttons, one each.
    explicit DemoComponent(std::vector<std::string> panel_button_texts);
    ~DemoComponent();

    Property<std::string> title{std::string("Demo")};
    Property<bool> panel_hidden{false};
    WindowItem window;
    TextItem title_text;
    ClipItem panel;
    PushButton start;
    ProgressIndicator progress;
    std::vector<std::unique_ptr<PushButton>> panel_buttons;

    // The host node of button `button`'s own node `inner` (for the start button pass -1).
    std::uint32_t node_of(int button, std::uint32_t inner) const;

    VisitResult visit_children(std::int64_t node, TraversalOrder order,
                               ItemVisitor visitor) noexcept override;
    ItemRef item_of_node(std::uint32_t node) noexcept override;
    IndexRange dynamic_subtree_range(std::uint32_t dynamic_index) noexcept override;
    void dynamic_subtree_instance(std::uint32_t dynamic_index, std::uint32_t instance,
                                  std::weak_ptr<ItemTree>& result) noexcept override;
    std::span<const ItemTreeNode> item_tree() noexcept override { return nodes_; }
    MemoryLayout tear_down() noexcept override { return tear_down_in_place(*this); }
    bool embed_component(ItemTreeNodeRef) noexcept override { return false; }
    LayoutInfo layout_info(Orientation orientation) noexcept override;
    Rect item_geometry(std::uint32_t node) noexcept override;
    AccessibleRole accessible_role(std::uint32_t node) noexcept override;
    std::optional<AccessibleValue> accessible_property(std::uint32_t node,
                                                       AccessibleProperty what) noexcept override;
    void accessibility_action(std::uint32_t node, AccessibilityAction action) noexcept override;
    AccessibilityActions supported_accessibility_actions(std::uint32_t node) noexcept override;

private:
    // Who answers for a node: the component itself, or one widget with its own node number.
    struct Owner {
        enum class Kind { own, start, progress, panel_button } kind;
        std::uint32_t index; // panel button number
        std::uint32_t inner; // the widget's own node number
    };
    Owner owner_of(std::uint32_t node) const;
    PushButton* button_for_dynamic(std::uint32_t dynamic_index) const;
    std::vector<float> solve_panel_row() const;
    const std::vector<float>& column() const { return column_.get(); }
    const std::vector<float>& panel_row() const { return panel_row_.get(); }

    // Each layout is solved once per change of its inputs; every reader takes its numbers here.
    Property<Size> title_size_;
    Property<std::vector<float>> column_;
    Property<std::vector<float>> panel_row_;
    std::vector<ItemTreeNode> nodes_;
    std::vector<Owner> owners_;
    std::vector<ItemRef> items_;
};

} // namespace trellis::demo
