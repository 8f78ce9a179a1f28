// The mount table as the kernel writes it. Any bytes at all are read without harm; and mount
// points made of any bytes but NUL, written with the kernel's escapes, come back whole, white
// space of every kind included, each with its device and its kind of file system.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "kestrin_core/backends/linux_drive_system.h"
#include "testing/linux_drive_fixture.h"

namespace {

// The table in a file of its own that lives only in memory.
class MemoryFile {
public:
    explicit MemoryFile(std::string_view content) : fd_(memfd_create("mountinfo", MFD_CLOEXEC)) {
        FUZZ_CHECK(fd_ >= 0, "no memory file");
        for (std::size_t done = 0; done < content.size();) {
            const ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
            FUZZ_CHECK(n > 0, "memory file not written");
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() { ::close(fd_); }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    {
        MemoryFile raw(bytes);
        const auto mounts = kestrin_core::read_mount_table(raw.path());
        FUZZ_CHECK(mounts.has_value(), "an open table was not read: {}",
                   mounts.error().debug_text());
        const std::size_t lines =
            static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
        FUZZ_CHECK(mounts->size() <= lines, "{} mounts from {} lines", mounts->size(), lines);
    }

    // The same bytes as mount points, one per piece between NULs.
    std::vector<kestrin_core::MountEntry> written;
    std::string table;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i < bytes.size() && bytes[i] != '\0')
            continue;
        // A disk's, a network share's and a pseudo file system's, in turn.
        static constexpr const char* TYPES[] = {"vfat", "nfs4", "proc"};
        const std::size_t type = written.size() % 3;
        kestrin_core::MountEntry mount{"/" + std::string(bytes.substr(start, i - start)),
                                       static_cast<unsigned>(written.size() % 4096),
                                       static_cast<unsigned>(i % 1'000'000), type == 2, type == 1};
        table += fmt::format("{} 1 {}:{} / {} rw,relatime shared:1 - {} /dev/sdb1 rw\n",
                             20 + written.size(), mount.major, mount.minor,
                             testing_support::escape_mount_path(mount.mount_point), TYPES[type]);
        written.push_back(std::move(mount));
        start = i + 1;
    }
    MemoryFile file(table);
    const auto mounts = kestrin_core::read_mount_table(file.path());
    FUZZ_CHECK(mounts.has_value(), "table not read: {}", mounts.error().debug_text());
    FUZZ_CHECK(mounts->size() == written.size(), "{} mounts read of {}", mounts->size(),
               written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        FUZZ_CHECK((*mounts)[i] == written[i], "mount {}: {:?} {}:{} read as {:?} {}:{}", i,
                   written[i].mount_point, written[i].major, written[i].minor,
                   (*mounts)[i].mount_point, (*mounts)[i].major, (*mounts)[i].minor);
    }
    return 0;
}
