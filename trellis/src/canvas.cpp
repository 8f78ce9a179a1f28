/*
 * Draws rectangles, gradients, borders, text and images through an SDL renderer, taking logical
 * coordinates and multiplying them by a scale to reach device pixels. The canvas keeps a
 * translation origin and a clip rectangle in logical units, with the origin already applied to the
 * clip; save and restore push and pop the pair. Each drawing call sets that clip on the renderer
 * just before drawing, then rounds its target to device pixels. Text and image textures are cached
 * per canvas until release_graphics. OffscreenCanvas gives a Canvas a surface of its own that can
 * be read back by pixel or saved as PNG.
 */
#include "trellis/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>
#include <fmt/format.h>

#include "font_library.h"
#include "support/fatal.h"

namespace trellis {
namespace {

// Enough for every text of a small window in all its states; beyond it the cache starts over
// rather than grow with every new text an animation produces.
constexpr std::size_t MAX_CACHED_TEXTS = 256;

// A clip wider than any target; SDL clips to the target itself.
constexpr float NO_CLIP = 1.0e7f;

void set_color(SDL_Renderer* renderer, Color color) {
    SDL_SetRenderDrawColor(renderer, color.red, color.green, color.blue, color.alpha);
}

// Interpolates linearly and rounds to nearest; the difference is taken as int, so a falling
// channel works too: a=200, b=100, t=0.5 gives 200 + (-100)(0.5) = 150.
std::uint8_t blend_channel(std::uint8_t a, std::uint8_t b, float t) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * t));
}

Color blend(Color a, Color b, float t) {
    return Color{blend_channel(a.red, b.red, t), blend_channel(a.green, b.green, t),
                 blend_channel(a.blue, b.blue, t), blend_channel(a.alpha, b.alpha, t)};
}

// The colour at `t` (0 to 1) along the gradient: the first stop's colour before it, the last
// one's after it, blended between neighbouring stops.
Color gradient_color(const LinearGradient& gradient, float t) {
    // Callers must pass at least one stop, as front() and back() are read; fill_gradient checks
    // this. The first stop whose position is at least t ends the search: with stops 0 red, 0.5
    // green, 1 blue and t 0.75, i is 2, span 0.5 and the weight 0.5. Two stops at one position
    // give a zero span, and the later colour is taken.
    const std::vector<GradientStop>& stops = gradient.stops;
    if (t <= stops.front().position)
        return stops.front().color;
    for (std::size_t i = 1; i < stops.size(); ++i) {
        if (t <= stops[i].position) {
            const float span = stops[i].position - stops[i - 1].position;
            return blend(stops[i - 1].color, stops[i].color,
                         span > 0.0f ? (t - stops[i - 1].position) / span : 1.0f);
        }
    }
    return stops.back().color;
}

} // namespace

// Negative extents are clamped to zero, so disjoint rectangles give an empty result: {0,0,10,10}
// with {20,0,5,5} gives left 20, right 10 and width 0.
Rect Rect::intersected(const Rect& other) const {
    const float left = std::max(x, other.x);
    const float top = std::max(y, other.y);
    const float right = std::min(x + width, other.x + other.width);
    const float bottom = std::min(y + height, other.y + other.height);
    return Rect{left, top, std::max(0.0f, right - left), std::max(0.0f, bottom - top)};
}

// The clip starts as a square from -NO_CLIP to NO_CLIP, so nothing is cut until clip_to. Blending
// is the renderer's standing mode, and each method here that switches it puts it back.
Canvas::Canvas(SDL_Renderer* renderer, float scale)
    : renderer_(renderer), scale_(scale), clip_{-NO_CLIP, -NO_CLIP, 2 * NO_CLIP, 2 * NO_CLIP} {
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
}

Canvas::~Canvas() { release_graphics(); }

void Canvas::release_graphics() {
    for (auto& [key, cached] : text_textures_)
        SDL_DestroyTexture(cached.texture);
    text_textures_.clear();
    for (auto& [key, cached] : image_textures_)
        SDL_DestroyTexture(cached.second);
    image_textures_.clear();
}

// The renderer's clip is dropped so the whole target is cleared, and blending is off so the
// colour, alpha included, replaces what was there; clip_ is kept and the next drawing call sets it
// again.
void Canvas::clear(Color color) {
    SDL_RenderSetClipRect(renderer_, nullptr);
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
    set_color(renderer_, color);
    SDL_RenderClear(renderer_);
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
}

// Only the origin and clip are saved; restore with nothing saved does nothing.
void Canvas::save() { saved_.push_back(State{origin_, clip_}); }

void Canvas::restore() {
    if (saved_.empty())
        return;
    origin_ = saved_.back().origin;
    clip_ = saved_.back().clip;
    saved_.pop_back();
}

