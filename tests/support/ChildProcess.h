// Child processes for tests that need a second process: the child runs a
// function and leaves with _exit, never returning into the test runner.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

// Forks; the child runs body and ends with _exit(its result). The parent
// gets the child's pid (-1 when fork failed).
pid_t RunInChild(const std::function<int()>& body);
// The child's exit code; -1 when it did not exit normally (killed by a
// signal, for one).
int WaitForChild(pid_t pid);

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

private:
    int m_fds[2] = {-1, -1};
};

}  // namespace testsupport
