// The embedded fonts opened with SDL_ttf, shared by measurement and drawing.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include <SDL_ttf.h>

#include "trellis/text.h"

namespace trellis::detail {

// Opens each face and size once and keeps it for the rest of the process; a font that is in use
// is never closed. Every call into SDL_ttf goes through `lock()`, since FreeType's library
// object is not safe to share between threads.
class FontLibrary {
public:
    static FontLibrary& instance();

    // The mutex that guards every SDL_ttf call; hold it while using a returned font.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    // Requires the lock.
    TTF_Font* font(const TextStyle& style);

private:
    FontLibrary();

    struct Entry {
        int face;
        int pixels;
        TTF_Font* font;
    };
    std::mutex mutex_;
    std::vector<Entry> fonts_;
};

// Splits at line feeds; an empty text is one empty line.
std::vector<std::string_view> split_lines(std::string_view text);

} // namespace trellis::detail
