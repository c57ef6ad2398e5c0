#include "support/TempDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

void RemoveTree(const std::string& path) {
    // Restore permissions that a test may have taken away, then remove.
    const std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

// One folder per test process holds every temporary folder of the process
// and of its children (forked, or started again by a death test, which
// inherit it through the environment). Only the process that made it removes
// it, at exit: a child that ends with _exit, is killed or exits from inside
// a death test leaves nothing behind once its parent is done.
class RunFolder {
public:
    RunFolder() {
        const char* inherited = std::getenv(kVariable);
        struct stat st {};
        if (inherited && *inherited && ::stat(inherited, &st) == 0 && S_ISDIR(st.st_mode)) {
            m_path = inherited;
            return;
        }
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/backup-test-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        ::chmod(tmpl.c_str(), 0711);  // tests of other accounts reach their folders inside
        m_path = tmpl;
        m_owner = ::getpid();
        ::setenv(kVariable, m_path.c_str(), 1);
    }
    ~RunFolder() {
        if (m_owner == ::getpid()) RemoveTree(m_path);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    const std::string& path() const { return m_path; }

private:
    static constexpr const char* kVariable = "BACKUP_TEST_RUN_FOLDER";
    std::string m_path;
    pid_t m_owner = -1;
};

const std::string& RunFolderPath() {
    static RunFolder folder;
    return folder.path();
}

// Made when the test program starts, before any child: a child never owns
// the folder of its parent's run.
[[maybe_unused]] const bool kRunFolderMade = !RunFolderPath().empty();

}  // namespace

TempDir::TempDir() {
    std::string tmpl = RunFolderPath() + "/test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() { RemoveTree(m_path); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void RemoveTreeAt(int dirfd, const std::string& name) {
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(dirfd, name.c_str(), 0);
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    for (const std::string& n : names) RemoveTreeAt(::dirfd(dir), n);
    ::closedir(dir);
    ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace testsupport
