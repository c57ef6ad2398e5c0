// The restore tool program: the dialog over libBackup.so.
#include <dlfcn.h>

#include <wx/app.h>
#include <wx/init.h>

#include "Backup.h"
#include "RestoreToolApp.h"

namespace {

class RestoreToolApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

restoretool::BackupExports LibraryExports() {
    restoretool::BackupExports exports;
    exports.Initialize = ::Initialize;
    exports.Uninitialize = ::Uninitialize;
    exports.FreeResultString = ::FreeResultString;
    exports.ListAvailableBackups = ::ListAvailableBackups;
    exports.GenerateEncryptionPassPhrase = ::GenerateEncryptionPassPhrase;
    exports.CreateRestoreProfile = ::CreateRestoreProfile;
    exports.SetPerformanceModel = ::SetPerformanceModel;
    // Looked up by name: a library without cloud sign-in does not export them.
    exports.GetAuthorizationURL =
        reinterpret_cast<restoretool::GetAuthorizationURLFn>(::dlsym(RTLD_DEFAULT, "GetAuthorizationURL"));
    exports.GetAuthorizationResult =
        reinterpret_cast<restoretool::GetAuthorizationResultFn>(::dlsym(RTLD_DEFAULT, "GetAuthorizationResult"));
    return exports;
}

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(RestoreToolApp);

int main(int argc, char** argv) {
    if (!wxEntryStart(argc, argv)) return 1;
    int code = 1;
    if (wxTheApp->CallOnInit()) {
        restoretool::WxDialogServices services;
        restoretool::DialogOptions options;
        options.userName = RESTORE_TOOL_USER_NAME;
        code = restoretool::RunRestoreTool(LibraryExports(), services, options);
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return code;
}