void Canvas::translate(float dx, float dy) {
    origin_.x += dx;
    origin_.y += dy;
}

// The rectangle is in current logical coordinates; once offset by the origin it is intersected
// with the clip, so a clip can only shrink until restore.
void Canvas::clip_to(const Rect& rect) {
    clip_ = clip_.intersected(rect.translated(origin_.x, origin_.y));
}

// Edges are clamped to the no-clip bounds, scaled and rounded one by one: x 3.25 with width 10 at
// scale 2 gives left lround(6.5) = 7 and right lround(26.5) = 27, so 20 device pixels.
void Canvas::apply_clip() {
    // SDL clips to whole pixels; a clip edge on a half pixel keeps the pixel it covers most.
    const int left = static_cast<int>(std::lround(std::max(clip_.x, -NO_CLIP) * scale_));
    const int top = static_cast<int>(std::lround(std::max(clip_.y, -NO_CLIP) * scale_));
    const int right =
        static_cast<int>(std::lround(std::min(clip_.x + clip_.width, NO_CLIP) * scale_));
    const int bottom =
        static_cast<int>(std::lround(std::min(clip_.y + clip_.height, NO_CLIP) * scale_));
    const SDL_Rect clip{left, top, std::max(0, right - left), std::max(0, bottom - top)};
    SDL_RenderSetClipRect(renderer_, &clip);
}

// At scale 1 the rectangle passes through with its fractions. At scale 2, rectangles from 0 to
// 1.25 and from 1.25 to 2.5 both round the shared edge 2.5 to 3; width 0.3 at x 0.3 gets edges 1
// and 1, so width 0.
Rect Canvas::device_rect(const Rect& target) const {
    if (scale_ == 1.0f)
        return target;
    // Each edge is rounded on its own, so rectangles that meet in logical pixels still meet, and
    // a bar's ends are as sharp as its sides.
    const float left = std::round(target.x * scale_);
    const float top = std::round(target.y * scale_);
    const float right = std::round((target.x + target.width) * scale_);
    const float bottom = std::round((target.y + target.height) * scale_);
    return Rect{left, top, right - left, bottom - top};
}

void Canvas::fill_device_rect(const Rect& device, Color color) {
    if (device.empty() || color.transparent())
        return;
    set_color(renderer_, color);
    // An opaque fill needs no blending, which saves the software renderer most of its work.
    if (color.alpha == 0xFF)
        SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
    const SDL_FRect r{device.x, device.y, device.width, device.height};
    SDL_RenderFillRectF(renderer_, &r);
    if (color.alpha == 0xFF)
        SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
}

// A brush holding anything but a Color is read as a LinearGradient. The clip reaches the renderer
// before the rectangle is moved by the origin and rounded.
void Canvas::fill_rect(const Rect& rect, const Brush& brush) {
    if (rect.empty() || clipped_out())
        return;
    apply_clip();
    const Rect device = device_rect(rect.translated(origin_.x, origin_.y));
    if (const Color* color = std::get_if<Color>(&brush)) {
        fill_device_rect(device, *color);
        return;
    }
    fill_gradient(device, std::get<LinearGradient>(brush));
}

void Canvas::fill_gradient(const Rect& device, const LinearGradient& gradient) {
    if (gradient.stops.empty())
        return;
    // Gradients run along one axis; an angle in between is taken as the nearest of the four.
    const int quadrant =
        static_cast<int>(
            std::lround(std::fmod(std::fmod(gradient.angle, 360.0f) + 360.0f, 360.0f) / 90.0f)) %
        4;
    // The angle is folded into 0 to 360 and rounded to the nearest quarter, with 360 wrapping to
    // 0: -90 gives 270 and quadrant 3, horizontal and reversed; 45 gives 0.5, which lround takes
    // to 1, with t rising left to right; 350 gives 3.89, then 4, then 0.
    const bool vertical = quadrant == 0 || quadrant == 2;
    const bool reversed = quadrant == 0 || quadrant == 3; // towards the top or the left
    // One line of colour per pixel of the target, so the steps are as fine as it can show.
    const float length = vertical ? device.height : device.width;
    const int lines = static_cast<int>(std::ceil(length));
    for (int line = 0; line < lines; ++line) {
        // t is sampled at each line's middle: length 4 gives 0.125, 0.375, 0.625, 0.875. Length
        // 4.5 gives 5 lines, the last 0.5 thick, so the fill stays inside the target.
        float t = (static_cast<float>(line) + 0.5f) / length;
        if (reversed)
            t = 1.0f - t;
        const Color color = gradient_color(gradient, t);
        if (color.transparent())
            continue;
        set_color(renderer_, color);
        const float start = static_cast<float>(line);
        const float thickness = std::min(1.0f, length - start);
        const SDL_FRect r = vertical
                                ? SDL_FRect{device.x, device.y + start, device.width, thickness}
                                : SDL_FRect{device.x + start, device.y, thickness, device.height};
        SDL_RenderFillRectF(renderer_, &r);
    }
}

