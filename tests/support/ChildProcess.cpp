#include "support/ChildProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>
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

int WaitForChildOrKill(pid_t pid, int limitSeconds) {
    for (int i = 0; i < limitSeconds * 100; ++i) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    WaitForChild(pid);
    return -2;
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

void Signal::KeepSendEnd() {
    if (m_fds[0] >= 0) ::close(m_fds[0]);
    m_fds[0] = -1;
}

void Signal::KeepReceiveEnd() {
    if (m_fds[1] >= 0) ::close(m_fds[1]);
    m_fds[1] = -1;
}

SessionProcess::SessionProcess() : SessionProcess(::geteuid(), ::getegid()) {}

SessionProcess::SessionProcess(uid_t uid, gid_t gid)
    : m_ready(std::make_unique<Signal>()), m_done(std::make_unique<Signal>()) {
    const bool change = uid != ::geteuid() || gid != ::getegid();
    Signal& ready = *m_ready;
    Signal& done = *m_done;
    const pid_t pid = RunInChild([&] {
        // A test program that ends without this object's end (a crash)
        // ends the child too, instead of leaving it to hold the test's output.
        ready.KeepSendEnd();
        done.KeepReceiveEnd();
        if (::setsid() < 0 ||
            (change && (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))) {
            ready.Send('x');
            return 1;
        }
        ready.Send();
        done.Receive();
        return 0;
    });
    if (pid < 0) return;
    m_ready->KeepReceiveEnd();
    m_done->KeepSendEnd();
    if (m_ready->Receive() == '!') {
        m_pid = pid;
        return;
    }
    WaitForChild(pid);
}

SessionProcess::~SessionProcess() {
    if (m_pid <= 0) return;
    m_done->Send();
    WaitForChild(m_pid);
}

std::string SessionProcess::LoginRecord(const std::string& user) const {
    struct utmp u {};
    u.ut_type = USER_PROCESS;
    u.ut_pid = m_pid;
    std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user - 1);
    return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}

}  // namespace testsupport
