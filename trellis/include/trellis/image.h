// Decoded pictures. An `Image` is a shared, immutable bitmap: copies are cheap and compare
// equal when they share the same decoding.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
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

    // An SVG picture drawn anew with `currentColor` as `color`; any other picture unchanged.
    // Widgets use it to give their icons the colour of their text.
    Image with_current_color(Color color) const;

    bool empty() const { return surface_ == nullptr; }
    // In pixels of the decoded bitmap.
    Size size() const;
    // The bitmap for the drawing layer; null when empty.
    SDL_Surface* surface() const { return surface_.get(); }
    const std::shared_ptr<SDL_Surface>& shared_surface() const { return surface_; }

    friend bool operator==(const Image& a, const Image& b) { return a.surface_ == b.surface_; }

private:
    Image(std::shared_ptr<SDL_Surface> surface, std::span<const std::byte> svg_source)
        : surface_(std::move(surface)), svg_source_(svg_source) {}

    std::shared_ptr<SDL_Surface> surface_;
    // The document an SVG picture was decoded from, so it can be drawn in another colour.
    std::span<const std::byte> svg_source_;
};

} // namespace trellis
