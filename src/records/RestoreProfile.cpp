/*
 * Turns a restore job into JSON and back and keeps each job in a file named after its id. Save
 * encrypts the authorization result, builds the text with SerializeWith and only then takes the
 * mutex to write it. Load reads the file under the same mutex, then parses and decrypts after
 * leaving it. The public Serialize uses the same writer with the result as the record holds it, so
 * the two forms differ in that one member.
 */
#include "records/RestoreProfile.h"

#include "core/Configuration.h"
#include "core/Log.h"
#include "core/MachineKey.h"
#include "core/Security.h"
#include "core/Utils.h"
#include "platform/Format.h"
#include "platform/Text.h"
#include "platform/Token.h"
#include "records/DeviceProvider.h"
#include "records/JsonFields.h"
#include "records/ProfileStore.h"
#include "records/StoreFile.h"

using namespace jsonfields;

namespace {

// The account name and authorization result are written and read only for these media, so both
// directions must ask the same question.
bool IsCloudMedia(int32_t media) { return media == 5 || media == 6 || media == 7; }

// Writes a map as an array of pairs: an entry a with the value 1 becomes {"key":"a","value":1}.
// writeValue must emit exactly one JSON value, because the writer has just been given a member
// name.
template <class Map, class WriteValue>
void WritePairs(Writer& w, const char* key, const Map& map, WriteValue writeValue) {
    w.Key(key);
    w.StartArray();
    for (const auto& [k, v] : map) {
        w.StartObject();
        w.Key("key");
        WriteString(w, k);
        w.Key("value");
        writeValue(v);
        w.EndObject();
    }
    w.EndArray();
}

// The reverse of WritePairs for text values. Elements that are not objects are skipped, a repeated
// key keeps its last value, and entries already in out stay unless the array names them again.
void ReadTextPairs(const rapidjson::Value& source, const char* key, std::map<std::string, std::string>& out) {
    const rapidjson::Value* array = FindArray(source, key);
    if (!array) return;
    for (const rapidjson::Value& element : array->GetArray()) {
        if (!element.IsObject()) continue;
        std::string k, v;
        ReadString(element, "key", k);
        ReadString(element, "value", v);
        out[k] = v;
    }
}

// The authorization result is a parameter of its own so that Save can put in the encrypted text
// without copying or changing the caller's record.
int32_t SerializeWith(const RESTOREPROFILE& p, const std::string& authorizationResult, std::u16string& out) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("id");
    WriteString(w, p.uniqueId);
    w.Key("usersid");
    WriteString(w, p.userSid);

    w.Key("source");
    w.StartObject();
    w.Key("media");
    w.Int(p.media);
    if (p.media == 3) {
        w.Key("location");
        WriteString(w, p.sourceLocation);
    }
    w.Key("item");
    w.StartArray();
    for (const std::string& item : p.items) WriteString(w, item);
    w.EndArray();
    w.Key("exclude");
    w.StartArray();
    for (const std::string& item : p.excludes) WriteString(w, item);
    w.EndArray();
    WritePairs(w, "attr", p.attributes, [&](int32_t v) { w.Int(v); });
    WritePairs(w, "passphrase", p.passphrases, [&](const std::string& v) { WriteString(w, v); });
    WritePairs(w, "realname", p.realNames, [&](const std::string& v) { WriteString(w, v); });
    w.EndObject();

    w.Key("destination");
    w.StartObject();
    if (IsCloudMedia(p.media)) {
        w.Key("accountname");
        WriteString(w, p.accountName);
        w.Key("authorizationresult");
        WriteString(w, authorizationResult);
    }
    // Works on a copy because the record is const. Without a device id the volume is looked up
    // from the destination path, after a reset so that no leftover number or name mixes with the
    // answer. If the lookup finds no id or name, those members are left out, while volume and
    // volumeidx are still written.
    DEVICEVOLUME volume = p.destinationVolume;
    if (volume.deviceid.empty()) {
        volume = DEVICEVOLUME{};
        GetDeviceVolumeForPath(p.destinationLocation, volume);
    }
    if (!volume.deviceid.empty()) {
        w.Key("deviceid");
        WriteString(w, volume.deviceid);
    }
    if (!volume.devicename.empty()) {
        w.Key("devicename");
        WriteString(w, volume.devicename);
    }
    w.Key("volume");
    w.Uint(volume.volume);
    w.Key("volumeidx");
    w.Int(volume.volumeidx);
    w.Key("location");
    WriteString(w, p.destinationLocation);
    w.EndObject();

    w.EndObject();
    out = Finish(buffer);
    return kOk;
}

}  // namespace

int32_t Serialize(const RESTOREPROFILE& profile, std::u16string& out) {
    return SerializeWith(profile, profile.authorizationResult, out);
}

