// One set-up for the tests of the REST clients: the running loopback fakes
// with the log captured, and for a service's client, the service's fake and
// a client signed in as "alice" whose waits are noted instead of slept.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/Utils.h"
#include "fakecloud/FakeServer.h"
#include "support/CapturedCallbacks.h"

class LoggedFakeCloudTest : public fakecloud::FakeCloudTest {
protected:
    void SetUp() override {
        FakeCloudTest::SetUp();
        ResetLogForTesting();
        SetLogCallback(&testsupport::CapturedCallbacks::OnLog, &captured);
    }
    void TearDown() override {
        // No request may still run into a fake being destroyed.
        if (fake) fake->Stop();
        ClearLogCallback();
        ResetLogForTesting();
        ReleaseClients();
        FakeCloudTest::TearDown();
    }
    // Drops what the test holds over the fake, before the fake goes.
    virtual void ReleaseClients() {}

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(captured.lock);
        std::vector<std::string> out;
        for (const auto& l : captured.logs) out.push_back(UnicodeToUTF8(l.text));
        return out;
    }
    bool Logged(const std::string& part) {
        for (const std::string& line : Lines()) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }

    testsupport::CapturedCallbacks captured;
};

template <typename Client, typename Service>
class RestClientFixture : public LoggedFakeCloudTest {
protected:
    void SetUp() override {
        LoggedFakeCloudTest::SetUp();
        service = std::make_unique<Service>(*fake);
        token = fake->Tokens().Issue("alice");
        client = std::make_unique<Client>();
        client->m_strAccessToken = UTF8ToUnicode(token);
        client->SetSleeper([this](int64_t ms) { sleeps.push_back(ms); });
    }
    void ReleaseClients() override {
        client.reset();
        service.reset();
    }

    std::unique_ptr<Service> service;
    std::unique_ptr<Client> client;
    std::string token;  // alice's access token, the client's
    std::vector<int64_t> sleeps;
};
