// What the online engine tells the host when one of its drives reports an
// event.
#include "Backup.h"
#include "cloud/HttpRequest.h"
#include "engines/online/OnlineEngineTestSupport.h"

using namespace onlinetest;

namespace {

int Polled(int, unsigned, int, void*) { return 0; }

TEST_F(OnlineEngineTest, ADrivesRefusedSignInIsAnAuthorizeNeededForTheProfile) {
    ScriptedOnline& e = MakeEngine();
    FakeCloudDrive drive(store);
    drive.m_pEngine = &e;
    drive.m_pfnCallback = &Polled;
    drive.m_pCallbackContext = &e;
    EXPECT_EQ(CGenericDrive::_onTransferStatus(eTransferFinished, 401, 0, &drive), 0);
    std::vector<Notice> authorize;
    for (const Notice& n : server.Notices()) {
        if (n.type == eBackupStatusNotificationAuthorizeNeeded) authorize.push_back(n);
    }
    ASSERT_EQ(authorize.size(), 1u);
    EXPECT_EQ(authorize[0].json,
              "{\n    \"function\": \"FakeCloudDrive::_onTransferStatus\",\n    \"notificationType\": "
              "\"eBackupStatusNotificationAuthorizeNeeded\",\n    \"media\": \"Dropbox\",\n    \"id\": \"7\"\n}");
}

}  // namespace
