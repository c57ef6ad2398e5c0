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

// One export of the loaded library, by its name in Backup.h.
#define BOUNDARY_EXPORT(member, name) decltype(::name)* member = Lib().Get<decltype(::name)>(#name)

struct Exports {
    // Profiles.
    BOUNDARY_EXPORT(List, ListBackupProfiles);
    BOUNDARY_EXPORT(Create, CreateBackupProfile);
    BOUNDARY_EXPORT(Change, ChangeBackupProfile);
    BOUNDARY_EXPORT(Delete, DeleteBackupProfile);
    BOUNDARY_EXPORT(Start, StartBackupProfile);
    BOUNDARY_EXPORT(Information, GetBackupProfileInformation);
    BOUNDARY_EXPORT(Scheduled, RetrieveScheduledBackups);
    BOUNDARY_EXPORT(SetModel, SetPerformanceModel);
    // Destinations, restore jobs and keys.
    BOUNDARY_EXPORT(ListBackups, ListAvailableBackups);
    BOUNDARY_EXPORT(ListContent, ListBackupContent);
    BOUNDARY_EXPORT(CreateRestore, CreateRestoreProfile);
    BOUNDARY_EXPORT(WrapPassphrase, GenerateEncryptionPassPhrase);
    BOUNDARY_EXPORT(Encrypt, EncryptString);
    // Sign-in.
    BOUNDARY_EXPORT(GetUrl, GetAuthorizationURL);
    BOUNDARY_EXPORT(GetResult, GetAuthorizationResult);
};

#undef BOUNDARY_EXPORT

inline Exports& Api() {
    static Exports api;
    return api;
}

inline std::u16string W(const std::string& s) { return platform::Utf8ToUtf16Lenient(s); }
inline std::string N(const char16_t* s) {
    std::string out;
    if (s) platform::Utf16ToUtf8(std::u16string_view(s), out);
    return out;
}

}  // namespace boundarytest
