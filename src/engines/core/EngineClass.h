// The four engine classes and the one place that makes an engine of a class.
#pragma once

#include <memory>

class CBackupEngine;

// The engine class the flags choose.
enum class EngineClass { BackupLocal, BackupOnline, RestoreLocal, RestoreOnline };

// A new engine of the class; null for a class not built into the library.
std::unique_ptr<CBackupEngine> MakeEngineOfClass(EngineClass cls);
