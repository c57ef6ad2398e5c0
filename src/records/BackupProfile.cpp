/*
 * Turns a backup profile into its JSON configuration text and back, and holds small operations on
 * a profile's run status and stored credentials. SerializeConfiguration writes the sections in a
 * fixed order; DeserializeConfiguration parses the text and passes each section it finds to a Read
 * function that fills the profile in place. The two sides share member names and conditions, so a
 * change to one needs the same change in the other. Source paths that cannot be used are skipped
 * with a warning, while such a destination path refuses the whole text. The account name and
 * authorization result pass through in their stored form and are decrypted only by the two Decrypt
 * methods.
 */
#include "records/BackupProfile.h"

#include <climits>

#include "core/Log.h"
#include "core/Utils.h"
#include "records/DeviceProvider.h"
#include "records/JsonFields.h"

using namespace jsonfields;

namespace {

bool IsCloudMedia(int32_t media) { return media == eMediaDropbox || media == eMediaGoogleDrive || media == eMediaOneDrive; }

std::string DecryptStored(const std::string& stored, const MachineKeySource& source) {
    std::u16string clear;
    // Nothing stored and a failed decryption both give an empty text, so a caller cannot tell them
    // apart.
    if (stored.empty() || !DecryptWithMachineKey(ANSIToUnicode(stored), clear, source)) return {};
    std::string out = UnicodeToANSI(clear);
    // The UTF-16 copy of the clear text is wiped before its memory is released; the returned
    // string still holds the clear text and is the caller's to wipe.
    WipeString(clear);
    return out;
}

// The entry of the record, else what holds the path now.
DEVICEVOLUME DeviceFor(const BACKUPPROFILE& profile, const std::string& path) {
    auto found = profile.deviceVolumes.find(path);
    // The recorded entry wins over a fresh lookup, so writing a profile while its drive is not
    // attached keeps the device values it was set up with.
    if (found != profile.deviceVolumes.end()) return found->second;
    DEVICEVOLUME volume;
    GetDeviceVolumeForPath(path, volume);
    return volume;
}

// Adds four members to the object the caller has open and opens none itself. That way the same
// values stand beside "path" in a source item and alone in "localdrive".
void WriteDevice(Writer& w, const DEVICEVOLUME& volume) {
    w.Key("deviceid");
    WriteString(w, volume.deviceid);
    w.Key("devicename");
    WriteString(w, volume.devicename);
    w.Key("volume");
    w.Uint(volume.volume);
    w.Key("volumeidx");
    w.Int(volume.volumeidx);
}

// The device values of an item or of the local destination folder; looked up
// from the path when they name no device.
DEVICEVOLUME ReadDevice(const rapidjson::Value& object, const std::string& path) {
    DEVICEVOLUME volume;
    ReadString(object, "deviceid", volume.deviceid);
    ReadUint(object, "volume", volume.volume);
    ReadString(object, "devicename", volume.devicename);
    ReadInt(object, "volumeidx", volume.volumeidx);
    // The device id alone decides: an element that gives only a name or a volume is looked up as
    // well.
    if (volume.deviceid.empty()) GetDeviceVolumeForPath(path, volume);
    return volume;
}

// A number of at least 1, or a text of decimal digits with such a value.
bool ReadItemId(const rapidjson::Value& object, int32_t& out) {
    auto it = object.FindMember("itemid");
    if (it == object.MemberEnd()) return false;
    const rapidjson::Value& v = it->value;
    // IsInt is false for a fraction and for a number beyond 32 bits; both then fail the string
    // test below. On every false return out keeps its value.
    if (v.IsInt()) {
        if (v.GetInt() < 1) return false;
        out = v.GetInt();
        return true;
    }
    if (!v.IsString() || v.GetStringLength() == 0) return false;
    int64_t value = 0;
    const char* s = v.GetString();
    for (rapidjson::SizeType i = 0; i < v.GetStringLength(); ++i) {
        // Signs and spaces are refused along with letters, while leading zeros pass: "007" gives
        // 7.
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
        // Checked after every digit, so value is at most 2147483647 before the next multiplication
        // and cannot overflow 64 bits however long the text is. "2147483648" is refused at its
        // last digit.
        if (value > INT32_MAX) return false;
    }
    if (value < 1) return false;
    out = static_cast<int32_t>(value);
    return true;
}

// What DeserializeConfiguration returns for a destination path holding NUL.
constexpr int32_t kRefused = 7;

// JSON can carry a NUL as an escape and std::string keeps it, so the search has to cover the full
// stored length and not stop as a C string would.
bool HoldsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// A path holding NUL names one file to us and another (the part before the
// NUL) to every system call, so it is never taken.
void NoteNulPath(const char* what, std::string_view path, std::vector<std::string>& warnings) {
    // Only the part before the NUL goes into the message. The view need not end in a NUL of its
    // own, hence the explicit length in the format.
    const std::string_view visible = path.substr(0, path.find('\0'));
    warnings.push_back(StrFormat("Warning: %s skipped, its path holds a NUL character: %.*s", what,
                                 static_cast<int>(visible.size()), visible.data()));
}

void ReadSource(const rapidjson::Value& source, BACKUPPROFILE& p, std::vector<std::string>& warnings) {
    // An unusable element is passed over and the rest of the list still counts. Items, exclusions
    // and profile ids are appended to what the profile already holds, so a profile that is to
    // match the text has to start out empty.
    if (const rapidjson::Value* items = FindArray(source, "item")) {
        for (const rapidjson::Value& item : items->GetArray()) {
            if (!item.IsObject()) continue;
            std::string path;
            // Values of an element without a path belong to no item.
            if (!ReadString(item, "path", path) || path.empty()) continue;
            if (HoldsNul(path)) {
                NoteNulPath("Source item", path, warnings);
                continue;
            }
            p.sourceItems.push_back(path);
            int32_t id = 0;
            // Ids and device values are keyed by path, so when a path is listed twice the later
            // element's values replace the earlier ones. An item without a valid id gets no entry,
            // and writing then leaves "itemid" out.
            if (ReadItemId(item, id)) p.itemIds[path] = id;
            p.deviceVolumes[path] = ReadDevice(item, path);
        }
    }
    if (const rapidjson::Value* excludes = FindArray(source, "exclude")) {
        for (const rapidjson::Value& e : excludes->GetArray()) {
            std::string path;
            if (!e.IsObject() || !ReadString(e, "path", path) || path.empty()) continue;
            if (HoldsNul(path)) {
                NoteNulPath("Exclusion", path, warnings);
                continue;
            }
            p.excludes.push_back(std::move(path));
        }
    }
    if (const rapidjson::Value* filters = FindArray(source, "filter")) {
        for (const rapidjson::Value& f : filters->GetArray()) {
            if (!f.IsObject()) continue;
            int32_t type = 0;
            ReadInt(f, "type", type);
            if (type < 1) continue;
            std::string value;
            // One value per type: a later filter of the same type replaces the earlier one, and an
            // empty value does not.
            if (ReadString(f, "value", value) && !value.empty()) p.filters[type] = std::move(value);
        }
    }
    if (const rapidjson::Value* list = FindArray(source, "profilelist")) {
        for (const rapidjson::Value& e : list->GetArray()) {
            std::string id;
            if (e.IsObject() && ReadString(e, "profileid", id) && !id.empty()) p.profileList.push_back(std::move(id));
        }
    }
}

// False for a destination path holding NUL.
bool ReadDestination(const rapidjson::Value& d, BACKUPPROFILE& p) {
    ReadInt(d, "media", p.media);
    ReadString(d, "online", p.onlinePath);
    ReadString(d, "local", p.localPath);
    // Comes before the device lookup below, so a path holding NUL never reaches it. The fields
    // read so far stay in the profile on a false return.
    if (HoldsNul(p.onlinePath) || HoldsNul(p.localPath)) return false;
    if (p.media == eMediaLocal && !p.localPath.empty()) {
        // Without "localdrive" no entry is recorded, and DeviceFor looks the folder up when the
        // profile is next written.
        if (const rapidjson::Value* drive = FindObject(d, "localdrive"))
            p.deviceVolumes[p.localPath] = ReadDevice(*drive, p.localPath);
    }
    ReadString(d, "accountname", p.accountName);
    ReadString(d, "authorizationresult", p.authorizationResult);
    return true;
}

void ReadSchedule(const rapidjson::Value& s, BACKUPPROFILE& p) {
    // Read before the interval so that the interval can override it: type 1 with an interval of 30
    // ends as type 2. In the other order the stated type would win.
    ReadInt(s, "type", p.scheduleType);
    // An interval makes the schedule one by interval, whatever the type says.
    if (ReadInt(s, "interval", p.interval)) p.scheduleType = 2;
    ReadDouble(s, "nextbackup", p.nextBackup);
}

void ReadSettings(const rapidjson::Value& s, BACKUPPROFILE& p) {
    ReadBool(s, "syncmode", p.syncMode);
    ReadBool(s, "compressed", p.compressed);
    ReadBool(s, "encrypted", p.encrypted);
    ReadBool(s, "unencrypted_filenames", p.unencryptedFileNames);
    ReadBool(s, "versioned", p.versioned);
    // The flags are read first because they decide whether the nested objects count: a passphrase
    // in a profile that is not encrypted is ignored.
    if (p.encrypted) {
        if (const rapidjson::Value* e = FindObject(s, "encryption")) {
            ReadString(*e, "passphrase", p.passphrase);
            ReadBool(*e, "reminder", p.reminder);
        }
    }
    if (p.versioned) {
        if (const rapidjson::Value* v = FindObject(s, "versioning")) {
            ReadInt(*v, "maxdays", p.maxDays);
            ReadInt(*v, "maxtype", p.maxType);
            ReadInt(*v, "maxsize", p.maxSize);
        }
    }
}

}  // namespace

