// Where libjpeg is not linked (Windows builds use SDL_image's own decoder), the picture is
// decoded at full size; the caller scales it down and lets it go at once.
#include <SDL.h>
#include <SDL_image.h>

#include <string>

#include "reduced_jpeg.h"

namespace trellis::detail {

std::expected<std::shared_ptr<SDL_Surface>, ImageError>
decode_reduced_jpeg(std::span<const std::byte> bytes, int /*min_longer_side*/) {
    SDL_RWops* source = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
    SDL_Surface* surface = source != nullptr ? IMG_LoadTyped_RW(source, 1, "JPG") : nullptr;
    if (surface == nullptr)
        return std::unexpected(
            ImageError{std::string("cannot decode JPG image: ") + IMG_GetError()});
    return std::shared_ptr<SDL_Surface>(surface, SDL_FreeSurface);
}

} // namespace trellis::detail
