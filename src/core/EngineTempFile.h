// A private temporary file of the engine's own: made and removed by the
// engine (never the user a thread stands for) in its data folder, never in
// the host's TMPDIR, which a user may not be able to write and others may
// read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class CEngineTempFile {
public:
    // "<data folder>/Temp/<folder>/<stem>.XXXXXX<suffix>", mode 0600; not
    // open when it cannot be made.
    CEngineTempFile(std::string_view folder, std::string_view stem, std::string_view suffix);
    ~CEngineTempFile();
    CEngineTempFile(const CEngineTempFile&) = delete;
    CEngineTempFile& operator=(const CEngineTempFile&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }
    // Writes all the bytes at the file's current end.
    bool Write(const void* bytes, size_t size);

private:
    int m_fd = -1;
    std::string m_path;
};
