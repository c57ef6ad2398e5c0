// The notification document sent with destination-missing and
// authorization-needed notifications, and the printed names of the
// notification types and media.
#pragma once

#include <string>
#include <string_view>

const char* BackupNotificationName(int type);
const char* RestoreNotificationName(int type);
const char* MediaText(int media);

// A pretty-printed JSON object: "function", "notificationType", "media" and,
// by type, "progress", "id" or "path". value is the id or path (UTF-8).
std::u16string SerializeBackupStatusNotification(std::string_view function, int type, int media,
                                                 std::string_view value, int progress);
// The same for a restore; only "progress" and "id" are ever added.
std::u16string SerializeRestoreStatusNotification(std::string_view function, int type, int media,
                                                  std::string_view value, int progress);

// How the layers below the library reach the host's status callbacks. The
// library's server implements it; the answer 3 lets an engine go on, and a
// missing callback answers 0.
class IHostStatusSink {
public:
    virtual int SendBackupStatus(int type, std::string_view profileId, std::u16string_view json) = 0;
    virtual int SendRestoreStatus(int type, std::string_view restoreId, std::u16string_view json) = 0;

protected:
    ~IHostStatusSink() = default;
};
