// The fixture of the online end-to-end runs: the library over the loopback
// HTTPS fakes of the three services, a sync-mode profile of a small source
// folder, runs to their Ended notice and restores read back.
#pragma once

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Backup.h"
#include "core/Configuration.h"
#include "cloud/RestClient.h"
#include "drives/CloudDriveMaker.h"
#include "drives/GoogleDrive.h"
#include "engines/core/EngineClass.h"
#include "engines/online/OnlineEngine.h"
#include "fakecloud/FakeDropbox.h"
#include "fakecloud/FakeGoogle.h"
#include "fakecloud/FakeOneDrive.h"
#include "fakecloud/FakeRelay.h"
#include "fakecloud/FakeServer.h"
#include "library/BackupServer.h"
#include "library/DestinationExports.h"
#include "library/EngineFactory.h"
#include "library/KeyExports.h"
#include "library/ProfileExports.h"
#include "platform/NamedMutex.h"
#include "platform/Text.h"
#include "support/CapturedCallbacks.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using fakecloud::Fault;
using fakecloud::LoggedRequest;
using testsupport::CapturedCallbacks;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

struct Service {
    const char* name;
    int media;
    const char* tokenType;  // the relay's name for the service's tokens
    const char* refresh;
};

const Service kDropbox{"Dropbox", 5, "Dropbox", "refresh-dropbox"};
const Service kGoogle{"GoogleDrive", 6, "GDrive", "refresh-google"};
const Service kOneDrive{"OneDrive", 7, "OneDrive", "refresh-onedrive"};

// How a profile stores its files.
enum class Storage { kPlain, kCompressed, kEncryptedNames, kVersioned };

std::u16string W(const std::string& s) { return platform::Utf8ToUtf16Lenient(s); }
std::string N(const std::u16string& s) {
    std::string out;
    platform::Utf16ToUtf8(s, out);
    return out;
}

// The names of a path's components ("/a/b" gives a and b).
inline std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > at) out.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string TakeText(char16_t* text) {
    std::string out;
    if (text) platform::Utf16ToUtf8(std::u16string_view(text), out);
    std::free(text);
    return out;
}

// Every file below a folder by its relative path, with its bytes.
std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(e.path(), folder).string();
        out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : ReadFile(e.path().string());
    }
    return out;
}

// The requests that carry a file's bytes to the service, and their bytes.
bool CarriesFileBytes(int media, const LoggedRequest& r) {
    auto endsWith = [&](const char* tail) {
        const std::string t = tail;
        return r.path.size() >= t.size() && r.path.compare(r.path.size() - t.size(), t.size(), t) == 0;
    };
    switch (media) {
    case 5:
        return r.host == EndpointHost::DropboxContent && r.path.rfind("/2/files/upload", 0) == 0;
    case 6:
        return r.host == EndpointHost::GoogleApi && r.method == "PUT" && r.path.rfind("/upload/", 0) == 0;
    default:
        return r.host == EndpointHost::OneDriveApi && r.method == "PUT" &&
               (r.path.rfind("/upload/sessions/", 0) == 0 || endsWith(":/content"));
    }
}

// An upload is begun: the requests above and the ones that open a session.
bool BeginsOrSendsUpload(int media, const LoggedRequest& r) {
    if (CarriesFileBytes(media, r)) return true;
    if (media == 6) return r.host == EndpointHost::GoogleApi && r.path.rfind("/upload/", 0) == 0;
    if (media == 7) return r.host == EndpointHost::OneDriveApi && r.path.find(":/upload.createSession") != std::string::npos;
    return false;
}

struct Setup {
    Service service;
    Storage storage;
};

void PrintTo(const Setup& s, std::ostream* out) { *out << s.service.name << "/" << static_cast<int>(s.storage); }

std::string SetupName(const ::testing::TestParamInfo<Setup>& info) {
    static const char* names[] = {"Plain", "Compressed", "EncryptedNames", "Versioned"};
    return std::string(info.param.service.name) + names[static_cast<int>(info.param.storage)];
}

