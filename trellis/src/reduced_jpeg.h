// Decoding a JPEG small: what a picture wanted at a fraction of its size costs.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>

#include "trellis/image.h"

struct SDL_Surface;

namespace trellis::detail {

// Decodes `bytes` into a picture whose longer side is at least `min_longer_side` pixels (or the
// full size, when that is smaller), as small as the decoder allows. With libjpeg the DCT is
// scaled while decoding (1/8, 2/8, ... of the full size), so the full-size pixels are never
// held; where libjpeg is not used (Windows builds), SDL_image decodes the full picture.
std::expected<std::shared_ptr<SDL_Surface>, ImageError>
decode_reduced_jpeg(std::span<const std::byte> bytes, int min_longer_side);

} // namespace trellis::detail
