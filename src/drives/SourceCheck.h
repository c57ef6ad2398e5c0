// The commit step's look at a copy's source, shared by every drive (the
// local folder and the three services): a copy is called stored only when
// the path still names the file that was opened, with the size and the
// modification and change times (to the nanosecond) it had when the read
// began. A copy whose source changed while it was read is read once more;
// a second change fails the file, and the copy stored before stays.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

class CSourceMark {
public:
    // The file as the descriptor opened for the read sees it.
    bool TakeOpened(int fd);
    // The file the path names now, links followed (a snapshot read opens
    // it through the snapshot functions).
    bool TakePath(const std::string& path);
    bool Taken() const { return m_taken; }
    const struct stat& Before() const { return m_before; }
    // Whether what was read is the file: true when nothing was taken.
    bool Unchanged(const std::string& path) const;

private:
    struct stat m_before {};
    bool m_taken = false;
};

// What one attempt of a copy came to.
enum class eCopyAttempt { Stored, Failed, SourceChanged };

// Runs attempt; where its source changed while it was read, once more
// (logged). Stored only when an attempt stored the file; a second change
// answers SourceChanged, having stored nothing.
eCopyAttempt StoreReadWhole(const std::string& local, const std::function<eCopyAttempt()>& attempt);
