// Paths longer than PATH_MAX: looked at and opened through their folders,
// and a link in the part beyond what the system takes whole is refused.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/LongPath.h"
#include "support/TempDir.h"

namespace {

const std::string kPart(200, 'p');

class LongPath : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/long-path-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_top = tmpl;
        // 30 folders of 200 bytes, made one at a time from the one above;
        // a file at the bottom and a link 25 folders down in place of a
        // folder.
        int fd = ::open(m_top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        m_deep = m_top;
        for (int i = 0; i < 30 && fd >= 0; ++i) {
            ::mkdirat(fd, kPart.c_str(), 0755);
            if (i == 24) {
                ASSERT_EQ(::symlinkat("/tmp", fd, "link"), 0);
            }
            const int next = ::openat(fd, kPart.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
            m_deep += "/" + kPart;
            if (i == 24) m_linked = m_deep.substr(0, m_deep.size() - kPart.size()) + "link";
        }
        ASSERT_GE(fd, 0);
        const int file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(::write(file, "deep", 4), 4);
        ::close(file);
        ::close(fd);
        ASSERT_GT(m_linked.size(), static_cast<size_t>(PATH_MAX));
    }
    void TearDown() override {
        const int fd = ::open(m_top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        testsupport::RemoveTreeAt(fd, kPart);
        ::close(fd);
        ::rmdir(m_top.c_str());
    }

    std::string m_top, m_deep, m_linked;
};

}  // namespace

TEST_F(LongPath, AreReachedThroughTheirFoldersAndNeverThroughALink) {
    const struct {
        const char* name;
        std::string path;
        int error;  // 0: found
        bool folder;
    } cases[] = {
        {"short folder", m_top, 0, true},
        {"deep file", m_deep + "/f.txt", 0, false},
        {"deep folder", m_deep, 0, true},
        {"missing", m_deep + "/none", ENOENT, false},
        {"below a link", m_linked + "/" + kPart + "/f.txt", ELOOP, false},
        {"a step up", m_deep + "/../" + kPart + "/f.txt", EINVAL, false},
        {"a name too long", m_deep + "/" + std::string(NAME_MAX + 1, 'n'), ENAMETOOLONG, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        errno = 0;
        const int looked = platform::StatPath(c.path, &st, false);
        EXPECT_EQ(looked == 0 ? 0 : errno, c.error);
        errno = 0;
        const int fd = platform::OpenPath(c.path, O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(fd >= 0 ? 0 : errno, c.error);
        if (fd < 0) continue;
        EXPECT_EQ(S_ISDIR(st.st_mode), c.folder);
        if (!c.folder) {
            char bytes[8] = {};
            EXPECT_EQ(::read(fd, bytes, sizeof bytes), 4);
            EXPECT_EQ(std::string(bytes), "deep");
        }
        ::close(fd);
    }
    // The link itself is looked at, not followed.
    struct stat st {};
    ASSERT_EQ(platform::StatPath(m_linked, &st, false), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}
