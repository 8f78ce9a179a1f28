#include "version_check.h"

namespace tessaly {

void check_synth_version(WeakWindowHandle /*window*/) {}

} // namespace tessaly
