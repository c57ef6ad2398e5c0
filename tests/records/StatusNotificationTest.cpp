#include <gtest/gtest.h>

#include "records/StatusNotification.h"

namespace {
std::u16string Doc(const char* inner) {
    std::string s = std::string("{\n    \"function\": \"F\",\n") + inner + "\n}";
    return std::u16string(s.begin(), s.end());
}
}  // namespace

TEST(StatusNotification, BackupDocumentsByType) {
    struct Case {
        int type;
        int media;
        const char* inner;
    } cases[] = {
        {1, 3, "    \"notificationType\": \"eBackupStatusNotificationStarted\",\n    \"media\": \"Local\""},
        {3, 5,
         "    \"notificationType\": \"eBackupStatusNotificationProgress\",\n    \"media\": \"Dropbox\",\n"
         "    \"progress\": 42"},
        {5, 6,
         "    \"notificationType\": \"eBackupStatusNotificationAuthorizeNeeded\",\n    \"media\": \"GoogleDrive\",\n"
         "    \"id\": \"V\""},
        {6, 7,
         "    \"notificationType\": \"eBackupStatusNotificationSourceMissing\",\n    \"media\": \"OneDrive\",\n"
         "    \"path\": \"V\""},
        {7, 4,
         "    \"notificationType\": \"eBackupStatusNotificationDestinationMissing\",\n"
         "    \"media\": \"eAskMeEveryTime\",\n    \"path\": \"V\""},
        {8, 3, "    \"notificationType\": \"Error\",\n    \"media\": \"Local\""},
        {9, 0, "    \"notificationType\": \"eBackupStatusNotificationBadEncryptionPwd\",\n    \"media\": \"Error\""},
        {0, 8, "    \"notificationType\": \"eBackupStatusNotificationUndefined\",\n    \"media\": \"Error\""},
        {-1, 3, "    \"notificationType\": \"Error\",\n    \"media\": \"Local\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SerializeBackupStatusNotification("F", c.type, c.media, "V", 42), Doc(c.inner)) << c.type;
    }
}

TEST(StatusNotification, RestoreDocumentsByType) {
    struct Case {
        int type;
        const char* inner;
    } cases[] = {
        {3, "    \"notificationType\": \"eRestoreStatusNotificationProgress\",\n    \"media\": \"Local\",\n"
            "    \"progress\": 7"},
        {5, "    \"notificationType\": \"eRestoreStatusNotificationAuthorizeNeeded\",\n    \"media\": \"Local\",\n"
            "    \"id\": \"V\""},
        {6, "    \"notificationType\": \"eRestoreStatusNotificationEncryptionKeyNeeded\",\n    \"media\": \"Local\""},
        {7, "    \"notificationType\": \"Error\",\n    \"media\": \"Local\""},  // never a "path"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SerializeRestoreStatusNotification("F", c.type, 3, "V", 7), Doc(c.inner)) << c.type;
    }
}

TEST(StatusNotification, TextIsEscapedAndWide) {
    const std::u16string doc =
        SerializeBackupStatusNotification("CLocal::Feed", 7, 3, "/home/u/\"caf\xC3\xA9\"\\\xE2\x82\xAC", 0);
    EXPECT_NE(doc.find(u"\"path\": \"/home/u/\\\"caf\u00E9\\\"\\\\\u20AC\""), std::u16string::npos);
    EXPECT_NE(doc.find(u"\"function\": \"CLocal::Feed\""), std::u16string::npos);
}
