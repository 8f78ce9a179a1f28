// The drawing layer: rectangles, texts and images onto an SDL renderer.
//
// Pictures must be the same on screen and in tests, and SDL's renderers differ from one another
// in thousands of pixels (anti-aliasing, rounding of half pixels), so the runtime always draws
// with SDL's software renderer: into a window surface on screen, into an offscreen surface in
// tests (`OffscreenCanvas`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trellis/color.h"
#include "trellis/geometry.h"
#include "trellis/image.h"
#include "trellis/text.h"

struct SDL_Renderer;
struct SDL_Surface;
struct SDL_Texture;

namespace trellis {

enum class TextHorizontalAlignment : std::uint8_t { left, centre, right };
enum class TextVerticalAlignment : std::uint8_t { top, centre, bottom };

// Draws in logical pixels relative to a current origin, inside a current clip rectangle. Keeps
// the textures of texts and images it has drawn so an unchanged frame costs no rasterising.
//
// At a scale other than 1 the target has `scale` pixels to the logical pixel, and the drawing is
// made for those pixels rather than stretched: texts are rasterised at the scaled font size, SVG
// pictures rendered at the size they cover, and the edges of rectangles, borders and clips land on
// whole pixels (a border at least one pixel wide), so nothing comes out blurred. At scale 1 every
// pixel is the same as it always was.
class Canvas {
public:
    // Does not take ownership of the renderer, which must outlive the canvas.
    explicit Canvas(SDL_Renderer* renderer, float scale = 1.0f);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    SDL_Renderer* renderer() const { return renderer_; }
    float scale() const { return scale_; }

    // Fills the whole target, ignoring origin and clip.
    void clear(Color color);
    void fill_rect(const Rect& rect, const Brush& brush);
    // A frame of `width` pixels just inside `rect`.
    void draw_border(const Rect& rect, float width, Color color);
    // Lines are laid out one line skip apart; the block is aligned within `rect`, which does
    // not clip it.
    void draw_text(std::string_view text, const TextStyle& style, Color color, const Rect& rect,
                   TextHorizontalAlignment horizontal, TextVerticalAlignment vertical);
    // Scales the picture to `rect`.
    void draw_image(const Image& image, const Rect& rect);

    // Saves origin and clip; `restore` brings back the last saved ones.
    void save();
    void restore();
    void translate(float dx, float dy);
    // Intersects the clip with `rect` (in current coordinates).
    void clip_to(const Rect& rect);
    // True when nothing drawn now could be visible.
    bool clipped_out() const { return clip_.empty(); }

    // Releases every texture it keeps; later drawing makes them again.
    void release_graphics();

private:
    struct State {
        Point origin;
        Rect clip;
    };
    struct CachedTexture {
        SDL_Texture* texture;
        int width;
        int height;
    };

    void apply_clip();
    // `target` (current coordinates) in the target's pixels: unchanged at scale 1, else scaled
    // with its edges rounded to whole pixels.
    Rect device_rect(const Rect& target) const;
    void fill_device_rect(const Rect& device, Color color);
    void fill_gradient(const Rect& device, const LinearGradient& gradient);
    const CachedTexture* text_texture(std::string_view line, const TextStyle& style, Color color);
    SDL_Texture* image_texture(const Image& image);

    SDL_Renderer* renderer_;
    float scale_;
    Point origin_;
    Rect clip_;
    std::vector<State> saved_;
    std::unordered_map<std::string, CachedTexture> text_textures_;
    std::unordered_map<SDL_Surface*, std::pair<std::shared_ptr<SDL_Surface>, SDL_Texture*>>
        image_textures_;
};

// A canvas over an offscreen 32-bit surface, for headless drawing and pixel tests.
class OffscreenCanvas {
public:
    // `width` and `height` in pixels; the canvas draws `scale` of them to the logical pixel.
    OffscreenCanvas(int width, int height, float scale = 1.0f);
    ~OffscreenCanvas();
    OffscreenCanvas(const OffscreenCanvas&) = delete;
    OffscreenCanvas& operator=(const OffscreenCanvas&) = delete;

    Canvas& canvas() { return *canvas_; }
    int width() const;
    int height() const;
    // The pixel at (x, y); transparent outside the surface.
    Color pixel(int x, int y) const;
    // Writes the picture as a PNG file; false when it cannot be written.
    bool save_png(const std::string& path) const;

private:
    SDL_Surface* surface_;
    SDL_Renderer* renderer_;
    std::unique_ptr<Canvas> canvas_;
};

} // namespace trellis
