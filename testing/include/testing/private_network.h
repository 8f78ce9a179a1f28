// A network namespace of the test's own, for tests that run the real program: the program claims
// a name in the abstract socket namespace, which is machine-wide, so programs of tests running
// side by side (or of another build's tests) would otherwise see each other as the updater that
// already runs. Programs, X servers and sockets that the calling thread starts afterwards live in
// the new namespace, with its loopback interface up; the file system is shared as before.
#pragma once

namespace testing_support {

// Moves the calling thread into a new network namespace (as the superuser, or else inside a new
// user namespace that maps the caller's own ids). False when the system allows neither; the
// caller then shares the machine's namespace.
bool enter_private_network();

} // namespace testing_support
