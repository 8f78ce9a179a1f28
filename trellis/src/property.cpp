/*
 * Reports binding loops and writes to constant properties as fatal errors through
 * support::raise_fatal.
 */
#include "trellis/property.h"

#include "support/fatal.h"

namespace trellis::detail {

void raise_binding_loop() {
    support::raise_fatal("Binding loop detected: a property's binding depends on its own value");
}

void raise_constant_write() { support::raise_fatal("A constant property was written"); }

} // namespace trellis::detail
