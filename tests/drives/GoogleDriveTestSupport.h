// The Google Drive drive's test bed: the loopback fake service with its
// token relay, and drives made over it the way the engines and exports make
// them (a lent path-to-id map, lookups by title on or off).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/Configuration.h"
#include "core/Utils.h"
#include "drives/GoogleDrive.h"
#include "drives/PathIdMap.h"
#include "fakecloud/FakeGoogle.h"
#include "fakecloud/FakeRelay.h"
#include "fakecloud/FakeServer.h"

namespace gdrivetest {

inline constexpr const char* kAccount = "alice@example.test";
inline constexpr const char* kRefreshToken = "gdrive-refresh-7Qx";

// One running fake; the endpoint settings point at it while it lives.
class GoogleService {
public:
    GoogleService() {
        fake = std::make_unique<fakecloud::FakeServer>();
        fake->Start();
        EXPECT_TRUE(LoadConfiguration(fake->ConfigurationJson()));
        google = std::make_unique<fakecloud::FakeGoogle>(*fake);
        relay = std::make_unique<fakecloud::FakeRelay>(*fake);
        relay->AddRefreshToken("GDrive", kRefreshToken, kAccount);
    }
    ~GoogleService() {
        fake->Stop();
        relay.reset();
        google.reset();
        fake.reset();
        ResetConfigurationForTesting();
    }
    GoogleService(const GoogleService&) = delete;
    GoogleService& operator=(const GoogleService&) = delete;

    // The backup's root folder at the service; empty when there is none.
    std::string RootId() const {
        auto root = google->FindChild(fakecloud::FakeGoogle::kRootId, CGoogleDrive::kRootTitle);
        return root ? root->id : std::string();
    }
    // The item at a remote path below the backup's root, by titles.
    std::optional<fakecloud::FakeGoogle::Item> At(const std::string& path) const {
        std::string id = RootId();
        if (id.empty()) return std::nullopt;
        std::optional<fakecloud::FakeGoogle::Item> item = google->Get(id);
        std::vector<std::string> parts;
        SplitString(path, "/", parts);
        for (const std::string& part : parts) {
            if (part.empty()) continue;
            item = google->FindChild(id, part);
            if (!item) return std::nullopt;
            id = item->id;
        }
        return item;
    }
    // Plants bytes at a remote path, making the root and folders on the way.
    std::string Plant(const std::string& path, const std::string& bytes) {
        std::string id = RootId();
        if (id.empty()) id = google->Add(CGoogleDrive::kRootTitle, fakecloud::FakeGoogle::kRootId, {}, true);
        std::vector<std::string> parts;
        SplitString(path, "/", parts);
        for (size_t i = 0; i < parts.size(); ++i) {
            if (parts[i].empty()) continue;
            const bool last = i + 1 == parts.size();
            auto existing = google->FindChild(id, parts[i]);
            if (existing && !last) {
                id = existing->id;
                continue;
            }
            id = google->Add(parts[i], id, last ? bytes : std::string(), !last);
        }
        return id;
    }
    size_t Requests(const std::string& method = {}, const std::string& pathPart = {}) const {
        size_t n = 0;
        for (const auto& r : fake->Requests(EndpointHost::GoogleApi)) {
            if ((method.empty() || r.method == method) && r.path.find(pathPart) != std::string::npos) ++n;
        }
        return n;
    }

    std::unique_ptr<fakecloud::FakeServer> fake;
    std::unique_ptr<fakecloud::FakeGoogle> google;
    std::unique_ptr<fakecloud::FakeRelay> relay;
};

struct DriveOptions {
    CPathIdMap* map = nullptr;
    bool lookups = true;
    bool compress = false;
    const uint8_t* key = nullptr;
    DriveCallback callback = nullptr;
    void* context = nullptr;
};

// A drive as its creators make one: owner fields, map, lookup setting, then
// the account and its authorization. Back-offs do not wait.
inline std::unique_ptr<CGoogleDrive> MakeGoogleDrive(const DriveOptions& options) {
    auto drive = std::make_unique<CGoogleDrive>();
    drive->m_pfnCallback = options.callback;
    drive->m_pCallbackContext = options.context;
    drive->SetKey(options.key);
    drive->m_bCompress = options.compress;
    drive->m_pPathIdMap = options.map;
    drive->m_bLookupByTitle = options.lookups;
    drive->m_rest.SetSleeper([](int64_t) {});
    const std::string refresh = kRefreshToken;
    EXPECT_TRUE(drive->ConfigureAuth(kAccount, &refresh));
    return drive;
}

}  // namespace gdrivetest
