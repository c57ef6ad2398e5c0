#include "library/ProfileExports.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "core/Crypto.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/RegistryStore.h"
#include "core/Security.h"
#include "core/Utils.h"
#include "drives/LocalFolderTraits.h"
#include "engines/online/OnlineRules.h"
#include "library/BackupServer.h"
#include "library/EngineFactory.h"
#include "library/ExportSupport.h"
#include "platform/NamedMutex.h"
#include "platform/Text.h"
#include "platform/Token.h"
#include "records/BackupProfile.h"
#include "records/Identity.h"
#include "records/JsonFields.h"
#include "records/ProfileStore.h"

namespace {

struct ExportClock {
    std::mutex lock;
    std::function<double()> now;
};

ExportClock& Clock() {
    static ExportClock clock;
    return clock;
}

double Now() {
    ExportClock& c = Clock();
    std::lock_guard<std::mutex> guard(c.lock);
    return c.now ? c.now() : GetCurrentOleDate();
}

bool IsEmpty(const char16_t* text) { return IsEmptyArgument(text); }

// The id as the store takes it; text that is not valid UTF-16 gives an
// empty id, which the store refuses.
std::string Narrow(const char16_t* text) { return NarrowArgument(text); }

pid_t ProfileUserPid(const BACKUPPROFILE& profile) {
    return profile.userSid.empty() ? FindActiveSessionExplorerPid() : UserProcessForSid(profile.userSid);
}

// The desktop user of a profile: the session process of its user, else of
// the active session. The calling thread borrows that process's identity
// for the scope.
class CProfileUserIdentity : public CBorrowedIdentity {
public:
    explicit CProfileUserIdentity(const BACKUPPROFILE& profile) : CBorrowedIdentity(ProfileUserPid(profile)) {}
};

// The set a cloud profile's runs write into: its service, account and
// remote folder as a run of it names them (the same machine, so the device
// alike; the user by the profile's user). Empty for a local profile and
// for one without an account.
std::string RemoteSetOf(const BACKUPPROFILE& p) {
    if (p.media != eMediaDropbox && p.media != eMediaGoogleDrive && p.media != eMediaOneDrive) return {};
    const char* blanks = " \t\r\n";
    const size_t first = p.onlinePath.find_first_not_of(blanks);
    std::string root =
        first == std::string::npos ? std::string()
                                   : p.onlinePath.substr(first, p.onlinePath.find_last_not_of(blanks) - first + 1);
    ReplacePlaceholder(root, "$UserName", "\n" + p.userSid + "\n");
    ReplacePlaceholder(root, "$ProfileName", MakeSafeFolderName(p));
    // Without an account yet it writes nowhere: it is looked at again once
    // a change gives it one.
    const std::string account = p.DecryptAccountName();
    if (account.empty()) return {};
    // The services compare names without regard to case.
    return std::to_string(p.media) + "\n" + account + "\n" + localfs::FoldedName(root);
}

// Another stored profile whose runs would write into the set of this one;
// empty when none.
std::string ProfileOwningSet(const std::string& id, const BACKUPPROFILE& profile) {
    const std::string set = RemoteSetOf(profile);
    if (set.empty()) return {};
    std::u16string list;
    if (BACKUPPROFILE::ListBackupProfiles(list) != eSdkOk) return {};
    std::string text;
    if (!platform::Utf16ToUtf8(list, text)) return {};
    rapidjson::Document listed;
    listed.Parse(text.c_str(), text.size());
    if (listed.HasParseError() || !listed.IsArray()) return {};
    for (const auto& entry : listed.GetArray()) {
        if (!entry.IsObject()) continue;
        for (const auto& member : entry.GetObject()) {
            const std::string other(member.name.GetString(), member.name.GetStringLength());
            if (other == id) continue;
            BACKUPPROFILE stored;
            if (BACKUPPROFILE::Load(other, &stored, false) != eSdkOk) continue;
            if (RemoteSetOf(stored) == set) return other;
        }
    }
    return {};
}

}  // namespace

void SetExportClockForTesting(std::function<double()> clock) {
    ExportClock& c = Clock();
    std::lock_guard<std::mutex> guard(c.lock);
    c.now = std::move(clock);
}

int ListBackupProfilesImpl(char16_t** profiles) {
    if (!profiles) return eSdkInvalidParameter;
    *profiles = nullptr;
    std::u16string list;
    const int32_t result = BACKUPPROFILE::ListBackupProfiles(list);
    if (result != eSdkOk) {
        LOG_FAILURE_LINE();
        return result;
    }
    return GiveResultString(list, profiles);
}

