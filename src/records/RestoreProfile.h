// The restore job: which backups to restore from a source destination, with
// their attribute words and wrapped pass phrases, and where to put them; its
// JSON form and its file in the data folder's "Restore" folder. Texts are
// UTF-8; the JSON texts are UTF-16, as the host and the files hold them.
//
// The record has no lock: whoever holds it serialises access.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/EngineServices.h"

struct RESTOREPROFILE {
    std::string uniqueId;  // also names the job's file
    int32_t media = 0;     // 3 local folder, 5 Dropbox, 6 Google Drive, 7 OneDrive
    std::string sourceLocation;  // media 3: the folder holding the backups
    std::vector<std::string> items;     // the backups (paths at the source) to restore
    std::vector<std::string> excludes;  // written, never read back
    std::map<std::string, int32_t> attributes;       // per item, its attribute word
    std::map<std::string, std::string> passphrases;  // per item, the wrapped pass phrase; never logged
    std::map<std::string, std::string> realNames;    // carried, not interpreted here
    DEVICEVOLUME destinationVolume;
    std::string destinationLocation;
    std::string accountName;
    std::string authorizationResult;  // in clear in the record; never logged
    std::string userSid;

    // The job file of an id: "<data folder>/Restore/<id>.json" (no check).
    static std::string GetRestoreFolder();
    static std::string RestoreProfilePath(const std::string& id);

    // Writes the job under its id (which must pass IsValidProfileId), with
    // the authorization result in its machine-key text form; false on any
    // failure, the old file kept.
    static bool Save(const std::string& id, const RESTOREPROFILE* profile);
    // Reads a job file (the full path) into a fresh record; false after one
    // log line. An authorization result that decrypts replaces the stored one.
    static bool Load(const std::string& path, RESTOREPROFILE* profile);
};

// The restore JSON; the record needs an id and a user SID.
int32_t Serialize(const RESTOREPROFILE& profile, std::u16string& out);
// 0, or 8 for a text that is not a JSON object (or not valid UTF-16).
int32_t Deserialize(const std::u16string& text, RESTOREPROFILE& profile);