class OnlineBackupEndToEnd : public ::testing::TestWithParam<Setup> {
protected:
    void SetUp() override {
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        fs::create_directories(root / "locks-global");
        fs::create_directories(root / "locks-local");
        platform::SetNamedMutexFoldersForTesting(root / "locks-global", root / "locks-local");
        const passwd* me = ::getpwuid(::geteuid());
        ASSERT_NE(me, nullptr);
        ASSERT_GT(desktop.pid(), 0);
        WriteFile(root / "utmp", desktop.LoginRecord(me->pw_name));
        setenv("QUILLMERE_UTMP", (root / "utmp").c_str(), 1);

        fake = std::make_unique<fakecloud::FakeServer>();
        fake->Start();
        dropbox = std::make_unique<fakecloud::FakeDropbox>(*fake);
        google = std::make_unique<fakecloud::FakeGoogle>(*fake);
        onedrive = std::make_unique<fakecloud::FakeOneDrive>(*fake);
        relay = std::make_unique<fakecloud::FakeRelay>(*fake);
        for (const Service& s : {kDropbox, kGoogle, kOneDrive}) relay->AddRefreshToken(s.tokenType, s.refresh, "alice");
        config = fake->ConfigurationJson();
        // The engines the library makes, with the services' back-off waits
        // taken out of their drives.
        SetEngineMakerForTesting([](EngineClass cls) -> std::unique_ptr<CBackupEngine> {
            if (cls != EngineClass::BackupOnline) return MakeEngineOfClass(cls);
            auto engine = std::make_unique<CBackupOnlineEngine>();
            engine->m_makeDrive = [](int32_t media) {
                std::unique_ptr<CGenericDrive> drive = MakeCloudDrive(media);
                if (drive && drive->RestClient()) drive->RestClient()->SetSleeper([](int64_t) {});
                return drive;
            };
            return engine;
        });

        fs::create_directories(root / "src/sub/deep");
        WriteFile(root / "src/a.txt", "alpha\n");
        WriteFile(root / "src/empty", "");
        WriteFile(root / "src/sub/b.bin", std::string("\x00\x01\xff\x7f binary", 12) + std::string(300, 'b'));
        WriteFile(root / "src/sub/deep/c.txt", "deep down\n");
    }
    void TearDown() override {
        UninitializeLibrary();
        SetEngineMakerForTesting({});
        // The listeners go before the route owners.
        if (fake) fake->Stop();
        relay.reset();
        onedrive.reset();
        google.reset();
        dropbox.reset();
        fake.reset();
        ResetConfigurationForTesting();
        platform::SetNamedMutexFoldersForTesting("", "");
        unsetenv("QUILLMERE_UTMP");
        unsetenv("QUILLMERE_FOLDER_ROOT");
    }

    const Service& Svc() const { return GetParam().service; }

    std::string Encrypt(const std::string& text) {
        char16_t* out = nullptr;
        EXPECT_EQ(EncryptStringImpl(W(text).c_str(), &out), 0);
        return TakeText(out);
    }
    std::string Wrap(const std::string& phrase) {
        char16_t* out = nullptr;
        EXPECT_EQ(GenerateEncryptionPassPhraseImpl(W(phrase).c_str(), &out), 0);
        return TakeText(out);
    }

    // Starts the library for one run or restore.
    void Open() {
        cap = std::make_unique<CapturedCallbacks>();
        ASSERT_EQ(InitializeLibrary(W(config).c_str(), &CapturedCallbacks::OnLog, &CapturedCallbacks::OnBackup,
                                    &CapturedCallbacks::OnRestore, cap.get()),
                  0);
    }

    // A sync-mode profile of the source folder, stored as the test's
    // parameter says, with its account in the library's stored form.
    void CreateProfile() {
        const Storage storage = GetParam().storage;
        Open();
        std::string settings = "\"syncmode\":true";
        if (storage == Storage::kCompressed) settings += ",\"compressed\":true";
        if (storage == Storage::kVersioned) settings += ",\"versioned\":true";
        if (storage == Storage::kEncryptedNames) {
            settings += ",\"compressed\":true,\"encrypted\":true,\"encryption\":{\"passphrase\":\"" +
                        Wrap(kPhrase) + "\"}";
            encrypted = true;
        }
        const std::string json = "{\"id\":\"e2e\",\"name\":\"Docs\",\"usersid\":\"S-1-22-1-" +
                                 std::to_string(::getuid()) + "\",\"source\":{\"item\":[{\"path\":\"" + root / "src" +
                                 "\"}]" + sourceMembers + "},\"destination\":{\"media\":" + std::to_string(Svc().media) +
                                 ",\"online\":\"/$DeviceName/$UserName/$ProfileName\",\"accountname\":\"" +
                                 Encrypt("alice") + "\",\"authorizationresult\":\"" + Encrypt(Svc().refresh) +
                                 "\"},\"settings\":{" + settings + "}" + profileMembers + "}";
        ASSERT_EQ(CreateBackupProfileImpl(u"e2e", W(json).c_str()), 0);
        UninitializeLibrary();
    }

    // One run of the profile to its Ended notification; the last status JSON.
    std::string Run() {
        Open();
        const int rc = StartBackupProfileImpl(u"e2e");
        EXPECT_EQ(rc, 0);
        std::string last;
        if (rc == 0 && !WaitForStatus(true, last)) ADD_FAILURE() << "the run did not end\n" << Logs();
        UninitializeLibrary();
        return last;
    }

