// The host notifications the engines send for their drives' events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Backup.h"
#include "engines/core/DriveOwnerEvents.h"
#include "platform/Text.h"
#include "records/BackupProfile.h"

namespace {

// A drive owner whose run kind and host are set by the test. Its authorization callback passes the
// owner itself to SendAuthorizationNeeded, which asks it for its id, its media and what it runs.
struct Owner : IDriveOwner {
    bool backup = false, restore = false;
    bool RunsBackup() const override { return backup; }
    bool RunsRestore() const override { return restore; }
    std::string GetOwnerId() const override { return "{PROFILE-1}"; }
    int GetOwnerMedia() const override { return eMediaDropbox; }
    void OnAuthorizationNeeded(std::string_view function) override { SendAuthorizationNeeded(sink, *this, function); }
    CSnapshotFunctions* GetSnapshotFunctions() override { return nullptr; }
    // Null stands for an engine without a host; nothing may be sent then.
    IHostStatusSink* sink = nullptr;
};

// One call as the host received it. The defaulted comparison lets a test compare whole lists.
struct Sent {
    bool backup;
    int type;
    std::string id, json;
    bool operator==(const Sent&) const = default;
};

// Both entry points end in Note and differ in the flag they pass, so a message sent over the wrong
// one shows up as a mismatch.
struct Host : IHostStatusSink {
    std::vector<Sent> sent;
    int SendBackupStatus(int type, std::string_view id, std::u16string_view json) override {
        return Note(true, type, id, json);
    }
    int SendRestoreStatus(int type, std::string_view id, std::u16string_view json) override {
        return Note(false, type, id, json);
    }
    int Note(bool backup, int type, std::string_view id, std::u16string_view json) {
        std::string narrow;
        // Kept as UTF-8, so that failures print readable text and the expected document can be a
        // plain string.
        platform::Utf16ToUtf8(json, narrow);
        sent.push_back({backup, type, std::string(id), narrow});
        return 3;
    }
};

// The exact text, with its order of members and four-blank indent, so a change of layout fails the
// test as well. "Dropbox" comes from the owner's media and the id from GetOwnerId.
std::string Document(const char* type) {
    return std::string("{\n    \"function\": \"CTestDrive::_onTransferStatus\",\n    \"notificationType\": \"") + type +
           "\",\n    \"media\": \"Dropbox\",\n    \"id\": \"{PROFILE-1}\"\n}";
}

TEST(DriveOwnerEvents, AuthorizationNeededGoesToTheHostAsTheOwnersRunsIt) {
    struct Case {
        const char* name;
        bool backup, restore, host;
        std::vector<Sent> sent;
    };
    const Case cases[] = {
        {"backup", true, false, true,
         {{true, eBackupStatusNotificationAuthorizeNeeded, "{PROFILE-1}",
           Document("eBackupStatusNotificationAuthorizeNeeded")}}},
        {"restore", false, true, true,
         {{false, eRestoreStatusNotificationAuthorizeNeeded, "{PROFILE-1}",
           Document("eRestoreStatusNotificationAuthorizeNeeded")}}},
        {"no host", true, false, false, {}},
        {"neither run", false, false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        Owner owner;
        owner.backup = c.backup;
        owner.restore = c.restore;
        owner.sink = c.host ? &host : nullptr;
        owner.OnAuthorizationNeeded("CTestDrive::_onTransferStatus");
        // Compares the whole list, so a second message or one sent without a host would fail too.
        EXPECT_EQ(host.sent, c.sent);
    }
}

}  // namespace
