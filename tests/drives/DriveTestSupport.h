// Helpers of the drive tests: test data and keys, file times, raw folder
// listings, a captured log and a scripted owner callback.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "core/Log.h"
#include "drives/DriveTypes.h"
#include "platform/Text.h"

namespace drivetest {

inline std::string TestData(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    // Half random, half repetitive, so compression has something to do.
    for (size_t i = 0; i < n; ++i) s[i] = (i / 512) % 2 ? static_cast<char>(gen()) : static_cast<char>('a' + i % 7);
    return s;
}

struct TestKey {
    uint8_t bytes[32];
    explicit TestKey(uint8_t first) {
        for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(first + 7 * i);
    }
};

inline void SetMtime(const std::string& path, int64_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline struct timespec GetMtime(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mtim;
}

// Every name in a folder, hidden ones too, sorted.
inline std::vector<std::string> RawNames(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (struct dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

using testsupport::LogCapture;

// The owner of a drive: records every callback and answers through a
// script (0 when none is set).
struct Owner {
    struct Call {
        int code;
        int64_t value;
        bool operator==(const Call& o) const { return code == o.code && value == o.value; }
    };
    std::vector<Call> calls;
    // For code 202: the record the drive pointed at, copied.
    std::vector<DRIVEFILEACCESSERROR> accessErrors;
    std::function<int(int code, int64_t value)> answer;

    static int Callback(int code, unsigned lo, int hi, void* context) {
        auto* self = static_cast<Owner*>(context);
        const int64_t value = JoinDriveValue(lo, hi);
        self->calls.push_back({code, value});
        if (code == eLocalDriveFileAccessError)
            self->accessErrors.push_back(*reinterpret_cast<const DRIVEFILEACCESSERROR*>(static_cast<intptr_t>(value)));
        return self->answer ? self->answer(code, value) : 0;
    }
    int CountOf(int code) const {
        return static_cast<int>(
            std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.code == code; }));
    }
};

}  // namespace drivetest
