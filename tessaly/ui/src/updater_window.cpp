/*
 * Builds the updater window and runs it. create() installs the default back end when no platform
 * is installed, makes the record and its shared record, and has init() install every constant,
 * binding and click handler. It then binds the palette to the native window and creates that
 * window, hidden. Bindings capture the record by reference and live inside it; click handlers
 * reach it only through weak references. run() shows the window, runs the platform's event loop
 * and hides the window again.
 */
#include "tessaly_ui/updater_window.h"

#include <cmath>

#include "support/fatal.h"
#include "tessaly_ui/window_item_tree.h"
#include "trellis/backends/default_platform.h"
#include "trellis/text.h"

namespace embedded {
// Image data built into the program; each use below names its format.
extern const std::span<const std::byte> window_icon;
extern const std::span<const std::byte> help_circle_icon;
extern const std::span<const std::byte> x_icon;
} // namespace embedded

namespace tessaly {
namespace ui_detail {
namespace {

using trellis::TextHorizontalAlignment;
using Record = UpdaterWindowRecord;

// The stage init() starts from, so the status line opens as "1/4" followed by the status.
constexpr std::int32_t FIRST_STAGE = 1;
// The headline size also serves the "Connecting." text, the status line and the done text.
constexpr float HEADLINE_SIZE = 20.0f; // logical pixels
constexpr float VERSION_SIZE = 16.0f;
constexpr float ERROR_SIZE = 18.0f;

// Our own images are constant data of the program; one that does not decode is a build fault.
trellis::Image decode_own(std::span<const std::byte> bytes, std::string_view format) {
    // A decode failure ends the program here, so callers always get an image.
    auto image = trellis::Image::decode(bytes, format);
    if (!image)
        support::raise_fatal("Failed to decode an image of the window: " + image.error().message);
    return *image;
}

// The value is stored first and the property is then marked constant, so the constant keeps that
// value.
template <typename T>
void set_fixed(trellis::Property<T>& property, T value) {
    property.set(std::move(value));
    property.set_constant();
}

// Only the colour stays live: it follows the palette's foreground, and the record that owns the
// binding also owns the palette through `shared`.
void set_up_text(Record& w, trellis::TextItem& item, float size, int weight,
                 TextHorizontalAlignment alignment) {
    set_fixed(item.font_size, size);
    set_fixed(item.font_weight, weight);
    set_fixed(item.horizontal_alignment, alignment);
    set_fixed(item.vertical_alignment, trellis::TextVerticalAlignment::top);
    item.color.set_binding([&w] { return w.shared->palette.foreground.get(); });
}

// `position` indexes BUTTON_NODES (0 help, 1 website, 2 release notes, 3 start, 4 exit). For
// example, start embeds at offset 54, so its own node 1, the outer rectangle, becomes window node
// 55.
void set_up_button(Record& w, trellis::PushButton& button, std::size_t position, std::string text) {
    button.embed_in(w, BUTTON_NODES[position].offset);
    set_fixed(button.text, std::move(text));
    button.dark.set_binding([&w] { return w.shared->palette.dark.get(); });
}

// Each side is rounded up to a whole pixel, e.g. 87.2 x 19.6 becomes 88 x 20. Text and style are
// read inside the caller's binding.
trellis::Size measured(const trellis::TextItem& item) {
    const trellis::Size size = trellis::measure_text(item.text.get(), item.style());
    return trellis::Size{std::ceil(size.width), std::ceil(size.height)};
}

// Bundles both axes' layout information and the content minimum, which the help-row and button-row
// layouts consume.
ButtonMeasures measures_of(trellis::PushButton& button) {
    return ButtonMeasures{button.layout_info(trellis::Orientation::horizontal),
                          button.layout_info(trellis::Orientation::vertical),
                          button.content_min_size()};
}

StateAreaMeasures state_area_measures(const Record& w) {
    return StateAreaMeasures{w.ready_sizes.get(), w.status_line_size.get(), w.error_size.get(),
                             w.done_size.get()};
}

ContentMeasures content_measures(const Record& w) {
    return ContentMeasures{w.connecting_size.get(),  state_area_measures(w),
                           w.website_measures.get(), w.notes_measures.get(),
                           w.start_measures.get(),   w.exit_measures.get()};
}

// A click handler that reaches the window through a weak reference, so the handlers stored in
// the window's own buttons never keep it alive.
template <typename Action>
std::function<void()> on_window(const trellis::Rc<Record>& window, Action action) {
    // The action is copied into the handler; once the record is gone, the upgrade fails and a
    // click does nothing.
    return [weak = window.downgrade(), action] {
        if (auto strong = weak.upgrade())
            action(**strong);
    };
}

void set_up_panels(Record& w) {
    // A clip of true hides a panel. For each value of `connecting`, exactly one of these two
    // wrappers shows: the help button or the "Connecting." text.
    w.help_button_wrapper.clip.set_binding([&w] { return w.connecting.get(); });
    w.connecting_wrapper.clip.set_binding([&w] { return !w.connecting.get(); });
    w.help_panel.clip.set_binding([&w] { return !w.show_help.get(); });
    // show-help first: while it hides the panel, connecting is not read at all.
    w.main_panel.clip.set_binding([&w] { return w.show_help.get() || w.connecting.get(); });
    // Each state leaves exactly one panel unclipped, e.g. Failed shows only the failed panel.
    w.ready_panel.clip.set_binding([&w] { return w.state.get() != UpdateState::Ready; });
    w.updating_panel.clip.set_binding([&w] { return w.state.get() != UpdateState::Updating; });
    w.failed_panel.clip.set_binding([&w] { return w.state.get() != UpdateState::Failed; });
    w.done_panel.clip.set_binding([&w] { return w.state.get() != UpdateState::Done; });
}

void set_up_texts(Record& w) {
    using enum TextHorizontalAlignment;
    constexpr int SEMI_BOLD = trellis::FONT_WEIGHT_SEMI_BOLD;
    set_up_text(w, w.connecting_text, HEADLINE_SIZE, SEMI_BOLD, centre);
    // The text wakes the loop when it changes (three times a cycle), not at every frame.
    w.connecting_text.text.set_binding([] {
        // The clock is read on every evaluation, and the next change time is handed to the runtime
        // before the text is returned.
        const std::uint64_t now = trellis::animation_millis();
        trellis::animation_changes_at(connecting_text_changes_at(now));
        return connecting_text_at(now);
    });
    set_up_text(w, w.ready_headline, HEADLINE_SIZE, SEMI_BOLD, centre);
    set_fixed(w.ready_headline.text, std::string("Press Start to update Orvane"));
    set_up_text(w, w.version_label, VERSION_SIZE, trellis::FONT_WEIGHT_REGULAR, centre);
    set_fixed(w.version_label.text, std::string("Updating version"));
    set_up_text(w, w.current_version_text, VERSION_SIZE, trellis::FONT_WEIGHT_EXTRA_BOLD, centre);
    w.current_version_text.text.set_binding([&w] { return w.current_version.get(); });
    set_up_text(w, w.to_label, VERSION_SIZE, trellis::FONT_WEIGHT_REGULAR, centre);
    set_fixed(w.to_label.text, std::string("to"));
    set_up_text(w, w.new_version_text, VERSION_SIZE, trellis::FONT_WEIGHT_EXTRA_BOLD, centre);
    w.new_version_text.text.set_binding([&w] { return w.new_version.get(); });
    set_up_text(w, w.status_line, HEADLINE_SIZE, SEMI_BOLD, left);
    // Recomputed whenever the stage, the stage count or the status changes, e.g. stage 2, count 4
    // and status "Erasing..." give "2/4 Erasing...".
    w.status_line.text.set_binding(
        [&w] { return status_line_text(w.stage.get(), w.stage_count.get(), w.status.get()); });
    set_up_text(w, w.error_text, ERROR_SIZE, SEMI_BOLD, left);
    w.error_text.text.set_binding([&w] { return w.error_message.get(); });
    set_up_text(w, w.done_text, HEADLINE_SIZE, SEMI_BOLD, left);
    set_fixed(w.done_text.text, std::string("All done, bleep away!"));
}

void set_up_widgets(const trellis::Rc<Record>& window) {
    Record& w = *window;
    // Both icons are decoded once. The icon binding keeps its own copies and shows the cross while
    // help is open.
    const trellis::Image help_circle = decode_own(embedded::help_circle_icon, "svg");
    const trellis::Image cross = decode_own(embedded::x_icon, "svg");

    // The help button has no text, only the icon bound below.
    set_up_button(w, w.help_button, 0, std::string());
    w.help_button.icon.set_binding(
        [&w, help_circle, cross] { return w.show_help.get() ? cross : help_circle; });
    set_fixed(w.help_button.enabled, true);
    set_fixed(w.help_button.width, HELP_BUTTON_RECT.width);
    set_fixed(w.help_button.height, HELP_BUTTON_RECT.height);
    // Toggles help; main_panel's clip then hides the main panel and help_panel's clip shows the
    // help panel.
    w.help_button.clicked =
        on_window(window, [](Record& r) { r.show_help.set(!r.show_help.get()); });

    set_up_button(w, w.website_button, 1, "Halcyra\nWebsite");
    set_up_button(w, w.release_notes_button, 2, "Release Notes");
    // The two help-row buttons share one fixed size of 120 x 50.
    for (trellis::PushButton* button : {&w.website_button, &w.release_notes_button}) {
        set_fixed(button->enabled, true);
        set_fixed(button->width, HELP_ROW_BUTTON_WIDTH);
        set_fixed(button->height, HELP_ROW_BUTTON_HEIGHT);
    }
    // Each button forwards to the public callback slot, so handlers set later through
    // on_website_clicked and the others take effect without rebinding.
    w.website_button.clicked = on_window(window, [](Record& r) { r.website_clicked.call(); });
    w.release_notes_button.clicked =
        on_window(window, [](Record& r) { r.release_notes_clicked.call(); });

    set_up_button(w, w.start_button, 3, "Start");
    // Start works only in Ready. Its width comes from the solved button row, so a change to either
    // bottom button's measures can resize it.
    w.start_button.enabled.set_binding([&w] { return w.state.get() == UpdateState::Ready; });
    w.start_button.width.set_binding([&w] { return w.button_row_cache.get().start.length; });
    set_fixed(w.start_button.height, BOTTOM_BUTTON_HEIGHT);
    w.start_button.clicked = on_window(window, [](Record& r) { r.start_clicked.call(); });

    set_up_button(w, w.exit_button, 4, "Exit");
    // Exit stays usable in every state but Updating, including Failed and Done.
    w.exit_button.enabled.set_binding([&w] { return w.state.get() != UpdateState::Updating; });
    w.exit_button.width.set_binding([&w] { return w.button_row_cache.get().exit.length; });
    set_fixed(w.exit_button.height, BOTTOM_BUTTON_HEIGHT);
    w.exit_button.clicked = on_window(window, [](Record& r) { r.exit_clicked.call(); });

    w.progress_bar.progress.set_binding([&w] { return w.progress.get(); });
    w.progress_bar.indeterminate.set_binding([&w] { return w.indeterminate.get(); });
    // 400 - 2*8 - 2*8 = 368 pixels, the width of the state area's columns.
    set_fixed(w.progress_bar.width, COLUMN_WIDTH);
    set_fixed(w.progress_bar.height, PROGRESS_BAR_HEIGHT);
    w.progress_bar.dark.set_binding([&w] { return w.shared->palette.dark.get(); });

    set_fixed(w.about_box.width, ABOUT_BOX_RECT.width);
    set_fixed(w.about_box.height, ABOUT_BOX_RECT.height);
    w.about_box.dark.set_binding([&w] { return w.shared->palette.dark.get(); });
}

void set_up_layout(Record& w) {
    // Every measure below feeds the layout caches, and each cache reads only the measures it
    // needs.
    w.connecting_size.set_binding([&w] { return measured(w.connecting_text); });
    w.ready_sizes.set_binding([&w] {
        return ReadyTextSizes{measured(w.ready_headline), measured(w.version_label),
                              measured(w.current_version_text), measured(w.to_label),
                              measured(w.new_version_text)};
    });
    w.status_line_size.set_binding([&w] { return measured(w.status_line); });
    w.error_size.set_binding([&w] { return measured(w.error_text); });
    w.done_size.set_binding([&w] { return measured(w.done_text); });
    w.website_measures.set_binding([&w] { return measures_of(w.website_button); });
    w.notes_measures.set_binding([&w] { return measures_of(w.release_notes_button); });
    w.start_measures.set_binding([&w] { return measures_of(w.start_button); });
    w.exit_measures.set_binding([&w] { return measures_of(w.exit_button); });

    // The window column reads the state area's texts and the bottom buttons, nothing else:
    // above all not the animated "Connecting." text, which would keep it recomputing.
    w.window_column_cache.set_binding([&w] {
        // Needs only the vertical state-area information and the bottom row's height, not any
        // widths.
        return solve_window_column(
            state_area_information(state_area_measures(w), trellis::Orientation::vertical),
            button_row_across(w.start_measures.get(), w.exit_measures.get()));
    });
    w.help_row_cache.set_binding(
        [&w] { return solve_help_row(w.website_measures.get(), w.notes_measures.get()); });
    w.ready_column_cache.set_binding([&w] { return solve_ready_column(w.ready_sizes.get()); });
    w.updating_column_cache.set_binding(
        [&w] { return solve_updating_column(w.status_line_size.get().height); });
    w.button_row_cache.set_binding(
        [&w] { return solve_button_row(w.start_measures.get(), w.exit_measures.get()); });
    // Unlike the window column, the content information reads every measure, the connecting text
    // included.
    w.content_horizontal.set_binding([&w] {
        return window_content_information(content_measures(w), trellis::Orientation::horizontal);
    });
    w.content_vertical.set_binding([&w] {
        return window_content_information(content_measures(w), trellis::Orientation::vertical);
    });
}

} // namespace

// The shared record is kept when one is already stored. The weak self-reference lets the record
// reach itself without keeping itself alive.
void init(const trellis::Rc<UpdaterWindowRecord>& window, std::shared_ptr<WindowShared> shared) {
    UpdaterWindowRecord& w = *window;
    // A record stored before stays; the new reference is released.
    if (!w.shared)
        w.shared = std::move(shared);
    w.self = window.downgrade();

    // The title is fixed; the background follows the palette.
    set_fixed(w.window_item.title, std::string(WINDOW_TITLE));
    // Kept encoded: the native window decodes it small, once, after its first frame.
    set_fixed(w.window_item.icon, trellis::Image::encoded(embedded::window_icon, "jpg"));
    w.window_item.background.set_binding([&w] { return w.shared->palette.background.get(); });
    set_up_panels(w);
    set_up_texts(w);
    // set_up_widgets takes the Rc, not the record, because its click handlers need a weak
    // reference to it.
    set_up_widgets(window);
    set_up_layout(w);

    // Starting values are written last, after every binding that reads them exists: help closed,
    // stage 1 of STAGE_COUNT, state Ready.
    w.show_help.set(false);
    // Connecting stays true while the current version is empty, so the "Connecting." text shows
    // and the main panel is hidden until a version is set.
    w.connecting.set_binding([&w] { return w.current_version.get().empty(); });
    w.stage.set(FIRST_STAGE);
    w.state.set(UpdateState::Ready);
    w.stage_count.set(STAGE_COUNT);
}

trellis::PlatformResult<trellis::NativeWindow*> create_native_window(WindowShared& shared) {
    // A second call returns the window already made and creates no new one.
    if (shared.native_window)
        return shared.native_window.get();
    auto strong = shared.window.upgrade();
    if (!strong)
        support::raise_fatal("the native window was asked for a window that no longer exists");
    // A failure to get the platform or to create the window is returned, and the slot stays empty.
    trellis::PlatformResult<trellis::Platform*> platform = trellis::current_platform();
    if (!platform)
        return std::unexpected(platform.error());
    // The title and the icon come from the window item once the record is attached.
    auto native = (*platform)->create_window(trellis::WindowAttributes{
        // Made at the fixed 400 x 300 size.
        static_cast<int>(WINDOW_WIDTH_PX), static_cast<int>(WINDOW_HEIGHT_PX), false});
    if (!native)
        return std::unexpected(native.error());
    (*native)->set_content(strong->get());
    shared.native_window = std::move(*native);
    return shared.native_window.get();
}

} // namespace ui_detail

// An installed platform is used as it is. One installed here stays installed even if a later step
// fails.
trellis::PlatformResult<UpdaterWindow> UpdaterWindow::create() {
    if (trellis::installed_platform() == nullptr) {
        auto backend = trellis::create_default_platform();
        if (!backend)
            return std::unexpected(backend.error());
        if (auto installed = trellis::install_platform(std::move(*backend)); !installed)
            return std::unexpected(installed.error());
    }

    auto record = trellis::make_rc<ui_detail::UpdaterWindowRecord>();
    auto shared = std::make_shared<ui_detail::WindowShared>();
    // The weak record reference is stored before init so create_native_window can reach the
    // record.
    shared->window = record.downgrade();

    ui_detail::init(record, shared);

    // The palette reaches the native window through a weak reference, so it never keeps the
    // shared record (and with it the native window) alive.
    std::weak_ptr<ui_detail::WindowShared> weak_shared = shared;
    // Yields null once the shared record is gone, and otherwise whatever native-window slot holds,
    // which is null until the window is created.
    shared->palette.bind([weak_shared]() -> const trellis::NativeWindow* {
        auto held = weak_shared.lock();
        return held ? held->native_window.get() : nullptr;
    });

    auto native = ui_detail::create_native_window(*shared);
    // On failure, the record's only strong reference is the local one, so returning releases the
    // record and with it the shared record.
    if (!native)
        return std::unexpected(native.error());
    return UpdaterWindow(std::move(record));
}

trellis::PlatformResult<> UpdaterWindow::run() const {
    trellis::NativeWindow& native = native_window();
    // A failed show returns before the loop starts.
    if (auto shown = native.show(); !shown)
        return shown;
    trellis::Platform* platform = trellis::installed_platform();
    if (platform == nullptr)
        return std::unexpected(trellis::PlatformError(trellis::PlatformError::Kind::EventLoopFailed,
                                                      "No platform is installed"));
    // A failed loop is returned as it is, without hiding the window.
    if (auto ran = platform->run_event_loop(); !ran)
        return ran;
    // Hiding's own result becomes run()'s result.
    return native_window().hide();
}

} // namespace tessaly
