#include "engines/online/OnlineEngine.h"

// Foreign changes are not undone yet: the run goes on with the cache as it is.
bool CBackupOnlineEngine::ProcessOplog() { return true; }
