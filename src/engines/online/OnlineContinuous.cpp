#include "engines/online/OnlineEngine.h"

// Continuous online runs are not built yet.
bool CBackupOnlineEngine::PerformBackup(nsRCDW::CFilesystemWatcher&) { return false; }
