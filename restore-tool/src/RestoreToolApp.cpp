#include "RestoreToolApp.h"

#include <wx/uilocale.h>

namespace restoretool {

int RunRestoreTool(const BackupExports& exports, IDialogServices& services, const DialogOptions& options) {
    // The toolkit's own texts (the folder picker's buttons and places) and
    // formats in the user's language: wx leaves the C locale in place.
    wxUILocale::UseDefault();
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