std::string BACKUPPROFILE::DecryptAccountName(const MachineKeySource& source) const {
    return DecryptStored(accountName, source);
}

std::string BACKUPPROFILE::DecryptAuthorizationResult(const MachineKeySource& source) const {
    return DecryptStored(authorizationResult, source);
}

void BACKUPPROFILE::SetItemChange(const std::string& path, const ITEMCHANGE& change) {
    // The completed mark moves with the item: with "/a" completed, a change from "/a" to "/b"
    // leaves "/b" completed. If the previous location was not completed, the new path is not
    // marked here either.
    if (completedItems.erase(change.prevLocation) != 0) completedItems.insert(path);
    itemChanges[path] = change;
}

void BACKUPPROFILE::TakeOverStatus(const BACKUPPROFILE& status) {
    // These fields are run state, and SerializeConfiguration writes none of them. The next backup
    // time belongs to the configuration and is left alone. A new status field has to be added
    // here, or it keeps its old value when the status is taken over.
    lastBackup = status.lastBackup;
    lastCompleted = status.lastCompleted;
    lastSize = status.lastSize;
    lastFilesCount = status.lastFilesCount;
    itemChanges = status.itemChanges;
    lastKnownIds = status.lastKnownIds;
    completedItems = status.completedItems;
    lastMedia = status.lastMedia;
    lastOnlinePath = status.lastOnlinePath;
    sessionHash = status.sessionHash;
    dropboxCursor = status.dropboxCursor;
    googleDriveCursor = status.googleDriveCursor;
    oneDriveCursor = status.oneDriveCursor;
    lastReminder = status.lastReminder;
}