int CreateBackupProfileImpl(const char16_t* profileId, const char16_t* profileJson) {
    const std::string id = Narrow(profileId);
    if (IsEmpty(profileJson) || IsEmpty(profileId)) {
        LogMessage(eLogError, "Error: One or more parameters are invalid  for profile %s error [%d].", id.c_str(),
                   eSdkInvalidParameter);
        return eSdkInvalidParameter;
    }
    // Blanks alone would name the files " .json" and " _status.json".
    if (id.find_first_not_of(' ') == std::string::npos) {
        LogMessage(eLogError, "Error: The profile id '%s' is only blanks, error [%d].", id.c_str(),
                   eSdkInvalidParameter);
        return eSdkInvalidParameter;
    }
    BACKUPPROFILE profile;
    int32_t result = DeserializeConfiguration(std::u16string_view(profileJson), profile);
    if (result != eSdkOk) {
        LogMessage(eLogError, "Error: Could not DeserializeConfiguration profile %s error[%d].", id.c_str(), result);
        return result;
    }
    // Every run unwraps the phrase; one that does not unwrap (a phrase in
    // clear, a cut or altered form) would fail them all.
    if (profile.encrypted && !profile.passphrase.empty() &&
        !UnwrapPassphraseKey(platform::Utf8ToUtf16Lenient(profile.passphrase))) {
        LogMessage(eLogError, "Error: The encryption phrase of profile %s is not a wrapped pass phrase, error [%d].",
                   id.c_str(), eSdkInvalidParameter);
        return eSdkInvalidParameter;
    }
    CProfileUserIdentity user(profile);
    result = BACKUPPROFILE::Validate(&profile);
    if (result != eSdkOk) {
        LogMessage(eLogError, "Error: Could not validate profile %s error[%d].", id.c_str(), result);
        return result;
    }
    // A destination that is a source, or holds one, would take the backup
    // into what it backs up (or hold the source inside the backup).
    std::string heldSource;
    if (BACKUPPROFILE::DestinationHoldsSource(profile, &heldSource)) {
        LogMessage(eLogError, "Error: The destination of profile %s holds its source %s error[%d].", id.c_str(),
                   heldSource.c_str(), eSdkInvalidParameter);
        return eSdkInvalidParameter;
    }
    // Two profiles on one account whose remote folders meet would each
    // take the other's files for its own: a sync run deletes them.
    const std::string owner = ProfileOwningSet(id, profile);
    if (!owner.empty()) {
        LogMessage(eLogError,
                   "Error: Profile %s would back up into the remote folder of profile %s on the same account; give it "
                   "another name or folder, error [%d].",
                   id.c_str(), owner.c_str(), eSdkInvalidParameter);
        return eSdkInvalidParameter;
    }
    // A change keeps the profile's run history (last media, completed marks,
    // ids, cursors, times): the store writes only the configuration file, so
    // no run's status save is ever replaced. A stored profile that does not
    // load is replaced as it is.
    result = BACKUPPROFILE::SaveConfiguration(id, &profile);
    if (result != eSdkOk) {
        LogMessage(eLogError, "Error: Could not save profile %s error[%d].", id.c_str(), result);
        return result;
    }
    return eSdkOk;
}

int DeleteBackupProfileImpl(const char16_t* profileId) { return BACKUPPROFILE::Delete(Narrow(profileId)); }

int GetBackupProfileInformationImpl(const char16_t* profileId, char16_t** information) {
    static constexpr char kFunction[] = "GetBackupProfileInformation";
    if (IsEmpty(profileId)) {
        LogMessage(eLogError, "Error [%s]: Empty backup profile guid.", kFunction);
        return eSdkInvalidParameter;
    }
    if (!information) return eSdkInvalidParameter;
    BACKUPPROFILE profile;
    int32_t result = BACKUPPROFILE::Load(Narrow(profileId), &profile, false);
    if (result != eSdkOk) {
        LogMessage(eLogError, "Error [%s]: Error loading profile[%d]", kFunction, result);
        return result;
    }
    std::u16string status;
    result = SerializeStatus(profile, status);
    if (result != eSdkOk) {
        LogMessage(eLogError, "Error [%s]: Error SerializeStatus profile[%d]", kFunction, result);
        return result;
    }
    return GiveResultString(status, information);
}

int RetrieveScheduledBackupsImpl(char16_t** scheduled) {
    if (!GetBackupServer()) return eSdkNotInitialized;
    if (!scheduled) return eSdkInvalidParameter;
    std::vector<std::string> ids;
    const int32_t result = BACKUPPROFILE::ListAllScheduledProfiles(ids, Now());
    if (result != eSdkOk) {
        LogMessage(eLogError, "Error: Failed to ListAllScheduledProfiles");
        return result;
    }
    rapidjson::StringBuffer buffer;
    jsonfields::Writer writer(buffer);
    writer.StartObject();
    jsonfields::WriteKey(writer, "ScheduledBackups");
    writer.StartArray();
    for (const std::string& id : ids) jsonfields::WriteString(writer, id);
    writer.EndArray();
    writer.EndObject();
    return GiveResultString(jsonfields::Finish(buffer), scheduled);
}

