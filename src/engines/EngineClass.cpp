#include "engines/EngineClass.h"

#include "engines/core/BackupEngine.h"
#include "engines/local/BackupLocal.h"

std::unique_ptr<CBackupEngine> MakeEngineOfClass(EngineClass cls) {
    switch (cls) {
    case EngineClass::BackupLocal:
        return std::make_unique<CBackupLocal>();
    case EngineClass::BackupOnline:
    case EngineClass::RestoreLocal:
    case EngineClass::RestoreOnline:
        break;
    }
    return nullptr;
}