// Items are appended and map entries merged into what p already holds, so the caller has to pass a
// fresh record.
int32_t Deserialize(const std::u16string& text, RESTOREPROFILE& p) {
    rapidjson::Document doc;
    if (ParseText(text, doc) != kOk) return kNotJson;

    ReadString(doc, "id", p.uniqueId);
    ReadString(doc, "usersid", p.userSid);
    if (const rapidjson::Value* source = FindObject(doc, "source")) {
        // The media must be read first: it decides whether the source location here and the
        // account fields further down are read.
        ReadInt(*source, "media", p.media);
        if (p.media == 3) ReadString(*source, "location", p.sourceLocation);
        if (const rapidjson::Value* items = FindArray(*source, "item")) {
            for (const rapidjson::Value& item : items->GetArray()) {
                if (!item.IsString()) continue;
                const std::string_view path(item.GetString(), item.GetStringLength());
                // A NUL would make every system call see another path than the one named.
                if (!platform::IsValidUtf8(path) || path.find('\0') != std::string_view::npos) continue;
                p.items.emplace_back(path);
            }
        }
        if (const rapidjson::Value* attrs = FindArray(*source, "attr")) {
            for (const rapidjson::Value& element : attrs->GetArray()) {
                if (!element.IsObject()) continue;
                std::string key;
                int32_t value = 0;
                ReadString(element, "key", key);
                ReadInt(element, "value", value);
                p.attributes[key] = value;
            }
        }
        ReadTextPairs(*source, "passphrase", p.passphrases);
        ReadTextPairs(*source, "realname", p.realNames);
    }
    if (const rapidjson::Value* destination = FindObject(doc, "destination")) {
        ReadString(*destination, "location", p.destinationLocation);
        ReadString(*destination, "deviceid", p.destinationVolume.deviceid);
        ReadUint(*destination, "volume", p.destinationVolume.volume);
        ReadString(*destination, "devicename", p.destinationVolume.devicename);
        ReadInt(*destination, "volumeidx", p.destinationVolume.volumeidx);
        // The lookup goes by the destination location, which therefore has to be read before this
        // line.
        if (p.destinationVolume.deviceid.empty()) GetDeviceVolumeForPath(p.destinationLocation, p.destinationVolume);
        if (IsCloudMedia(p.media)) {
            ReadString(*destination, "accountname", p.accountName);
            ReadString(*destination, "authorizationresult", p.authorizationResult);
        }
    }
    return kOk;
}

std::string RESTOREPROFILE::GetRestoreFolder() { return GetDataFolder() + "/Restore"; }

std::string RESTOREPROFILE::RestoreProfilePath(const std::string& id) {
    // The id goes into the path unchanged; Save runs IsValidProfileId on it before coming here.
    return platform::StrFormat("%s/%s.json", GetRestoreFolder().c_str(), id.c_str());
}

bool RESTOREPROFILE::Save(const std::string& id, const RESTOREPROFILE* profile) {
    if (!profile || !IsValidProfileId(id)) return false;
    std::string stored;
    if (!profile->authorizationResult.empty()) {
        std::u16string wide;
        // A failed encryption ends the save before the file is touched, since going on would mean
        // storing the value in clear. An empty result skips this step and is stored empty.
        if (!EncryptWithMachineKey(ANSIToUnicode(profile->authorizationResult), wide)) return false;
        stored = UnicodeToANSI(wide);
    }
    std::u16string text;
    SerializeWith(*profile, stored, text);
    const std::string path = RestoreProfilePath(id);

    // Destructors run in reverse order, so the mutex is released before the identity changes back.
    // Encryption and serialisation are finished by now, which keeps the time under the lock to the
    // file work.
    platform::CScopedSelfIdentity self;
    CGlobalMutexLock lock(kProfileMutexName);
    if (!CreateDirectoryTree(path, true)) return false;
    return WriteStoreFile(path, text);
}

bool RESTOREPROFILE::Load(const std::string& path, RESTOREPROFILE* profile) {
    // The system takes a path only up to its first NUL, so a longer string would open another file
    // than the one it names.
    if (!profile || path.find('\0') != std::string::npos) return false;
    std::u16string text;
    bool read = false;
    int line = 0;
    {
        platform::CScopedSelfIdentity self;
        CGlobalMutexLock lock(kProfileMutexName);
        int error = 0;
        read = ReadStoreFile(path, text, error) == ReadResult::kOk;
        // Keeps the line of the ReadStoreFile call for the log message, which is written later and
        // further down.
        line = __LINE__ - 1;
    }
    // Logged once the mutex is left: a host may read profiles from its log
    // callback.
    if (!read) {
        LogMessage(eLogError, "[e] Failed LoadFileIntoMemoryBuffer line %d function %s", line, "RESTOREPROFILE::Load");
        return false;
    }
    const int32_t result = Deserialize(text, *profile);
    if (result != kOk) {
        LogMessage(eLogError, "[e] Failed Deserialize %d line %d function %s", result, __LINE__ - 2,
                   "RESTOREPROFILE::Load");
        return false;
    }
    // A decryption that succeeds but yields an empty text also leaves the stored value in place.
    if (!profile->authorizationResult.empty()) {
        std::u16string clear;
        // A value that does not decrypt was written in clear: it stays.
        if (DecryptWithMachineKey(ANSIToUnicode(profile->authorizationResult), clear) && !clear.empty()) {
            profile->authorizationResult = UnicodeToANSI(clear);
        }
        // Reached whether or not decryption worked, before the destructor gives the buffer back.
        WipeString(clear);
    }
    return true;
}
