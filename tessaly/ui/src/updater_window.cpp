#include "tessaly_ui/updater_window.h"

#include <SDL.h>

namespace tessaly {
namespace ui_detail {
namespace {

constexpr std::int32_t FIRST_STAGE = 1;
constexpr std::int32_t STAGE_COUNT = 4;

} // namespace

UpdaterWindowRecord::~UpdaterWindowRecord() {
    // The native window outlives this record's members (it goes with the shared record):
    // detach first so it never draws a half-destroyed window.
    if (shared && shared->native_window)
        shared->native_window->set_content(nullptr);
}

void UpdaterWindowRecord::draw(SDL_Renderer* renderer) {
    const trellis::Color background = shared->palette.background.get();
    SDL_SetRenderDrawColor(renderer, background.red, background.green, background.blue,
                           background.alpha);
    SDL_RenderClear(renderer);
}

void init(const trellis::Rc<UpdaterWindowRecord>& window, std::shared_ptr<WindowShared> shared) {
    UpdaterWindowRecord& w = *window;
    w.shared = std::move(shared);
    w.self = window.downgrade();
    w.show_help.set(false);
    w.connecting.set_binding([&w] { return w.current_version.get().empty(); });
    w.stage.set(FIRST_STAGE);
    w.state.set(UpdateState::Ready);
    w.stage_count.set(STAGE_COUNT);
}

} // namespace ui_detail

trellis::PlatformResult<UpdaterWindow> UpdaterWindow::create() {
    auto platform = trellis::ensure_platform();
    if (!platform)
        return std::unexpected(platform.error());

    auto record = trellis::make_rc<ui_detail::UpdaterWindowRecord>();
    auto shared = std::make_shared<ui_detail::WindowShared>();
    shared->window = record.downgrade();

    ui_detail::init(record, shared);

    // The palette reaches the native window through a weak reference, so it never keeps the
    // shared record (and with it the native window) alive.
    std::weak_ptr<ui_detail::WindowShared> weak_shared = shared;
    shared->palette.bind([weak_shared]() -> const trellis::NativeWindow* {
        auto held = weak_shared.lock();
        return held ? held->native_window.get() : nullptr;
    });

    auto native = (*platform)->create_window(trellis::WindowAttributes{
        std::string(WINDOW_TITLE), WINDOW_WIDTH, WINDOW_HEIGHT, false, {}});
    if (!native)
        return std::unexpected(native.error());
    (*native)->set_content(record.get());
    shared->native_window = std::move(*native);
    return UpdaterWindow(std::move(record));
}

trellis::PlatformResult<> UpdaterWindow::run() const {
    trellis::NativeWindow& native = native_window();
    if (auto shown = native.show(); !shown)
        return shown;
    trellis::Platform* platform = trellis::installed_platform();
    if (platform == nullptr)
        return std::unexpected(trellis::PlatformError(trellis::PlatformError::Kind::EventLoopFailed,
                                                      "No platform is installed"));
    if (auto ran = platform->run_event_loop(); !ran)
        return ran;
    return native_window().hide();
}

} // namespace tessaly
