#include "engines/EngineClass.h"

#include "engines/core/BackupEngine.h"
#include "engines/local/BackupLocal.h"
#include "engines/restore/RestoreLocal.h"

std::unique_ptr<CBackupEngine> MakeEngineOfClass(EngineClass cls) {
    switch (cls) {
    case EngineClass::RestoreLocal:
        return std::make_unique<CRestoreLocal>();
    case EngineClass::BackupLocal:
        return std::make_unique<CBackupLocal>();
    case EngineClass::BackupOnline:
    case EngineClass::RestoreOnline:
        break;
    }
    return nullptr;
}