// At scale 1 the bars go through fill_rect, which applies origin and clip to each. The width is
// capped at half the shorter side so opposite bars never overlap: a 10 by 4 rectangle with width 3
// gets bars 2 thick and side bars of height 0.
void Canvas::draw_border(const Rect& rect, float width, Color color) {
    if (width <= 0.0f || color.transparent())
        return;
    if (scale_ == 1.0f) {
        const float w = std::min({width, rect.width / 2.0f, rect.height / 2.0f});
        fill_rect(Rect{rect.x, rect.y, rect.width, w}, color);
        fill_rect(Rect{rect.x, rect.y + rect.height - w, rect.width, w}, color);
        fill_rect(Rect{rect.x, rect.y + w, w, rect.height - 2 * w}, color);
        fill_rect(Rect{rect.x + rect.width - w, rect.y + w, w, rect.height - 2 * w}, color);
        return;
    }
    if (rect.empty() || clipped_out())
        return;
    apply_clip();
    // A line of a fraction of a pixel would be smeared over two; it takes whole pixels instead,
    // and never fewer than one.
    const Rect d = device_rect(rect.translated(origin_.x, origin_.y));
    // At scale 2, width 0.3 becomes round(0.6) = 1 device pixel and 0.2 becomes round(0.4) = 0,
    // raised to 1; the cap is then taken in device pixels.
    const float w =
        std::min({std::max(1.0f, std::round(width * scale_)), d.width / 2.0f, d.height / 2.0f});
    fill_device_rect(Rect{d.x, d.y, d.width, w}, color);
    fill_device_rect(Rect{d.x, d.y + d.height - w, d.width, w}, color);
    fill_device_rect(Rect{d.x, d.y + w, w, d.height - 2 * w}, color);
    fill_device_rect(Rect{d.x + d.width - w, d.y + w, w, d.height - 2 * w}, color);
}

// Entries are keyed by weight, rounded pixel size and colour in hex, with the text last. A full
// cache is emptied whole, so a returned pointer holds only until a later call clears it; draw_text
// uses each one before asking for the next.
const Canvas::CachedTexture* Canvas::text_texture(std::string_view line, const TextStyle& style,
                                                  Color color) {
    std::string key =
        fmt::format("{}/{}/{:02x}{:02x}{:02x}{:02x}/", style.weight, std::lround(style.pixel_size),
                    color.red, color.green, color.blue, color.alpha);
    key.append(line);
    if (auto found = text_textures_.find(key); found != text_textures_.end())
        return &found->second;
    if (text_textures_.size() >= MAX_CACHED_TEXTS) {
        for (auto& [k, cached] : text_textures_)
            SDL_DestroyTexture(cached.texture);
        text_textures_.clear();
    }
    SDL_Surface* surface = nullptr;
    {
        detail::FontLibrary& library = detail::FontLibrary::instance();
        auto lock = library.lock();
        const std::string text(line);
        // Glyphs are rendered opaque; the colour's alpha is applied later through the texture's
        // alpha mod.
        surface = TTF_RenderUTF8_Blended(library.font(style), text.c_str(),
                                         SDL_Color{color.red, color.green, color.blue, 255});
    }
    if (surface == nullptr)
        support::raise_fatal(std::string("Failed to draw a text: ") + TTF_GetError());
    SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer_, surface);
    const int width = surface->w;
    const int height = surface->h;
    SDL_FreeSurface(surface);
    if (texture == nullptr)
        support::raise_fatal(std::string("Failed to draw a text: ") + SDL_GetError());
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    SDL_SetTextureAlphaMod(texture, color.alpha);
    return &text_textures_.emplace(std::move(key), CachedTexture{texture, width, height})
                .first->second;
}

