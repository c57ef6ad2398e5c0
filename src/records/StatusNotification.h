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