int32_t SerializeConfiguration(const BACKUPPROFILE& p, std::u16string& out) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    // The writer expects one value after each key and a matching end for each start, so a
    // condition around a member must enclose both its key and its value. The text reaches out only
    // at the end.
    w.StartObject();
    w.Key("id");
    WriteString(w, p.uniqueId);
    w.Key("name");
    WriteString(w, p.name);
    w.Key("usersid");
    WriteString(w, p.userSid);

    w.Key("source");
    w.StartObject();
    w.Key("item");
    w.StartArray();
    for (const std::string& path : p.sourceItems) {
        w.StartObject();
        w.Key("path");
        WriteString(w, path);
        auto id = p.itemIds.find(path);
        if (id != p.itemIds.end()) {
            w.Key("itemid");
            // Written as text, although ReadItemId takes a number as well.
            WriteString(w, StrFormat("%d", id->second));
        }
        WriteDevice(w, DeviceFor(p, path));
        w.EndObject();
    }
    w.EndArray();
    w.Key("exclude");
    w.StartArray();
    for (const std::string& path : p.excludes) {
        w.StartObject();
        w.Key("path");
        WriteString(w, path);
        w.EndObject();
    }
    w.EndArray();
    w.Key("filter");
    w.StartArray();
    for (const auto& [type, value] : p.filters) {
        w.StartObject();
        w.Key("type");
        w.Int(type);
        w.Key("value");
        WriteString(w, value);
        w.EndObject();
    }
    w.EndArray();
    w.Key("profilelist");
    w.StartArray();
    for (const std::string& id : p.profileList) {
        w.StartObject();
        w.Key("profileid");
        WriteString(w, id);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();

    w.Key("destination");
    w.StartObject();
    // The same condition as in ReadDestination, which would ignore the object for any other
    // destination.
    if (p.media == eMediaLocal && !p.localPath.empty()) {
        w.Key("localdrive");
        w.StartObject();
        WriteDevice(w, DeviceFor(p, p.localPath));
        w.EndObject();
    }
    w.Key("media");
    w.Int(p.media);
    w.Key("online");
    WriteString(w, p.onlinePath);
    w.Key("local");
    WriteString(w, p.localPath);
    // Credentials are written only for a cloud destination and in their stored form. A profile
    // switched to a local folder therefore loses them once it is written and read back.
    if (IsCloudMedia(p.media) && !p.accountName.empty()) {
        w.Key("accountname");
        WriteString(w, p.accountName);
    }
    if (IsCloudMedia(p.media) && !p.authorizationResult.empty()) {
        w.Key("authorizationresult");
        WriteString(w, p.authorizationResult);
    }
    w.EndObject();

    w.Key("schedule");
    w.StartObject();
    // A type outside 0 to 3 is left out instead of being written as it is.
    if (p.scheduleType >= 0 && p.scheduleType <= 3) {
        w.Key("type");
        w.Int(p.scheduleType);
    }
    // The interval must stay out for the other types: ReadSchedule turns any schedule that has one
    // into type 2.
    if (p.scheduleType == 2) {
        w.Key("interval");
        w.Int(p.interval);
        w.Key("nextbackup");
        WriteDouble(w, p.nextBackup);
    }
    w.EndObject();

    w.Key("settings");
    w.StartObject();
    w.Key("syncmode");
    w.Bool(p.syncMode);
    w.Key("compressed");
    w.Bool(p.compressed);
    w.Key("encrypted");
    w.Bool(p.encrypted);
    w.Key("unencrypted_filenames");
    w.Bool(p.unencryptedFileNames);
    w.Key("versioned");
    w.Bool(p.versioned);
    if (p.encrypted) {
        w.Key("encryption");
        w.StartObject();
        w.Key("passphrase");
        WriteString(w, p.passphrase);
        w.Key("reminder");
        w.Bool(p.reminder);
        w.EndObject();
    }
    if (p.versioned) {
        w.Key("versioning");
        w.StartObject();
        w.Key("maxdays");
        w.Int(p.maxDays);
        w.Key("maxtype");
        w.Int(p.maxType);
        w.Key("maxsize");
        w.Int(p.maxSize);
        w.EndObject();
    }
    w.EndObject();

    if (!p.profileVersion.empty()) {
        w.Key("profileversion");
        WriteString(w, p.profileVersion);
    }
    w.EndObject();
    out = Finish(buffer);
    return 0;
}

