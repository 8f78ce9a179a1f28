/*
 * Makes the SDL back end the default platform, passing on its creation error unchanged and
 * otherwise handing it out as a plain Platform.
 */
#include "trellis/backends/default_platform.h"

#include "trellis/backends/sdl.h"

namespace trellis {

PlatformResult<std::unique_ptr<Platform>> create_default_platform() {
    auto sdl = SdlPlatform::create();
    if (!sdl)
        return std::unexpected(sdl.error());
    return std::unique_ptr<Platform>(std::move(*sdl));
}

} // namespace trellis
