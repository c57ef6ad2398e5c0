/*
 * Builds the JSON text of backup and restore status notifications. Each serializer opens the
 * object through Begin, adds at most one more member chosen by the notification type, and closes
 * it through Finish, which also converts the UTF-8 buffer to UTF-16. The name functions turn
 * numbers into the texts used in the document and answer "Error" for a number they do not know, so
 * an unknown type still gives a complete document.
 */
#include "records/StatusNotification.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "Backup.h"
#include "platform/Text.h"

// The result is a string literal, so it stays valid and must not be freed. These texts go out as
// "notificationType"; changing one changes what the receiver sees.
const char* BackupNotificationName(int type) {
    switch (type) {
        case eBackupStatusNotificationUndefined: return "eBackupStatusNotificationUndefined";
        case eBackupStatusNotificationStarted: return "eBackupStatusNotificationStarted";
        case eBackupStatusNotificationResumed: return "eBackupStatusNotificationResumed";
        case eBackupStatusNotificationProgress: return "eBackupStatusNotificationProgress";
        case eBackupStatusNotificationEnded: return "eBackupStatusNotificationEnded";
        case eBackupStatusNotificationAuthorizeNeeded: return "eBackupStatusNotificationAuthorizeNeeded";
        case eBackupStatusNotificationSourceMissing: return "eBackupStatusNotificationSourceMissing";
        case eBackupStatusNotificationDestinationMissing: return "eBackupStatusNotificationDestinationMissing";
        case eBackupStatusNotificationBadEncryptionPwd: return "eBackupStatusNotificationBadEncryptionPwd";
        default: return "Error";
    }
}

// Restore types are numbered by their own enumeration, so the caller must pick the table that
// belongs to the number.
const char* RestoreNotificationName(int type) {
    switch (type) {
        case eRestoreStatusNotificationUndefined: return "eRestoreStatusNotificationUndefined";
        case eRestoreStatusNotificationStarted: return "eRestoreStatusNotificationStarted";
        case eRestoreStatusNotificationResumed: return "eRestoreStatusNotificationResumed";
        case eRestoreStatusNotificationProgress: return "eRestoreStatusNotificationProgress";
        case eRestoreStatusNotificationEnded: return "eRestoreStatusNotificationEnded";
        case eRestoreStatusNotificationAuthorizeNeeded: return "eRestoreStatusNotificationAuthorizeNeeded";
        case eRestoreStatusNotificationEncryptionKeyNeeded: return "eRestoreStatusNotificationEncryptionKeyNeeded";
        default: return "Error";
    }
}

// The texts go out as "media"; 4 is the one media printed in the style of an enumerator name.
const char* MediaText(int media) {
    switch (media) {
        case 3: return "Local";
        case 4: return "eAskMeEveryTime";
        case 5: return "Dropbox";
        case 6: return "GoogleDrive";
        case 7: return "OneDrive";
        default: return "Error";
    }
}

namespace {

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Passes the length along, so the view needs no terminator.
void String(Writer& w, std::string_view s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }

// Leaves the object open for the member that depends on the type; every call has to be paired with
// Finish.
void Begin(Writer& w, std::string_view function, const char* typeName, int media) {
    w.StartObject();
    w.Key("function");
    String(w, function);
    w.Key("notificationType");
    w.String(typeName);
    w.Key("media");
    w.String(MediaText(media));
}

// The object must be closed before the buffer is read, or the text would lack its last brace.
std::u16string Finish(Writer& w, rapidjson::StringBuffer& buffer) {
    w.EndObject();
    return platform::Utf8ToUtf16Lenient(std::string_view(buffer.GetString(), buffer.GetSize()));
}

}  // namespace

std::u16string SerializeBackupStatusNotification(std::string_view function, int type, int media,
                                                 std::string_view value, int progress) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    Begin(w, function, BackupNotificationName(type), media);
    // With type Progress and progress 42 the document gains "progress": 42 and value is ignored;
    // with type Started both arguments are ignored.
    switch (type) {
        case eBackupStatusNotificationProgress:
            w.Key("progress");
            w.Int(progress);
            break;
        case eBackupStatusNotificationAuthorizeNeeded:
            w.Key("id");
            String(w, value);
            break;
        case eBackupStatusNotificationSourceMissing:
        case eBackupStatusNotificationDestinationMissing:
            w.Key("path");
            String(w, value);
            break;
        default: break;
    }
    return Finish(w, buffer);
}

std::u16string SerializeRestoreStatusNotification(std::string_view function, int type, int media,
                                                  std::string_view value, int progress) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    Begin(w, function, RestoreNotificationName(type), media);
    switch (type) {
        case eRestoreStatusNotificationProgress:
            w.Key("progress");
            w.Int(progress);
            break;
        case eRestoreStatusNotificationAuthorizeNeeded:
            w.Key("id");
            String(w, value);
            break;
        // EncryptionKeyNeeded ends here too, so it carries the three common members and nothing
        // that says which item needs a key.
        default: break;
    }
    return Finish(w, buffer);
}
