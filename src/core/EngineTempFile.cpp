#include "core/EngineTempFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "core/Configuration.h"
#include "core/Utils.h"
#include "platform/Token.h"

CEngineTempFile::CEngineTempFile(std::string_view folder, std::string_view stem, std::string_view suffix) {
    platform::CScopedSelfIdentity self;
    const std::string where = GetDataFolder() + "/Temp/" + std::string(folder);
    if (!CreateDirectoryTree(where, false)) return;
    std::string name = where + "/" + std::string(stem) + ".XXXXXX" + std::string(suffix);
    const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);  // 0600
    if (fd < 0) return;
    m_fd = fd;
    m_path = std::move(name);
}

CEngineTempFile::~CEngineTempFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_path.empty()) return;
    platform::CScopedSelfIdentity self;
    ::unlink(m_path.c_str());
}

bool CEngineTempFile::Write(const void* bytes, size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(m_fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
