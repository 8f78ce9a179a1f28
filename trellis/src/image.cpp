/*
 * Turns encoded image bytes into shared SDL surfaces, and scales or re-renders them. Image::decode
 * and the SVG paths share one process-wide cache, keyed by the bytes' address and length plus
 * format, colour and size, and hold its mutex across both lookup and decode. fitted decodes
 * without the cache and shrinks by area averaging over premultiplied alpha. An Image decoded from
 * SVG keeps its source bytes and colour, and with_current_color and rendered_at use them to draw
 * the document again.
 */
#include "trellis/image.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <SDL.h>
#include <SDL_image.h>
#include <fmt/format.h>

#include "reduced_jpeg.h"

namespace trellis {
namespace {

// Decodings are shared by the address and length of the bytes (embedded data never moves),
// the format and, for SVG documents, the substituted colour and the size drawn at (0 × 0 for the
// document's own size).
using CacheKey = std::tuple<const std::byte*, std::size_t, std::string, std::uint32_t, int, int>;

struct DecodeCache {
    std::mutex mutex;
    std::map<CacheKey, std::shared_ptr<SDL_Surface>> images;
};

DecodeCache& decode_cache() {
    // Never deleted, so the cache and its mutex are not destroyed along with other statics at exit
    // and stay usable until the process ends.
    static DecodeCache* cache = new DecodeCache; // kept to the end of the process
    return *cache;
}

// `width` and `height` above 0 draw an SVG document at that size instead of its own.
std::expected<std::shared_ptr<SDL_Surface>, ImageError>
decode_bytes(const void* data, std::size_t length, const std::string& format, int width = 0,
             int height = 0) {
    SDL_RWops* source = SDL_RWFromConstMem(data, static_cast<int>(length));
    if (source == nullptr)
        return std::unexpected(ImageError{SDL_GetError()});
    SDL_Surface* surface = nullptr;
    // The sized SVG loader leaves the stream open, so it is closed here; IMG_LoadTyped_RW is
    // passed 1 and closes the stream itself.
    if (width > 0 && height > 0) {
        surface = IMG_LoadSizedSVG_RW(source, width, height);
        SDL_RWclose(source);
    } else {
        surface = IMG_LoadTyped_RW(source, 1, format.c_str());
    }
    if (surface == nullptr)
        return std::unexpected(
            ImageError{fmt::format("cannot decode {} image: {}", format, IMG_GetError())});
    return std::shared_ptr<SDL_Surface>(surface, SDL_FreeSurface);
}

// Which source pixels make up each destination pixel along one axis, and by how much.
struct Span {
    int first;
    std::vector<float> weights;
};

// Each destination pixel covers `step` source pixels, and each source pixel it touches gets the
// covered fraction, so one span's weights add up to 1. With 5 source and 2 destination pixels the
// step is 2.5: pixel 0 takes sources 0, 1, 2 at 0.4, 0.4, 0.2, and pixel 1 takes 2, 3, 4 at 0.2,
// 0.4, 0.4. When enlarging, a destination pixel lies inside one source pixel with weight 1.
std::vector<Span> spans(int source, int destination) {
    std::vector<Span> result;
    const double step = static_cast<double>(source) / destination;
    for (int d = 0; d < destination; ++d) {
        const double from = d * step;
        const double to = (d + 1) * step;
        Span span{static_cast<int>(from), {}};
        for (int s = span.first; s < source && s < to; ++s) {
            const double covered = std::min<double>(s + 1, to) - std::max<double>(s, from);
            span.weights.push_back(static_cast<float>(covered / step));
        }
        result.push_back(std::move(span));
    }
    return result;
}

// Area averaging with premultiplied alpha, so transparent pixels lend no colour to their
// neighbours. `source` is ARGB8888.
std::shared_ptr<SDL_Surface> averaged(SDL_Surface* source, int width, int height) {
    SDL_Surface* out =
        SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
    if (out == nullptr)
        return nullptr;
    // Spans are computed once per axis, and each source pixel's weight is its row weight times its
    // column weight.
    const std::vector<Span> across = spans(source->w, width);
    const std::vector<Span> down = spans(source->h, height);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(out->pixels) +
                                                     y * out->pitch);
        for (int x = 0; x < width; ++x) {
            float a = 0, r = 0, g = 0, b = 0;
            for (std::size_t j = 0; j < down[y].weights.size(); ++j) {
                const auto* in = reinterpret_cast<const std::uint32_t*>(
                    static_cast<const std::uint8_t*>(source->pixels) +
                    (down[y].first + static_cast<int>(j)) * source->pitch);
                for (std::size_t i = 0; i < across[x].weights.size(); ++i) {
                    const std::uint32_t p = in[across[x].first + static_cast<int>(i)];
                    const float w = down[y].weights[j] * across[x].weights[i];
                    // Colour sums are weighted by alpha times area, so a fully transparent pixel
                    // adds nothing to r, g or b.
                    const float alpha = static_cast<float>(p >> 24) * w;
                    a += alpha;
                    r += static_cast<float>((p >> 16) & 0xFF) * alpha;
                    g += static_cast<float>((p >> 8) & 0xFF) * alpha;
                    b += static_cast<float>(p & 0xFF) * alpha;
                }
            }
            // Dividing by the summed alpha undoes the premultiplication, and no coverage gives
            // colour 0. An opaque red pixel and a transparent green one at equal weight give alpha
            // 127.5, stored as 128, with red 255 and green 0.
            auto channel = [a](float sum) {
                return a > 0 ? static_cast<std::uint32_t>(std::lround(std::min(255.0f, sum / a)))
                             : 0u;
            };
            const auto alpha = static_cast<std::uint32_t>(std::lround(std::min(255.0f, a)));
            row[x] = (alpha << 24) | (channel(r) << 16) | (channel(g) << 8) | channel(b);
        }
    }
    return std::shared_ptr<SDL_Surface>(out, SDL_FreeSurface);
}

