// The exported C functions of libBackup.so. Nothing is thrown across this
// boundary.
#include <cstdlib>

#include "Backup.h"
#include "library/BackupServer.h"

extern "C" {

BACKUP_API int Initialize(const char16_t* configuration, LogCallback logCallback,
                          BackupStatusCallback backupStatusCallback, RestoreStatusCallback restoreStatusCallback,
                          void* context) {
    try {
        return InitializeLibrary(configuration, logCallback, backupStatusCallback, restoreStatusCallback, context);
    } catch (...) {
        return eSdkOutOfMemory;
    }
}

BACKUP_API void Uninitialize(void) {
    try {
        UninitializeLibrary();
    } catch (...) {
    }
}

BACKUP_API void FreeResultString(char16_t* result) { std::free(result); }

}  // extern "C"
