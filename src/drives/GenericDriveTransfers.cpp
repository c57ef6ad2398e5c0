// The transfer loops the cloud drives share.
#include "core/FailureLine.h"
#include "drives/GenericDrive.h"

bool CGenericDrive::UploadFile(const std::string& path, const std::string& local, int64_t offset, bool raw,
                               int /*reserved*/, bool /*progress*/, int64_t /*reserved2*/) {
    return RunUpload(path, local, offset, raw, UploadSourceKind::LocalFile);
}

bool CGenericDrive::UploadVSSFile(const std::string& path, const std::string& local, int64_t offset, bool raw,
                                  int /*reserved*/, bool /*progress*/, int64_t /*reserved2*/) {
    return RunUpload(path, local, offset, raw, UploadSourceKind::Snapshot);
}

bool CGenericDrive::UploadFileSimple(const std::string& path, const std::string& local, int reserved,
                                     int64_t /*reserved2*/) {
    return UploadFile(path, local, 0, false, reserved, false, 0);
}

bool CGenericDrive::CopyRemoteFile(const std::string& target, const std::string& source, int64_t /*reserved*/,
                                   bool raw, int /*reserved2*/, bool /*progress*/) {
    return RunCopy(target, source, raw);
}

bool CGenericDrive::DownloadFile(const std::string& path, const std::string& local, bool raw, bool /*progress*/) {
    return RunDownload(path, local, raw);
}

bool CGenericDrive::RunUpload(const std::string&, const std::string&, int64_t, bool, UploadSourceKind) {
    LOG_FAILURE_LINE();
    return false;
}

bool CGenericDrive::RunDownload(const std::string&, const std::string&, bool) {
    LOG_FAILURE_LINE();
    return false;
}

bool CGenericDrive::RunCopy(const std::string&, const std::string&, bool) {
    LOG_FAILURE_LINE();
    return false;
}