int32_t DeserializeConfiguration(std::u16string_view text, BACKUPPROFILE& p) {
    std::vector<std::string> warnings;
    const int32_t result = DeserializeConfiguration(text, p, warnings);
    // Warnings are logged even when the text is refused. They contain paths, so they go through
    // "%s" and a percent sign in a path is not taken for a format.
    for (const std::string& line : warnings) LogMessage(eLogWarning, "%s", line.c_str());
    return result;
}

int32_t DeserializeConfiguration(std::u16string_view text, BACKUPPROFILE& p, std::vector<std::string>& warnings) {
    rapidjson::Document doc;
    const int result = ParseText(text, doc);
    // A text that does not parse leaves the profile untouched, and the parser's result is passed
    // on.
    if (result != kOk) return result;
    ReadString(doc, "id", p.uniqueId);
    ReadString(doc, "name", p.name);
    ReadString(doc, "usersid", p.userSid);
    if (const rapidjson::Value* source = FindObject(doc, "source")) ReadSource(*source, p, warnings);
    if (const rapidjson::Value* destination = FindObject(doc, "destination")) {
        // By now the names and the source have been filled in, so after any result other than kOk
        // the caller must not use the profile. A section that is missing altogether is no error.
        if (!ReadDestination(*destination, p)) return kRefused;
    }
    if (const rapidjson::Value* schedule = FindObject(doc, "schedule")) ReadSchedule(*schedule, p);
    if (const rapidjson::Value* settings = FindObject(doc, "settings")) ReadSettings(*settings, p);
    ReadString(doc, "profileversion", p.profileVersion);
    return kOk;
}
