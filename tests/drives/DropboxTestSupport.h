// A Dropbox drive on the service's fake: the fake with its token relay,
// an account whose refresh token the relay knows, and a drive configured
// for it the way an engine configures one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/Configuration.h"
#include "drives/DropboxDrive.h"
#include "fakecloud/FakeDropbox.h"
#include "fakecloud/FakeRelay.h"
#include "fakecloud/FakeServer.h"

namespace drivetest {

// One fake service; drives made on it see the same account.
class DropboxService {
public:
    static constexpr const char* kAccount = "alice";
    static constexpr const char* kRefreshToken = "refresh-alice";

    DropboxService() : m_server(std::make_unique<fakecloud::FakeServer>()) {
        m_server->Start();
        EXPECT_TRUE(LoadConfiguration(m_server->ConfigurationJson()));
        m_dropbox = std::make_unique<fakecloud::FakeDropbox>(*m_server);
        m_relay = std::make_unique<fakecloud::FakeRelay>(*m_server);
        m_relay->AddRefreshToken("Dropbox", kRefreshToken, kAccount);
    }
    ~DropboxService() {
        m_server->Stop();
        m_relay.reset();
        m_dropbox.reset();
        m_server.reset();
        ResetConfigurationForTesting();
    }
    DropboxService(const DropboxService&) = delete;
    DropboxService& operator=(const DropboxService&) = delete;

    // A drive signed in as an engine signs it in: the first request gets
    // its token from the relay. Back-offs do not wait.
    std::unique_ptr<CDropboxDrive> MakeDrive(bool compress, const uint8_t* key) {
        auto drive = std::make_unique<CDropboxDrive>();
        drive->m_bCompress = compress;
        drive->SetKey(key);
        drive->m_RestClient.SetSleeper([](int64_t) {});
        const std::string refresh = kRefreshToken;
        EXPECT_TRUE(drive->ConfigureAuth(kAccount, &refresh));
        return drive;
    }

    fakecloud::FakeServer& Server() { return *m_server; }
    fakecloud::FakeDropbox& Dropbox() { return *m_dropbox; }
    fakecloud::AccountStore& Store() { return m_server->Account(kAccount); }

    // Puts bytes at path, making the folders on the way.
    void Plant(const std::string& path, const std::string& bytes) {
        for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
            if (!Store().Get(path.substr(0, at))) Store().MakeFolder(path.substr(0, at));
        }
        Store().PutFile(path, bytes);
    }

private:
    std::unique_ptr<fakecloud::FakeServer> m_server;
    std::unique_ptr<fakecloud::FakeDropbox> m_dropbox;
    std::unique_ptr<fakecloud::FakeRelay> m_relay;
};

}  // namespace drivetest