namespace {

// A registered backup service starts automatically from now on. Nothing is
// written when the key or the value is missing; failures are silent.
void SetServiceStartAutomatic() {
    CRegistryStore machine = OpenRegistryHive(eRegistryHive::LocalMachine);
    RegValue start;
    if (machine.ReadValue(kServiceKey, "Start", start) != RegResult::kOk) return;
    machine.WriteValue(kServiceKey, "Start", RegValue::Dword(2));
}

// The engine flags of a profile's run. Schedule type 1 is a continuous
// run, fed by the file-system watcher until it is stopped.
uint32_t EngineFlagsOf(const BACKUPPROFILE& profile) {
    const bool local =
        profile.media == eMediaLocal || (profile.media == eMediaAskEveryTime && profile.lastMedia == eMediaLocal);
    uint32_t flags = local ? eEngineFlagLocal : eEngineFlagOnline;
    if (profile.scheduleType == 0) flags |= eEngineFlagManual;
    if (profile.scheduleType == 1) flags |= eEngineFlagContinuous;
    if (profile.scheduleType == 2) flags |= eEngineFlagScheduled;
    return flags;
}

}  // namespace

int StartBackupProfileImpl(const char16_t* profileId) {
    static constexpr char kFunction[] = "StartBackupProfile";
    if (IsEmpty(profileId)) {
        LogMessage(eLogError, "Error [%s]: Empty backup profile guid.", kFunction);
        return eSdkInvalidParameter;
    }
    CBackupServer* server = GetBackupServer();
    if (!server) {
        LOG_FAILURE_LINE();
        return eSdkNotInitialized;
    }
    if (server->m_nPerformanceModel == ePerformanceModelDisabled) {
        LogMessage(eLogWarning, "Warning [%s]: Performance Model is set to disabled, StartBackupProfile not run",
                   kFunction);
        return eSdkPerformanceModelDisabled;
    }
    SetServiceStartAutomatic();

    const std::string id = Narrow(profileId);
    BACKUPPROFILE profile;
    int32_t result = BACKUPPROFILE::Load(id, &profile, false);
    if (result != eSdkOk) {
        LogMessage(eLogWarning, "Error [%s]: Cannot load profile %s, error=%d", kFunction, id.c_str(), result);
        return result;
    }
    result = BACKUPPROFILE::Validate(&profile);
    if (result != eSdkOk) {
        LogMessage(eLogError, "Error [%s]: Could not validate profile %s error[%d].", kFunction, id.c_str(), result);
        return result;
    }

    pid_t userPid = 0;
    std::string userId, userName;
    std::vector<std::string> exclusions;
    {
        CProfileUserIdentity user(profile);
        userPid = user.Pid();
        userId = GetProcessUserId(userPid);
        userName = GetCurrentUserName();
        // The folders a backup never takes are the user's own.
        exclusions = BuildExclusionList();
    }

    if (profile.scheduleType == 2 && profile.nextBackup > Now()) {
        LogMessage(eLogInfo, "Info [%s]: The scheduled backup %s not needed to run", kFunction, id.c_str());
        return eSdkScheduledBackupNotDue;
    }

    // A run of the profile holds its running-backup mutex: a second start
    // is told so instead of a runner that would end without a word. A
    // continuous run of this process is told to start over, as the factory
    // does, and the start answers 25 as before.
    std::unique_ptr<CBackupEngine> engine;
    if (platform::CNamedMutex::Open(RunningBackupMutexName(id)) && !RequestContinuousRestart(id)) {
        LogMessage(eLogWarning, "Warning [%s]: The backup %s is running, StartBackupProfile not run", kFunction,
                   id.c_str());
        return eSdkBackupRunning;
    }
    if (!CreateBackupEngine(engine, ProfileConfigurationPath(id), EngineFlagsOf(profile), userPid, userId, userName,
                            exclusions)) {
        LogMessage(eLogError, "Error [%s]: Failed to init engine", kFunction);
        return eSdkEngineInitFailed;
    }
    // The server keeps every runner thread under its own lock and joins them
    // all before it is freed.
    if (!server->StartRunningBackupThread(std::move(engine))) {
        LogMessage(eLogError, "Error [%s]: Failed to run engine", kFunction);
        return eSdkEngineRunFailed;
    }
    return eSdkOk;
}

int SetPerformanceModelImpl(int model) {
    CBackupServer* server = GetBackupServer();
    if (!server) {
        LOG_FAILURE_LINE();
        return eSdkNotInitialized;
    }
    server->m_nPerformanceModel = model;
    if (model == ePerformanceModelNormal || model == ePerformanceModelLow) {
        CCritSecLock lock(server->m_csEngines);
        for (CBackupEngine* engine : server->m_vecRunningEngines) {
            engine->m_perfModel.SetLowPerformance(model == ePerformanceModelLow);
            engine->m_perfModel.Wake();
        }
        return eSdkOk;
    }
    if (model == ePerformanceModelDisabled) {
        // Stopping reaches the host, so it runs without the lock; the
        // reference keeps each engine alive until its stop has returned (its
        // runner hands an engine still referenced to the server, and the
        // last reference dropped here frees it).
        std::vector<CBackupEngine*> engines;
        {
            CCritSecLock lock(server->m_csEngines);
            for (CBackupEngine* engine : server->m_vecRunningEngines) {
                engine->AddRef();
                engines.push_back(engine);
            }
        }
        for (CBackupEngine* engine : engines) engine->Stop();
        for (CBackupEngine* engine : engines) server->ReleaseReference(engine);
        return eSdkOk;
    }
    LogMessage(eLogInfo, "Invalid performance model!");
    return eSdkValueOutOfRange;
}
