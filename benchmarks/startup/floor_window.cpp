// The floor of our stack for bench_startup: the least an SDL2 + SDL2_ttf program does to show
// a 400 x 300 window with one line of text, drawn with the same software renderer and font as
// the updater. It then sleeps in SDL's wait until it is asked to quit.
#include <SDL.h>
#include <SDL_ttf.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FONT\n", argv[0]);
        return 2;
    }
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    if (SDL_Init(SDL_INIT_VIDEO) != 0 || TTF_Init() != 0)
        return 1;
    SDL_Window* window =
        SDL_CreateWindow("Floor", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 400, 300, 0);
    SDL_Renderer* renderer =
        window != nullptr ? SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
    TTF_Font* font = TTF_OpenFont(argv[1], 20);
    if (renderer == nullptr || font == nullptr)
        return 1;
    SDL_Surface* text = TTF_RenderUTF8_Blended(font, "Connecting...", SDL_Color{0, 0, 0, 230});
    SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer, text);
    const SDL_Rect place{(400 - text->w) / 2, (300 - text->h) / 2, text->w, text->h};
    for (;;) {
        SDL_SetRenderDrawColor(renderer, 0xFA, 0xFA, 0xFA, 0xFF);
        SDL_RenderClear(renderer);
        SDL_RenderCopy(renderer, texture, nullptr, &place);
        SDL_RenderPresent(renderer);
        SDL_Event event;
        do {
            if (SDL_WaitEvent(&event) == 0 || event.type == SDL_QUIT)
                return 0;
        } while (event.type != SDL_WINDOWEVENT || event.window.event != SDL_WINDOWEVENT_EXPOSED);
    }
}
