// libjpeg(-turbo) decodes at a scale of n/8 straight from the DCT coefficients.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>

#include <SDL.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "reduced_jpeg.h"

namespace trellis::detail {
namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg's default ends the process on an error; this returns to the decode instead.
[[noreturn]] void leave_decode(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    std::longjmp(manager->jump, 1);
}

void ignore_message(j_common_ptr) {}

// The smallest n (of n/8) whose picture keeps a longer side of at least `wanted`.
unsigned scale_eighths(unsigned longer, int wanted) {
    for (unsigned n = 1; n < 8; ++n) {
        if ((longer * n + 7) / 8 >= static_cast<unsigned>(wanted))
            return n;
    }
    return 8;
}

} // namespace

std::expected<std::shared_ptr<SDL_Surface>, ImageError>
decode_reduced_jpeg(std::span<const std::byte> bytes, int min_longer_side) {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = leave_decode;
    errors.base.output_message = ignore_message;
    // Written only before setjmp returns a second time or read only after it, so nothing
    // here is clobbered by the jump: the surface lives behind a volatile pointer.
    SDL_Surface* volatile surface = nullptr;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&info);
        SDL_FreeSurface(surface);
        return std::unexpected(
            ImageError{std::string("cannot decode JPG image: ") + errors.message});
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    info.scale_num = scale_eighths(std::max(info.image_width, info.image_height), min_longer_side);
    info.scale_denom = 8;
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    surface = SDL_CreateRGBSurfaceWithFormat(0, static_cast<int>(info.output_width),
                                             static_cast<int>(info.output_height), 24,
                                             SDL_PIXELFORMAT_RGB24);
    if (surface == nullptr) {
        jpeg_destroy_decompress(&info);
        return std::unexpected(ImageError{SDL_GetError()});
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = static_cast<JSAMPROW>(surface->pixels) +
                       static_cast<std::size_t>(info.output_scanline) *
                           static_cast<std::size_t>(surface->pitch);
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return std::shared_ptr<SDL_Surface>(surface, SDL_FreeSurface);
}

} // namespace trellis::detail
