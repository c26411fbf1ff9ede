// Resolves arbitrary bytes as a job file and splits them as a command line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platescope/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("job", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0) return 0;
    // The memory file outlives each input, so it is cut to zero first: after a 10-byte input, a
    // 4-byte one would otherwise keep 6 old bytes. A short write aborts instead of testing the
    // wrong content.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    (void)platescope::ResolveJobImagePath(path);
    const std::string line(reinterpret_cast<const char*>(data), size);
    (void)platescope::ParseStartArgs(platescope::SplitCommandLine(line));
    (void)platescope::GuessType(line);
    return 0;
}
