// The program's body: the dialog run modally; the program ends when it closes.
#pragma once

#include "BackupExports.h"
#include "DialogServices.h"
#include "QuillmereBackupRestoreDlg.h"

namespace restoretool {

// The program's exit code: 0 also when the library cannot be initialised
// (box 209 has told the user).
int RunRestoreTool(const BackupExports& exports, IDialogServices& services, const DialogOptions& options);

}  // namespace restoretool
