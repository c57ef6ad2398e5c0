#include "RestoreToolApp.h"

namespace restoretool {

int RunRestoreTool(const BackupExports& exports, IDialogServices& services, const DialogOptions& options) {
    auto* dialog = new CQuillmereBackupRestoreDlg(exports, services, options);  // owned by wx: Destroy()
    if (dialog->OnInitDialog()) {
        dialog->Centre();
        dialog->RunUntilClosed();
    }
    dialog->Shutdown();
    dialog->Destroy();
    return 0;
}

}  // namespace restoretool
