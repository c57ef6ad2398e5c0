// What the local-folder drive's tests share: a drive over a fresh backup
// folder with a work folder beside it, and ways to look at what is stored.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <random>

#include "DriveTestSupport.h"
#include "core/CompressionPool.h"
#include "core/EncryptedStream.h"
#include "core/StreamTestSupport.h"
#include "drives/BackupLayout.h"
#include "drives/LocalDrive.h"
#include "drives/LocalFs.h"
#include "platform/Text.h"
#include "support/FakeSnapshot.h"
#include "support/Gunzip.h"
#include "support/TempDir.h"

namespace localdrivetest {

using namespace drivetest;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// While set, renaming a temporary file onto this name fails with EIO: the
// last step of a copy failing. Each test runs in a process of its own.
inline std::string& FailingRenameTarget() {
    static std::string name;
    return name;
}


// The write calls into copies being made (a temporary file, or one without
// a name yet) that the test program's write hook saw while counting.
struct CopyWriteCount {
    std::atomic<bool> counting{false};
    std::atomic<int> calls{0};
};
inline CopyWriteCount& CopyWrites() {
    static CopyWriteCount count;
    return count;
}

inline constexpr int kBlock = 65536;

inline mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline std::string RandomData(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// Everything below a folder as path -> content ("<dir>" for folders,
// "-> target" for links), to show that nothing changed.
inline void Snapshot(const std::string& folder, const std::string& prefix, std::map<std::string, std::string>& out) {
    for (const std::string& name : RawNames(folder)) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        ::lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            out[prefix + name] = "<dir>";
            Snapshot(path, prefix + name + "/", out);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096] = {};
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            out[prefix + name] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else {
            out[prefix + name] = ReadFile(path);
        }
    }
}
inline std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> out;
    Snapshot(folder, "", out);
    return out;
}

class LocalDriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(m_root.c_str(), 0755);
        ::mkdir(m_work.c_str(), 0755);
        m_drive.SetRoot(m_root);
        m_drive.SetCallback(&Owner::Callback, &m_owner);
    }
    // A source file in the work folder.
    std::string Source(const std::string& name, const std::string& content) {
        const std::string path = m_work + "/" + name;
        WriteFile(path, content);
        return path;
    }
    std::string Work(const std::string& name) const { return m_work + "/" + name; }
    std::string Stored(const std::string& rel) const { return m_root + rel; }

    TempDir m_dir;
    const std::string m_root = m_dir / "backup";
    const std::string m_work = m_dir / "work";
    Owner m_owner;
    CLocalDrive m_drive;
};

}  // namespace localdrivetest
