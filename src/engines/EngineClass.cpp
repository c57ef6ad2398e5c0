#include "engines/EngineClass.h"

#include "engines/core/BackupEngine.h"

std::unique_ptr<CBackupEngine> MakeEngineOfClass(EngineClass cls) {
    switch (cls) {
    case EngineClass::BackupLocal:
    case EngineClass::BackupOnline:
    case EngineClass::RestoreLocal:
    case EngineClass::RestoreOnline:
        break;
    }
    return nullptr;
}
