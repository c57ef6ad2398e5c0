#include "engines/core/EngineClass.h"

#include "engines/core/BackupEngine.h"
#include "engines/local/BackupLocal.h"
#include "engines/online/OnlineEngine.h"
#include "engines/restore/RestoreLocal.h"
#include "engines/restore/RestoreOnline.h"

std::unique_ptr<CBackupEngine> MakeEngineOfClass(EngineClass cls) {
    switch (cls) {
    case EngineClass::RestoreLocal:
        return std::make_unique<CRestoreLocal>();
    case EngineClass::RestoreOnline:
        return std::make_unique<CRestoreOnline>();
    case EngineClass::BackupLocal:
        return std::make_unique<CBackupLocal>();
    case EngineClass::BackupOnline:
        return std::make_unique<CBackupOnlineEngine>();
    }
    return nullptr;
}