// Shrinks so the longer side is at most max_side and never enlarges, keeping each side at least 1:
// 4000 × 3000 fitted to 1000 becomes 1000 × 750. Conversion to ARGB8888 comes first because
// averaged reads that layout, and resampling runs even at scale 1.
std::expected<std::shared_ptr<SDL_Surface>, ImageError> fit(SDL_Surface* picture, int max_side) {
    const int longer = std::max(picture->w, picture->h);
    const double scale = longer > max_side ? static_cast<double>(max_side) / longer : 1.0;
    const int width = std::max(1, static_cast<int>(std::lround(picture->w * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(picture->h * scale)));
    SDL_Surface* argb = SDL_ConvertSurfaceFormat(picture, SDL_PIXELFORMAT_ARGB8888, 0);
    if (argb == nullptr)
        return std::unexpected(ImageError{SDL_GetError()});
    std::shared_ptr<SDL_Surface> result = averaged(argb, width, height);
    SDL_FreeSurface(argb);
    if (!result)
        return std::unexpected(ImageError{SDL_GetError()});
    return result;
}

// Only ASCII letters change, so hints like "svg" and "Svg" produce the same cache key.
std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

} // namespace

std::expected<Image, ImageError> Image::decode(std::span<const std::byte> bytes,
                                               std::string_view format_hint) {
    const std::string format = upper(format_hint);
    DecodeCache& cache = decode_cache();
    // The lock is held through decoding, so concurrent calls for the same bytes decode once and
    // the later call finds the cached surface.
    std::lock_guard lock(cache.mutex);
    const CacheKey key{bytes.data(), bytes.size(), format, 0, 0, 0};
    // Only an SVG decode keeps its bytes for later redrawing; other formats get an empty source.
    const std::span<const std::byte> svg_source =
        format == "SVG" ? bytes : std::span<const std::byte>{};
    if (auto found = cache.images.find(key); found != cache.images.end())
        return Image(found->second, svg_source);
    auto surface = decode_bytes(bytes.data(), bytes.size(), format);
    if (!surface)
        return std::unexpected(surface.error());
    // Failed decodes are not cached, so a later call with the same bytes tries again.
    cache.images.emplace(key, *surface);
    return Image(*surface, svg_source);
}

