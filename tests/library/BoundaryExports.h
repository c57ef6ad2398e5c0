// The loaded library and one table of its exports, for the tests that call
// them as a host does.
#pragma once

#include <string>

#include "platform/Text.h"
#include "support/LoadedLibrary.h"

namespace boundarytest {

inline testsupport::LoadedLibrary& Lib() {
    static testsupport::LoadedLibrary lib(BACKUP_LIBRARY_PATH);
    return lib;
}

struct Exports {
    explicit Exports(const testsupport::LoadedLibrary& lib)
        : List(lib.Get<decltype(::ListBackupProfiles)>("ListBackupProfiles")),
          Create(lib.Get<decltype(::CreateBackupProfile)>("CreateBackupProfile")),
          Change(lib.Get<decltype(::ChangeBackupProfile)>("ChangeBackupProfile")),
          Delete(lib.Get<decltype(::DeleteBackupProfile)>("DeleteBackupProfile")),
          Start(lib.Get<decltype(::StartBackupProfile)>("StartBackupProfile")),
          Information(lib.Get<decltype(::GetBackupProfileInformation)>("GetBackupProfileInformation")),
          Scheduled(lib.Get<decltype(::RetrieveScheduledBackups)>("RetrieveScheduledBackups")),
          SetModel(lib.Get<decltype(::SetPerformanceModel)>("SetPerformanceModel")),
          ListBackups(lib.Get<decltype(::ListAvailableBackups)>("ListAvailableBackups")),
          ListContent(lib.Get<decltype(::ListBackupContent)>("ListBackupContent")),
          CreateRestore(lib.Get<decltype(::CreateRestoreProfile)>("CreateRestoreProfile")),
          WrapPassphrase(lib.Get<decltype(::GenerateEncryptionPassPhrase)>("GenerateEncryptionPassPhrase")),
          Encrypt(lib.Get<decltype(::EncryptString)>("EncryptString")),
          GetUrl(lib.Get<decltype(::GetAuthorizationURL)>("GetAuthorizationURL")),
          GetResult(lib.Get<decltype(::GetAuthorizationResult)>("GetAuthorizationResult")) {}

    // Profiles.
    decltype(::ListBackupProfiles)* List;
    decltype(::CreateBackupProfile)* Create;
    decltype(::ChangeBackupProfile)* Change;
    decltype(::DeleteBackupProfile)* Delete;
    decltype(::StartBackupProfile)* Start;
    decltype(::GetBackupProfileInformation)* Information;
    decltype(::RetrieveScheduledBackups)* Scheduled;
    decltype(::SetPerformanceModel)* SetModel;
    // Destinations, restore jobs and keys.
    decltype(::ListAvailableBackups)* ListBackups;
    decltype(::ListBackupContent)* ListContent;
    decltype(::CreateRestoreProfile)* CreateRestore;
    decltype(::GenerateEncryptionPassPhrase)* WrapPassphrase;
    decltype(::EncryptString)* Encrypt;
    // Sign-in.
    decltype(::GetAuthorizationURL)* GetUrl;
    decltype(::GetAuthorizationResult)* GetResult;
};

inline Exports& Api() {
    static Exports api(Lib());
    return api;
}

inline std::u16string W(const std::string& s) { return platform::Utf8ToUtf16Lenient(s); }
inline std::string N(const char16_t* s) {
    std::string out;
    if (s) platform::Utf16ToUtf8(std::u16string_view(s), out);
    return out;
}

}  // namespace boundarytest
