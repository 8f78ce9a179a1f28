// Pictures. An `Image` is a shared, immutable bitmap: copies are cheap and compare equal when
// they share the same decoding. A picture that is only ever wanted small (a window icon) can
// instead be kept as its encoded bytes and decoded on request at the size it is wanted.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "trellis/color.h"
#include "trellis/geometry.h"

struct SDL_Surface;

namespace trellis {

struct ImageError {
    std::string message;
};

class Image {
public:
    // No picture: zero size, draws nothing.
    Image() = default;

    // Decodes `bytes` as the format named by `format_hint` ("jpg", "png", "svg", ...). The
    // same bytes with the same hint are decoded only once per process; later calls share it.
    // The bytes must outlive the process's use of them (they are embedded constant data).
    static std::expected<Image, ImageError> decode(std::span<const std::byte> bytes,
                                                   std::string_view format_hint);

    // Decodes an SVG document whose strokes and fills say `currentColor`, drawn in `color`.
    // The SVG decoder would draw `currentColor` grey, so the colour is written into the
    // document before decoding; the alpha is applied when the picture is drawn.
    static std::expected<Image, ImageError> decode_svg(std::span<const std::byte> bytes,
                                                       Color current_color);

    // A picture kept as its encoded bytes, not decoded here: it draws nothing (empty() is true)
    // until fitted() decodes it. The bytes must outlive the process's use of them.
    static Image encoded(std::span<const std::byte> bytes, std::string_view format_hint);

    // The picture scaled down, keeping its proportions, so that neither side exceeds `max_side`
    // pixels (a smaller picture stays as it is), with each pixel the average of the area it
    // covers. An encoded JPEG is decoded straight at the smallest scale of its DCT that is still
    // large enough, so its full-size pixels are never held; other formats are decoded in full
    // first. Nothing is cached: each call decodes again.
    std::expected<Image, ImageError> fitted(int max_side) const;

    // An SVG picture drawn anew with `currentColor` as `color`; any other picture unchanged.
    // Widgets use it to give their icons the colour of their text.
    Image with_current_color(Color color) const;

    // An SVG picture drawn anew at `width` × `height` pixels, in the same colour, for a display
    // with more pixels to the logical pixel; the same size again is shared like a decoding. Any
    // other picture, or one that does not draw at that size, comes back unchanged (and is then
    // stretched by whoever draws it). size() of the result is the new pixel size.
    Image rendered_at(int width, int height) const;

    bool empty() const { return surface_ == nullptr; }
    bool is_encoded() const { return !encoded_.empty(); }
    // In pixels of the decoded bitmap.
    Size size() const;
    // The bitmap for the drawing layer; null when empty.
    SDL_Surface* surface() const { return surface_.get(); }
    const std::shared_ptr<SDL_Surface>& shared_surface() const { return surface_; }

    friend bool operator==(const Image& a, const Image& b) {
        return a.surface_ == b.surface_ && a.encoded_.data() == b.encoded_.data() &&
               a.encoded_.size() == b.encoded_.size();
    }

private:
    Image(std::shared_ptr<SDL_Surface> surface, std::span<const std::byte> svg_source,
          std::optional<Color> current_color = std::nullopt)
        : surface_(std::move(surface)), svg_source_(svg_source), current_color_(current_color) {}

    std::shared_ptr<SDL_Surface> surface_;
    // The document an SVG picture was decoded from, so it can be drawn in another colour or
    // at another size, and the colour it was given for `currentColor`, if any.
    std::span<const std::byte> svg_source_;
    std::optional<Color> current_color_;
    // An encoded picture's bytes and format ("JPG", upper case).
    std::span<const std::byte> encoded_;
    std::string format_;
};

} // namespace trellis
