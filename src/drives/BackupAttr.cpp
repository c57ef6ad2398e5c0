#include "drives/BackupAttr.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/Crypto.h"
#include "core/EngineTempFile.h"
#include "core/Utils.h"
#include "drives/GenericDrive.h"
#include "drives/LocalDrive.h"
#include "platform/Text.h"

namespace {

// A private temporary file that carries the word between the drive and
// memory; unique, so that readers of one set never share it, and removed
// when the object goes.
class CAttrTempFile {
public:
    explicit CAttrTempFile(std::string_view folderPath) : m_file("BackupAttr", NameStem(folderPath), ".attr") {}

    bool IsOpen() const { return m_file.IsOpen(); }
    const std::string& Path() const { return m_file.Path(); }
    bool Write(const unsigned char bytes[4]) { return m_file.Write(bytes, 4); }

private:
    static std::string NameStem(std::string_view folderPath) {
        const std::string wide = platform::Utf16ToLeBytes(ANSIToUnicode(folderPath));
        return ComputeMD5Hex(wide.data(), static_cast<int>(wide.size()));
    }

    CEngineTempFile m_file;
};

std::string CollapseDoubleSlashes(std::string path) {
    std::string::size_type at;
    while ((at = path.find("//")) != std::string::npos) path.erase(at, 1);
    return path;
}

}  // namespace

void EncodeBackupAttr(uint32_t word, unsigned char bytes[4]) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(word >> (8 * i));
}

uint32_t DecodeBackupAttr(const unsigned char bytes[4]) {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return word;
}

int ReadLocalBackupAttr(std::string_view folder, uint32_t& word, CLocalDrive& drive) {
    CAttrTempFile temp(folder);
    if (!temp.IsOpen()) return kBackupAttrUnreadable;
    const std::string remote = CollapseDoubleSlashes(std::string(folder) + "/" + kBackupAttrFileName);
    if (!drive.GetFile(remote, temp.Path(), true)) {
        if (drive.GetLastDriveError() == eLocalDriveNotFound) {
            word = eBackupAttrMissing;
            return kBackupAttrOk;
        }
        return kBackupAttrUnreadable;
    }
    std::vector<char> bytes;
    if (LoadFileIntoMemoryBuffer(temp.Path(), bytes, 4, false) != 4) return kBackupAttrBadSize;
    word = DecodeBackupAttr(reinterpret_cast<const unsigned char*>(bytes.data()));
    return kBackupAttrOk;
}

bool WriteLocalBackupAttr(uint32_t word, CLocalDrive& drive) {
    CAttrTempFile temp("/");
    if (!temp.IsOpen()) return false;
    unsigned char bytes[4];
    EncodeBackupAttr(word, bytes);
    if (!temp.Write(bytes)) return false;
    return drive.PutFile(std::string("/") + kBackupAttrFileName, temp.Path(), true, false);
}

int ReadBackupAttr(std::string_view folder, uint32_t& word, CGenericDrive& drive) {
    CAttrTempFile temp(folder);
    if (!temp.IsOpen()) return kBackupAttrUnreadable;
    const std::string remote = CollapseDoubleSlashes(std::string(folder) + "/" + kBackupAttrFileName);
    if (!drive.DownloadFile(remote, temp.Path(), true, false)) {
        if (drive.m_nLastError == eDriveNotFound) {
            word = eBackupAttrMissing;
            return kBackupAttrOk;
        }
        return kBackupAttrUnreadable;
    }
    std::vector<char> bytes;
    if (LoadFileIntoMemoryBuffer(temp.Path(), bytes, 4, false) != 4) return kBackupAttrBadSize;
    word = DecodeBackupAttr(reinterpret_cast<const unsigned char*>(bytes.data()));
    return kBackupAttrOk;
}

bool WriteBackupAttr(std::string_view folder, uint32_t word, CGenericDrive& drive) {
    CAttrTempFile temp(folder);
    if (!temp.IsOpen()) return false;
    unsigned char bytes[4];
    EncodeBackupAttr(word, bytes);
    if (!temp.Write(bytes)) return false;
    const std::string remote = CollapseDoubleSlashes(std::string(folder) + "/" + kBackupAttrFileName);
    return drive.UploadFile(remote, temp.Path(), 0, true, 0, true, 0);
}
