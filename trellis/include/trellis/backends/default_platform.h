// The back end a program gets when it creates a window without installing a platform of its
// own: the one place that names it. The runtime itself stays free of any window system; a
// component's create() asks for this back end only when nothing is installed yet.
#pragma once

#include <memory>

#include "trellis/platform.h"

namespace trellis {

// Creates (does not install) the default back end: SDL2, real windows on the desktop, on every
// system the toolkit is built for. Fails with that back end's error, Kind::BackendUnavailable
// when it cannot start (for instance without a display).
PlatformResult<std::unique_ptr<Platform>> create_default_platform();

} // namespace trellis
