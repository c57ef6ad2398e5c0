// The tests' stand-in for a user's session process ends with the test
// program, however that ends: left behind, it would hold the program's
// output open and keep the test runner waiting until its time-out.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <memory>

#include "support/ChildProcess.h"

namespace {

// A program that makes a session process and ends at once, without the
// object's end (as a crash would); answers 0 once that process is gone too.
int SessionOutlivesNoProgram() {
    // The session process, orphaned, comes to this process to be waited for.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
    testsupport::Signal told;
    const pid_t program = testsupport::RunInChild([&] {
        told.KeepSendEnd();
        auto session = std::make_unique<testsupport::SessionProcess>();
        const pid_t pid = session->pid();
        // The session's pid, a byte at a time.
        for (int shift = 0; shift < 32; shift += 8) told.Send(static_cast<char>((pid >> shift) & 0xff));
        ::_exit(0);
        return 0;
    });
    told.KeepReceiveEnd();
    if (program <= 0) return 3;
    pid_t session = 0;
    for (int shift = 0; shift < 32; shift += 8)
        session |= static_cast<pid_t>(static_cast<unsigned char>(told.Receive())) << shift;
    if (testsupport::WaitForChild(program) != 0 || session <= 0) return 4;
    return testsupport::WaitForChildOrKill(session, 30) == 0 ? 0 : 5;
}

TEST(SessionProcess, EndsWhenTheProgramEndsWithoutIt) {
    const pid_t child = testsupport::RunInChild(SessionOutlivesNoProgram);
    ASSERT_GT(child, 0);
    EXPECT_EQ(testsupport::WaitForChildOrKill(child, 60), 0);
}

}  // namespace
