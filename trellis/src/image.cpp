#include "trellis/image.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include <SDL.h>
#include <SDL_image.h>
#include <fmt/format.h>

namespace trellis {
namespace {

// Decodings are shared by the address and length of the bytes (embedded data never moves),
// the format and, for SVG documents, the substituted colour.
using CacheKey = std::tuple<const std::byte*, std::size_t, std::string, std::uint32_t>;

struct DecodeCache {
    std::mutex mutex;
    std::map<CacheKey, std::shared_ptr<SDL_Surface>> images;
};

DecodeCache& decode_cache() {
    static DecodeCache* cache = new DecodeCache; // kept to the end of the process
    return *cache;
}

std::expected<std::shared_ptr<SDL_Surface>, ImageError>
decode_bytes(const void* data, std::size_t length, const std::string& format) {
    SDL_RWops* source = SDL_RWFromConstMem(data, static_cast<int>(length));
    if (source == nullptr)
        return std::unexpected(ImageError{SDL_GetError()});
    SDL_Surface* surface = IMG_LoadTyped_RW(source, 1, format.c_str());
    if (surface == nullptr)
        return std::unexpected(
            ImageError{fmt::format("cannot decode {} image: {}", format, IMG_GetError())});
    return std::shared_ptr<SDL_Surface>(surface, SDL_FreeSurface);
}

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
    std::lock_guard lock(cache.mutex);
    const CacheKey key{bytes.data(), bytes.size(), format, 0};
    const std::span<const std::byte> svg_source =
        format == "SVG" ? bytes : std::span<const std::byte>{};
    if (auto found = cache.images.find(key); found != cache.images.end())
        return Image(found->second, svg_source);
    auto surface = decode_bytes(bytes.data(), bytes.size(), format);
    if (!surface)
        return std::unexpected(surface.error());
    cache.images.emplace(key, *surface);
    return Image(*surface, svg_source);
}

std::expected<Image, ImageError> Image::decode_svg(std::span<const std::byte> bytes,
                                                   Color current_color) {
    const std::uint32_t colour_key = (std::uint32_t{current_color.alpha} << 24) |
                                     (std::uint32_t{current_color.red} << 16) |
                                     (std::uint32_t{current_color.green} << 8) | current_color.blue;
    DecodeCache& cache = decode_cache();
    std::lock_guard lock(cache.mutex);
    // The alpha bit keeps this key apart from a plain decode of the same bytes.
    const CacheKey key{bytes.data(), bytes.size(), "SVG currentColor", colour_key};
    if (auto found = cache.images.find(key); found != cache.images.end())
        return Image(found->second, bytes);

    std::string document(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string colour = fmt::format("#{:02x}{:02x}{:02x}", current_color.red,
                                           current_color.green, current_color.blue);
    constexpr std::string_view CURRENT_COLOR = "currentColor";
    for (std::size_t at = document.find(CURRENT_COLOR); at != std::string::npos;
         at = document.find(CURRENT_COLOR, at + colour.size())) {
        document.replace(at, CURRENT_COLOR.size(), colour);
    }
    auto surface = decode_bytes(document.data(), document.size(), "SVG");
    if (!surface)
        return std::unexpected(surface.error());
    SDL_SetSurfaceAlphaMod(surface->get(), current_color.alpha);
    cache.images.emplace(key, *surface);
    return Image(*surface, bytes);
}

Image Image::with_current_color(Color color) const {
    if (svg_source_.empty())
        return *this;
    // The document decoded once before, so it decodes again.
    return decode_svg(svg_source_, color).value_or(*this);
}

Size Image::size() const {
    if (!surface_)
        return Size{};
    return Size{static_cast<float>(surface_->w), static_cast<float>(surface_->h)};
}

} // namespace trellis
