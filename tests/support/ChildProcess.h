// Child processes for tests that need a second process: the child runs a
// function and leaves with _exit, never returning into the test runner.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace testsupport {

// Forks; the child runs body and ends with _exit(its result). The parent
// gets the child's pid (-1 when fork failed).
pid_t RunInChild(const std::function<int()>& body);
// The child's exit code; -1 when it did not exit normally (killed by a
// signal, for one).
int WaitForChild(pid_t pid);
// As WaitForChild, for a child that may hang (a deadlock under test): one
// still running after about limitSeconds is killed, and the answer is -2.
int WaitForChildOrKill(pid_t pid, int limitSeconds = 20);

// A one-way pipe for "I am ready" signals between processes.
class Signal {
public:
    Signal();
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    void Send(char c = '!');
    // Blocks until a byte comes; 0 when the other side closed first.
    char Receive();
    // Each process of a fork keeps only its own end, so that a Receive ends
    // once the process that sends is gone.
    void KeepSendEnd();
    void KeepReceiveEnd();

private:
    int m_fds[2] = {-1, -1};
};

// A child process that leads a session of its own, for login records to
// name. The test runner's own session cannot stand in: where it began outside
// the process namespace (as under many CI containers) it reads as session 0.
// The child runs as uid/gid when they differ from the runner's, and ends when
// this object goes.
class SessionProcess {
public:
    SessionProcess();
    SessionProcess(uid_t uid, gid_t gid);
    ~SessionProcess();
    SessionProcess(const SessionProcess&) = delete;
    SessionProcess& operator=(const SessionProcess&) = delete;

    // -1 when the child could not be started or could not take the user.
    pid_t pid() const { return m_pid; }
    // The bytes of one login record of user for this process's session.
    std::string LoginRecord(const std::string& user) const;

private:
    std::unique_ptr<Signal> m_ready, m_done;
    pid_t m_pid = -1;
};

}  // namespace testsupport