void Canvas::draw_text(std::string_view text, const TextStyle& style, Color color, const Rect& rect,
                       TextHorizontalAlignment horizontal, TextVerticalAlignment vertical) {
    if (color.transparent() || clipped_out())
        return;
    const std::vector<std::string_view> lines = detail::split_lines(text);
    // Lines stand where the logical layout put them; the glyphs are rasterised for the target's
    // pixels, at the font size the scale gives.
    const float skip = line_height(style);
    const TextStyle rasterised{style.pixel_size * scale_, style.weight};
    const float block_height = skip * static_cast<float>(lines.size());
    // Vertical alignment places the whole block: rect height 40 and two lines of 16 give, when
    // centred, top = y + 4. Horizontal alignment is per line, from the texture width divided back
    // into logical pixels.
    float top = rect.y;
    if (vertical == TextVerticalAlignment::centre)
        top += (rect.height - block_height) / 2.0f;
    else if (vertical == TextVerticalAlignment::bottom)
        top += rect.height - block_height;
    apply_clip();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // An empty line draws nothing but keeps its slot, since i sets each line's offset.
        if (lines[i].empty())
            continue;
        const CachedTexture* cached = text_texture(lines[i], rasterised, color);
        const float width = static_cast<float>(cached->width) / scale_;
        float left = rect.x;
        if (horizontal == TextHorizontalAlignment::centre)
            left += (rect.width - width) / 2.0f;
        else if (horizontal == TextHorizontalAlignment::right)
            left += rect.width - width;
        // Glyphs land on whole pixels so the same text looks the same wherever it is drawn.
        const SDL_FRect target{
            std::round((origin_.x + left) * scale_),
            std::round((origin_.y + top + skip * static_cast<float>(i)) * scale_),
            static_cast<float>(cached->width), static_cast<float>(cached->height)};
        // The texture keeps its own size, being rasterised at device resolution; only the canvas
        // clip, not rect, bounds the text.
        SDL_RenderCopyF(renderer_, cached->texture, nullptr, &target);
    }
}

// Keyed by surface pointer and kept, with no limit, until release_graphics; each entry also holds
// image.shared_surface(). Linear scaling smooths bitmaps stretched to device size.
SDL_Texture* Canvas::image_texture(const Image& image) {
    if (auto found = image_textures_.find(image.surface()); found != image_textures_.end())
        return found->second.second;
    SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer_, image.surface());
    if (texture == nullptr)
        support::raise_fatal(std::string("Failed to draw an image: ") + SDL_GetError());
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
    image_textures_.emplace(image.surface(), std::pair{image.shared_surface(), texture});
    return texture;
}

void Canvas::draw_image(const Image& image, const Rect& rect) {
    if (image.empty() || rect.empty() || clipped_out())
        return;
    // At a scale other than 1 device_rect rounds each edge, so the integer casts keep the whole
    // size: a logical 50 by 25 at scale 2 asks for 100 by 50.
    const Rect target = device_rect(rect.translated(origin_.x, origin_.y));
    // A drawing is rendered anew for the pixels it covers; a bitmap can only be stretched.
    const Image& shown = scale_ == 1.0f ? image
                                        : image.rendered_at(static_cast<int>(target.width),
                                                            static_cast<int>(target.height));
    if (shown.empty())
        return;
    SDL_Texture* texture = image_texture(shown);
    apply_clip();
    const SDL_FRect r{target.x, target.y, target.width, target.height};
    SDL_RenderCopyF(renderer_, texture, nullptr, &r);
}

OffscreenCanvas::OffscreenCanvas(int width, int height, float scale) {
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
    if (surface_ == nullptr)
        support::raise_fatal(std::string("Failed to create an offscreen surface: ") +
                             SDL_GetError());
    renderer_ = SDL_CreateSoftwareRenderer(surface_);
    if (renderer_ == nullptr)
        support::raise_fatal(std::string("Failed to create the software renderer: ") +
                             SDL_GetError());
    canvas_ = std::make_unique<Canvas>(renderer_, scale);
}

// The canvas goes first, as its textures belong to the renderer, and the renderer before the
// surface it draws into.
OffscreenCanvas::~OffscreenCanvas() {
    canvas_.reset();
    SDL_DestroyRenderer(renderer_);
    SDL_FreeSurface(surface_);
}

int OffscreenCanvas::width() const { return surface_->w; }
int OffscreenCanvas::height() const { return surface_->h; }

// Queued drawing is flushed so it reaches the surface before the read. Each pixel is 4 bytes at y
// times pitch plus 4x, so x 3, y 2 and pitch 400 read from byte 812, copied out with memcpy rather
// than through a cast pointer.
Color OffscreenCanvas::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= surface_->w || y >= surface_->h)
        return TRANSPARENT;
    SDL_RenderFlush(renderer_);
    const auto* row = static_cast<const std::uint8_t*>(surface_->pixels) + y * surface_->pitch;
    std::uint32_t value = 0;
    std::memcpy(&value, row + 4 * x, sizeof value);
    return Color::from_argb(value);
}

// Flushes as pixel does; true only when IMG_SavePNG returns 0.
bool OffscreenCanvas::save_png(const std::string& path) const {
    SDL_RenderFlush(renderer_);
    return IMG_SavePNG(surface_, path.c_str()) == 0;
}

} // namespace trellis
