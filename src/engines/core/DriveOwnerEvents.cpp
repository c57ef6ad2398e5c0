#include "engines/core/DriveOwnerEvents.h"

#include <string>

#include "Backup.h"
#include "records/StatusNotification.h"

void SendAuthorizationNeeded(IHostStatusSink* sink, const IDriveOwner& owner, std::string_view function) {
    if (!sink) return;
    const std::string id = owner.GetOwnerId();
    if (owner.RunsBackup()) {
        sink->SendBackupStatus(eBackupStatusNotificationAuthorizeNeeded, id,
                               SerializeBackupStatusNotification(function, eBackupStatusNotificationAuthorizeNeeded,
                                                                 owner.GetOwnerMedia(), id, 0));
    } else if (owner.RunsRestore()) {
        sink->SendRestoreStatus(eRestoreStatusNotificationAuthorizeNeeded, id,
                                SerializeRestoreStatusNotification(function, eRestoreStatusNotificationAuthorizeNeeded,
                                                                   owner.GetOwnerMedia(), id, 0));
    }
}
