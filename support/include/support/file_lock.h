// An exclusive lock over a whole open file, held until the file is closed: how a second
// instance of a program finds out that the first one still runs. The lock is advisory: other
// processes can still read, write and delete the file; only another lock is refused.
#pragma once

#include <expected>
#include <system_error>

namespace support {

enum class FileLock { Taken, HeldElsewhere };

// Takes the lock over `fd`'s file without waiting: a lock that another open of the file holds
// answers HeldElsewhere at once.
std::expected<FileLock, std::error_code> try_lock_file(int fd);

} // namespace support
