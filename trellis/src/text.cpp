#include "trellis/text.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>

#include <SDL.h>

#include "font_library.h"
#include "support/fatal.h"

namespace embedded {
extern const std::span<const std::byte> inter_regular;
extern const std::span<const std::byte> inter_semi_bold;
extern const std::span<const std::byte> inter_extra_bold;
} // namespace embedded

namespace trellis::detail {
namespace {

// The real faces the program carries, lightest first; weights between them take the nearest,
// rounding towards the heavier face above the middle as text engines usually do.
int face_for_weight(int weight) {
    if (weight <= 500)
        return 0;
    if (weight < 700)
        return 1;
    return 2;
}

std::span<const std::byte> face_bytes(int face) {
    switch (face) {
    case 0:
        return embedded::inter_regular;
    case 1:
        return embedded::inter_semi_bold;
    default:
        return embedded::inter_extra_bold;
    }
}

} // namespace

FontLibrary& FontLibrary::instance() {
    // Never destroyed: a text may still be measured or drawn while the process exits.
    static FontLibrary* library = new FontLibrary;
    return *library;
}

FontLibrary::FontLibrary() {
    // TTF_Init counts its users; the library stays initialised for the life of the process.
    if (TTF_Init() != 0)
        support::raise_fatal(std::string("Failed to initialise the font renderer: ") +
                             TTF_GetError());
}

TTF_Font* FontLibrary::font(const TextStyle& style) {
    const int face = face_for_weight(style.weight);
    // SDL_ttf sizes fonts in points at 72 DPI, which is one pixel per point.
    const int pixels = std::max(1, static_cast<int>(std::lround(style.pixel_size)));
    for (const Entry& entry : fonts_) {
        if (entry.face == face && entry.pixels == pixels)
            return entry.font;
    }
    const std::span<const std::byte> bytes = face_bytes(face);
    SDL_RWops* source = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
    TTF_Font* font = source == nullptr ? nullptr : TTF_OpenFontRW(source, 1, pixels);
    if (font == nullptr)
        support::raise_fatal(std::string("Failed to open the embedded font: ") + TTF_GetError());
    fonts_.push_back(Entry{face, pixels, font});
    return font;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace trellis::detail

namespace trellis {

Size measure_text(std::string_view text, const TextStyle& style) {
    detail::FontLibrary& library = detail::FontLibrary::instance();
    auto lock = library.lock();
    TTF_Font* font = library.font(style);
    // TTF_SizeUTF8 ignores line feeds, so each line is measured on its own.
    int widest = 0;
    const std::vector<std::string_view> lines = detail::split_lines(text);
    std::string line_text;
    for (std::string_view line : lines) {
        line_text.assign(line);
        int width = 0;
        int height = 0;
        if (!line_text.empty() && TTF_SizeUTF8(font, line_text.c_str(), &width, &height) == 0)
            widest = std::max(widest, width);
    }
    return Size{static_cast<float>(widest),
                static_cast<float>(lines.size()) * static_cast<float>(TTF_FontLineSkip(font))};
}

float line_height(const TextStyle& style) {
    detail::FontLibrary& library = detail::FontLibrary::instance();
    auto lock = library.lock();
    return static_cast<float>(TTF_FontLineSkip(library.font(style)));
}

} // namespace trellis