    // The remote root the last run wrote to.
    std::string RemoteRoot() {
        Open();
        char16_t* out = nullptr;
        EXPECT_EQ(GetBackupProfileInformationImpl(u"e2e", &out), 0);
        UninitializeLibrary();
        const std::string info = TakeText(out);
        std::smatch m;
        if (!std::regex_search(info, m, std::regex("\"lastonline\":\"([^\"]*)\""))) return {};
        return m[1];
    }

    // The set restored into a fresh folder through the restore export; the
    // tree below the source's name.
    std::map<std::string, std::string> Restore() {
        const std::string set = RemoteRoot();
        EXPECT_FALSE(set.empty());
        const std::string out = root / ("restored" + std::to_string(++restores));
        // The set's attribute word as a host learns it.
        Open();
        char16_t* listed = nullptr;
        EXPECT_EQ(ListAvailableBackupsImpl(Svc().media, u"", u"alice", W(Svc().refresh).c_str(), &listed), 0);
        UninitializeLibrary();
        const std::string sets = TakeText(listed);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(sets, m, std::regex("\\{\"" + set + "\":([0-9]+)\\}"))) << sets;
        const std::string word = m.empty() ? "0" : m[1].str();
        static const char* words[] = {"0", "1", "3", "4"};
        EXPECT_EQ(word, words[static_cast<int>(GetParam().storage)]);
        const std::string last = RestoreSet(set, word, out);
        EXPECT_NE(last.find("\"iFilesErrors\":0"), std::string::npos) << last << Logs();
        if (!fs::exists(out)) return {};
        // The set's name, the versioned tree's, then the source's.
        const std::string tree = GetParam().storage == Storage::kVersioned ? "/current/src" : "/src";
        for (const auto& e : fs::directory_iterator(out))
            if (e.is_directory()) return Tree(e.path().string() + tree);
        return {};
    }

    // A restore of the set with the attribute word into the folder; its
    // Ended notice.
    std::string RestoreSet(const std::string& set, const std::string& word, const std::string& out) {
        std::string json = "{\"source\":{\"media\":" + std::to_string(Svc().media) + ",\"item\":[\"" + set +
                           "\"],\"attr\":[{\"key\":\"" + set + "\",\"value\":" + word + "}]";
        if (encrypted) json += ",\"passphrase\":[{\"key\":\"" + set + "\",\"value\":\"" + Wrap(kPhrase) + "\"}]";
        json += "},\"destination\":{\"location\":\"" + out + "\",\"accountname\":\"alice\",\"authorizationresult\":\"" +
                Svc().refresh + "\"}}";
        Open();
        EXPECT_EQ(CreateRestoreProfileImpl(u"job", W(json).c_str()), 0);
        std::string last;
        if (!WaitForStatus(false, last)) ADD_FAILURE() << "the restore did not end\n" << Logs();
        UninitializeLibrary();
        return last;
    }

    bool WaitForStatus(bool backup, std::string& last) {
        for (int i = 0; i < 6000; ++i) {
            {
                std::lock_guard<std::mutex> g(cap->lock);
                auto& list = backup ? cap->backups : cap->restores;
                for (const auto& status : list) {
                    if (status.type != 4) continue;
                    // The end carries the run's totals.
                    last = N(status.json);
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::string Logs() {
        std::string text;
        std::lock_guard<std::mutex> g(cap->lock);
        for (const auto& l : cap->logs) text += std::to_string(l.level) + ": " + N(l.text) + "\n";
        return text;
    }

    int Uploads() {
        int n = 0;
        for (const auto& r : fake->Requests())
            if (BeginsOrSendsUpload(Svc().media, r)) ++n;
        return n;
    }
    size_t UploadedBytes() {
        size_t n = 0;
        for (const auto& r : fake->Requests())
            if (CarriesFileBytes(Svc().media, r)) n += r.body.size();
        return n;
    }

    static constexpr const char* kPhrase = "correct horse";
    static constexpr size_t kBigSize = 1048576 + 1000;
    testsupport::TempDir root;
    testsupport::SessionProcess desktop;
    std::unique_ptr<fakecloud::FakeServer> fake;
    std::unique_ptr<fakecloud::FakeDropbox> dropbox;
    std::unique_ptr<fakecloud::FakeGoogle> google;
    std::unique_ptr<fakecloud::FakeOneDrive> onedrive;
    std::unique_ptr<fakecloud::FakeRelay> relay;
    std::unique_ptr<CapturedCallbacks> cap;
    std::string config;
    bool encrypted = false;
    int restores = 0;
    // More members of the profile's "source" (",\"filter\":[...]").
    std::string sourceMembers;
    // More members of the profile (",\"schedule\":{...}").
    std::string profileMembers;
};

bool Clean(const std::string& status) {
    return status.find("\"iLastError\":0,") != std::string::npos &&
           status.find("\"iFilesErrors\":0,") != std::string::npos &&
           status.find("\"iProgress\":100") != std::string::npos;
}

}  // namespace
