// The bodies of the sign-in exports over the process's authorization
// sessions. The session registry is made on first use and lives until the
// library is unloaded; its polling thread runs from the first result query
// until Uninitialize or the unload, and starts again with the next query.
#pragma once

#include "Backup.h"

int GetAuthorizationURLImpl(int media, char16_t** url);
int GetAuthorizationResultImpl(int session, char16_t** accountName, char16_t** authorizationResult);

// Ends the polling thread and waits for it; the sessions stay.
void StopAuthorizationPolling();