namespace {

// The document with `currentColor` written as `color` (when given), drawn at its own size or at
// `width` × `height`; shared like a decoding.
std::expected<std::shared_ptr<SDL_Surface>, ImageError>
decode_svg_document(std::span<const std::byte> bytes, std::optional<Color> color, int width,
                    int height) {
    // The colour is packed as one ARGB word. Without a colour the key holds 0 and the text "SVG",
    // the same key a plain decode of these bytes uses at 0 × 0.
    const std::uint32_t colour_key = color ? (std::uint32_t{color->alpha} << 24) |
                                                 (std::uint32_t{color->red} << 16) |
                                                 (std::uint32_t{color->green} << 8) | color->blue
                                           : 0;
    DecodeCache& cache = decode_cache();
    std::lock_guard lock(cache.mutex);
    // The alpha bit keeps this key apart from a plain decode of the same bytes.
    const CacheKey key{bytes.data(), bytes.size(), color ? "SVG currentColor" : "SVG",
                       colour_key,   width,        height};
    if (auto found = cache.images.find(key); found != cache.images.end())
        return found->second;

    std::string document(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (color) {
        const std::string colour =
            fmt::format("#{:02x}{:02x}{:02x}", color->red, color->green, color->blue);
        constexpr std::string_view CURRENT_COLOR = "currentColor";
        // The search resumes after the inserted colour, so the new text is not scanned again.
        for (std::size_t at = document.find(CURRENT_COLOR); at != std::string::npos;
             at = document.find(CURRENT_COLOR, at + colour.size())) {
            document.replace(at, CURRENT_COLOR.size(), colour);
        }
    }
    auto surface = decode_bytes(document.data(), document.size(), "SVG", width, height);
    if (!surface)
        return std::unexpected(surface.error());
    // The hex colour has no alpha, so the colour's alpha becomes the surface's alpha modulation,
    // set before the surface is cached and shared.
    if (color)
        SDL_SetSurfaceAlphaMod(surface->get(), color->alpha);
    cache.images.emplace(key, *surface);
    return *surface;
}

} // namespace

std::expected<Image, ImageError> Image::decode_svg(std::span<const std::byte> bytes,
                                                   Color current_color) {
    auto surface = decode_svg_document(bytes, current_color, 0, 0);
    if (!surface)
        return std::unexpected(surface.error());
    return Image(*surface, bytes, current_color);
}

// Nothing is decoded here. The Image only refers to the caller's bytes, which must outlive it, and
// stores the upper-cased format for fitted.
Image Image::encoded(std::span<const std::byte> bytes, std::string_view format_hint) {
    Image image;
    image.encoded_ = bytes;
    image.format_ = upper(format_hint);
    return image;
}

// Encoded data is decoded on each call without the cache: JPEG goes to decode_reduced_jpeg with
// max_side, and other formats go to SDL_image. The result has no SVG source, so with_current_color
// and rendered_at return it unchanged.
std::expected<Image, ImageError> Image::fitted(int max_side) const {
    if (max_side < 1)
        return std::unexpected(ImageError{"an image cannot be fitted into nothing"});
    if (!encoded_.empty()) {
        std::expected<std::shared_ptr<SDL_Surface>, ImageError> picture =
            format_ == "JPG" || format_ == "JPEG"
                ? detail::decode_reduced_jpeg(encoded_, max_side)
                : decode_bytes(encoded_.data(), encoded_.size(), format_);
        if (!picture)
            return std::unexpected(picture.error());
        auto surface = fit(picture->get(), max_side);
        if (!surface)
            return std::unexpected(surface.error());
        return Image(*surface, {});
    }
    if (!surface_)
        return Image{};
    auto surface = fit(surface_.get(), max_side);
    if (!surface)
        return std::unexpected(surface.error());
    return Image(*surface, {});
}

Image Image::with_current_color(Color color) const {
    if (svg_source_.empty())
        return *this;
    // The document decoded once before, so it decodes again.
    return decode_svg(svg_source_, color).value_or(*this);
}

// Non-SVG images, sizes below 1, the size already shown and a failed decode all return this image;
// otherwise the document is drawn again at the new size with the same colour.
Image Image::rendered_at(int width, int height) const {
    if (svg_source_.empty() || width < 1 || height < 1 || !surface_)
        return *this;
    if (width == surface_->w && height == surface_->h)
        return *this;
    auto surface = decode_svg_document(svg_source_, current_color_, width, height);
    if (!surface)
        return *this;
    return Image(*surface, svg_source_, current_color_);
}

Size Image::size() const {
    if (!surface_)
        return Size{};
    return Size{static_cast<float>(surface_->w), static_cast<float>(surface_->h)};
}

} // namespace trellis
