#include "core/ProcFile.h"

#include <unistd.h>

#include <cerrno>

#include "core/Utils.h"

bool ReadProcFile(const std::string& path, std::string& out, size_t limit) {
    out.clear();
    const int fd = OpenRegularFileForRead(path);
    if (fd < 0) return false;
    char buf[8192];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || out.size() + static_cast<size_t>(r) > limit) {
            ::close(fd);
            out.clear();
            return false;
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return true;
}
