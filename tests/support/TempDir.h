// A temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(std::string_view name) const { return m_path + "/" + std::string(name); }

private:
    std::string m_path;
};

// Whole-file helpers for tests.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view bytes);
// Whether anything (a link too, not followed) is at path.
bool Exists(const std::string& path);
// Removes name inside dirfd with all it holds, by descriptors: for trees
// deeper than any path the system takes.
void RemoveTreeAt(int dirfd, const std::string& name);

}  // namespace testsupport
