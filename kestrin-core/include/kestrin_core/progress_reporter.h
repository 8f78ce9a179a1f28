// What the board updates report through. The caller supplies it for one call; the engine keeps
// no reference after returning. A report that cannot be delivered is the implementation's
// fatal error, so the engine never checks a result.
#pragma once

#include <string>

namespace kestrin_core {

class ProgressReporter {
public:
    virtual ~ProgressReporter() = default;
    virtual void set_status(std::string text) = 0;
    // The fraction done, 0.0 to 1.0, passed on unchanged.
    virtual void set_progress(float fraction) = 0;
    // Busy display on or off.
    virtual void set_indeterminate(bool on) = 0;
};

} // namespace kestrin_core
