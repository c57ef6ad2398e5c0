// A copy of the local-folder drive cut off as a crash cuts it: the copy runs
// in a child process that ends, without any clean-up, once its first block
// is written. What it leaves (a partial temporary file, the record's note of
// it) is what a killed run leaves.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "drives/DriveTypes.h"
#include "drives/LocalDrive.h"

namespace testsupport {

inline int EndAtSecondBlock(int code, unsigned, int, void*) {
    static int positions = 0;  // the child's own
    if (code == eLocalDrivePosition && ++positions == 2) ::_exit(0);
    return 0;
}

// copy runs in the child with the drive's callback replaced; it must make a
// copy of more than one block. The child's exit code 0 says it was cut off.
inline void CutOffCopy(CLocalDrive& drive, const std::function<void(CLocalDrive&)>& copy) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        drive.SetCallback(&EndAtSecondBlock, nullptr);
        copy(drive);
        ::_exit(7);  // the copy ended on its own
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the copy was not cut off";
}

}  // namespace testsupport
