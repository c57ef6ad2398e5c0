// The OneDrive drive's test bed: the loopback fake service with its token
// relay and a private data folder, drives made over it the way the engines
// and exports make them, and an owner that records the host notifications.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/Utils.h"
#include "drives/OneDrive.h"
#include "fakecloud/FakeOneDrive.h"
#include "fakecloud/FakeRelay.h"
#include "fakecloud/FakeServer.h"
#include "support/TempDir.h"

namespace onedrivetest {

inline constexpr const char* kAccount = "carol@example.test";
inline constexpr const char* kRefreshToken = "onedrive-refresh-4Tz";

// One running fake; the endpoint settings and the data folder point at it
// while it lives.
class OneDriveService {
public:
    OneDriveService() {
        fake = std::make_unique<fakecloud::FakeServer>();
        fake->Start();
        EXPECT_TRUE(LoadConfiguration(
            fake->ConfigurationJson(",\"InternalStorageLocation\":\"" + data.path() + "\"")));
        onedrive = std::make_unique<fakecloud::FakeOneDrive>(*fake);
        relay = std::make_unique<fakecloud::FakeRelay>(*fake);
        relay->AddRefreshToken("OneDrive", kRefreshToken, kAccount);
    }
    ~OneDriveService() {
        fake->Stop();
        relay.reset();
        onedrive.reset();
        fake.reset();
        ResetConfigurationForTesting();
    }
    OneDriveService(const OneDriveService&) = delete;
    OneDriveService& operator=(const OneDriveService&) = delete;

    fakecloud::AccountStore& Store() { return fake->Account(kAccount); }
    // Bytes at a path below the application's folder, past the drive, with
    // the folders on the way.
    void Plant(const std::string& path, const std::string& bytes) {
        for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
            if (!Store().Get(path.substr(0, at))) Store().MakeFolder(path.substr(0, at));
        }
        Store().PutFile(path, bytes, 1764584430);
    }
    std::vector<fakecloud::LoggedRequest> Requests() const { return fake->Requests(EndpointHost::OneDriveApi); }
    // Requests of a method whose path contains part.
    size_t Count(const std::string& method, const std::string& part) const {
        size_t n = 0;
        for (const auto& r : Requests()) n += r.method == method && r.path.find(part) != std::string::npos;
        return n;
    }

    testsupport::TempDir data;
    std::unique_ptr<fakecloud::FakeServer> fake;
    std::unique_ptr<fakecloud::FakeOneDrive> onedrive;
    std::unique_ptr<fakecloud::FakeRelay> relay;
};

// An owning engine running a backup profile: it records the events its
// drive reports (the function each authorization-needed event names).
struct BackupOwner : IDriveOwner {
    std::vector<std::string> authorizations;

    bool RunsBackup() const override { return true; }
    bool RunsRestore() const override { return false; }
    std::string GetOwnerId() const override { return "{0D1E-PROFILE}"; }
    int GetOwnerMedia() const override { return 7; }
    void OnAuthorizationNeeded(std::string_view function) override { authorizations.emplace_back(function); }
    CSnapshotFunctions* GetSnapshotFunctions() override { return nullptr; }
};

struct DriveOptions {
    bool compress = false;
    const uint8_t* key = nullptr;
    bool namesInClear = false;
    DriveCallback callback = nullptr;
    void* context = nullptr;
    IDriveOwner* owner = nullptr;
};

// A drive as its creators make one: owner fields, then the account and its
// authorization. Back-offs do not wait.
inline std::unique_ptr<COneDrive> MakeOneDrive(const DriveOptions& options = {}) {
    auto drive = std::make_unique<COneDrive>();
    drive->m_pfnCallback = options.callback;
    drive->m_pCallbackContext = options.context;
    drive->m_pEngine = options.owner;
    drive->SetKey(options.key);
    drive->m_bCompress = options.compress;
    drive->m_bUnencryptedNames = options.namesInClear;
    drive->m_rest.SetSleeper([](int64_t) {});
    const std::string refresh = kRefreshToken;
    EXPECT_TRUE(drive->ConfigureAuth(kAccount, &refresh));
    return drive;
}

}  // namespace onedrivetest
