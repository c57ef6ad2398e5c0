#include "support/ChildProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {

pid_t RunInChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 100;
        try {
            rc = body();
        } catch (...) {
            rc = 101;
        }
        ::_exit(rc);
    }
    return pid;
}

int WaitForChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Signal::Signal() {
    if (::pipe(m_fds) != 0) throw std::runtime_error("pipe failed");
}

Signal::~Signal() {
    for (int fd : m_fds) {
        if (fd >= 0) ::close(fd);
    }
}

void Signal::Send(char c) {
    while (::write(m_fds[1], &c, 1) < 0 && errno == EINTR) {
    }
}

char Signal::Receive() {
    char c = 0;
    for (;;) {
        const ssize_t r = ::read(m_fds[0], &c, 1);
        if (r < 0 && errno == EINTR) continue;
        return r == 1 ? c : 0;
    }
}

}  // namespace testsupport
