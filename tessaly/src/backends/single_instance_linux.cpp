#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "single_instance.h"

namespace tessaly {
namespace {

// A name in the abstract socket namespace: it is seen by every user of the machine, needs no
// file that could be left behind or made unwritable, and the kernel lets it go when its last
// descriptor closes, also when the process is killed.
constexpr std::string_view INSTANCE_NAME = "Halcyra/Orvane Firmware Update";

} // namespace

std::expected<InstanceClaim, support::OsError> claim_single_instance() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(support::OsError::from_errno(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The leading zero byte of the path is what makes the name abstract.
    std::memcpy(address.sun_path + 1, INSTANCE_NAME.data(), INSTANCE_NAME.size());
    const auto size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + INSTANCE_NAME.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EADDRINUSE)
            return InstanceClaim::AnotherRuns;
        return std::unexpected(support::OsError::from_errno(error));
    }
    // The descriptor stays open until the process ends: it is the claim.
    return InstanceClaim::OnlyOne;
}

} // namespace tessaly
