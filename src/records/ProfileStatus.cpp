/*
 * Writes the changing part of a profile, such as its last run's figures, item marks, known ids and
 * cloud session, as one JSON object, and reads it back into a profile. SerializeStatus and
 * Deserialize must agree on key names and number kinds, because a member that is missing or of
 * another kind is passed over without an error. Reading lays the text over the profile it is
 * given: fields the text lacks keep their values, and entries are added to the sets and maps
 * without clearing them first.
 */
#include "records/BackupProfile.h"
#include "records/JsonFields.h"

using namespace jsonfields;

namespace {

// The session hash and cursor of one cloud service.
void WriteCloud(Writer& w, const char* key, const std::string& sessionHash, const std::string& cursor) {
    w.Key(key);
    w.StartObject();
    // An empty value is left out, so reading the text back does not overwrite what the profile
    // holds. The service's object itself is written even when both are empty.
    if (!sessionHash.empty()) {
        w.Key("sessionhash");
        WriteString(w, sessionHash);
    }
    if (!cursor.empty()) {
        w.Key("cursor");
        WriteString(w, cursor);
    }
    w.EndObject();
}

// The cursor comes before the session hash here, the reverse of WriteCloud; both are strings, so
// the compiler would not notice a swap.
void ReadCloud(const rapidjson::Value& d, const char* key, std::string& cursor, std::string& sessionHash) {
    if (const rapidjson::Value* service = FindObject(d, key)) {
        ReadString(*service, "cursor", cursor);
        ReadString(*service, "sessionhash", sessionHash);
    }
}

void ReadItems(const rapidjson::Value& source, BACKUPPROFILE& p) {
    if (const rapidjson::Value* items = FindArray(source, "item")) {
        for (const rapidjson::Value& item : items->GetArray()) {
            // One malformed entry is skipped without giving up the rest of the list.
            if (!item.IsObject()) continue;
            std::string path, completed;
            ReadString(item, "path", path);
            // Any non-empty string marks the item as completed; the writer uses "1". A JSON number
            // 1 would not count.
            if (ReadString(item, "completed", completed) && !completed.empty()) p.completedItems.insert(path);
            ITEMCHANGE change;
            ReadInt(item, "changetype", change.changeType);
            ReadString(item, "prevlocation", change.prevLocation);
            // A change needs both its type and its former place: one with type -1 or an empty
            // "prevlocation" is dropped.
            if (change.changeType != -1 && !change.prevLocation.empty()) p.SetItemChange(path, change);
        }
    }
    if (const rapidjson::Value* ids = FindArray(source, "lastKnownID")) {
        for (const rapidjson::Value& e : ids->GetArray()) {
            if (!e.IsObject()) continue;
            std::string item;
            if (!ReadString(e, "srcitem", item) || item.empty()) continue;
            LASTKNOWNID id;
            // d0 must be present and not zero for the entry to count, whereas d1 and d2 keep their
            // defaults when missing. A later entry for the same item replaces an earlier one.
            if (!ReadUint64(e, "d0", id.d0) || id.d0 == 0) continue;
            ReadInt64(e, "d1", id.d1);
            ReadInt64(e, "d2", id.d2);
            p.lastKnownIds[item] = id;
        }
    }
}

}  // namespace

// Every object and array opened here must be closed before Finish, which widens whatever the
// buffer holds at that point. The answer is 0 in every case.
int32_t SerializeStatus(const BACKUPPROFILE& p, std::u16string& out) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("id");
    WriteString(w, p.uniqueId);
    w.Key("name");
    WriteString(w, p.name);
    w.Key("lastbackup");
    WriteDouble(w, p.lastBackup);
    w.Key("lastcompleted");
    WriteDouble(w, p.lastCompleted);
    w.Key("lastsize");
    w.Int64(p.lastSize);
    w.Key("lastfilescount");
    w.Int64(p.lastFilesCount);

    w.Key("source");
    w.StartObject();
    w.Key("item");
    w.StartArray();
    // Marks and changes of paths that are no source item are not written.
    for (const std::string& path : p.sourceItems) {
        w.StartObject();
        w.Key("path");
        WriteString(w, path);
        if (p.completedItems.count(path) != 0) {
            w.Key("completed");
            w.String("1");
        }
        auto change = p.itemChanges.find(path);
        if (change != p.itemChanges.end()) {
            w.Key("changetype");
            w.Int(change->second.changeType);
            w.Key("prevlocation");
            WriteString(w, change->second.prevLocation);
        }
        w.EndObject();
    }
    w.EndArray();
    w.Key("lastKnownID");
    w.StartArray();
    for (const auto& [item, id] : p.lastKnownIds) {
        w.StartObject();
        w.Key("srcitem");
        WriteString(w, item);
        w.Key("d0");
        // d0 is unsigned and must be read with ReadUint64: a value such as 18446744073709551615
        // comes back exactly, but ReadInt64 would refuse it.
        w.Uint64(id.d0);
        w.Key("d1");
        w.Int64(id.d1);
        w.Key("d2");
        w.Int64(id.d2);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();

    w.Key("destination");
    w.StartObject();
    w.Key("lastmedia");
    w.Int(p.lastMedia);
    w.Key("lastonline");
    WriteString(w, p.lastOnlinePath);
    // The media has one value, so at most one service is written. The session hash is a single
    // field shared by all three services, while each has a cursor of its own.
    if (p.media == eMediaDropbox) WriteCloud(w, "dropbox", p.sessionHash, p.dropboxCursor);
    if (p.media == eMediaGoogleDrive) WriteCloud(w, "googledrive", p.sessionHash, p.googleDriveCursor);
    if (p.media == eMediaOneDrive) WriteCloud(w, "onedrive", p.sessionHash, p.oneDriveCursor);
    w.EndObject();

    w.Key("settings");
    w.StartObject();
    // The reminder is written for an encrypted profile alone, but the enclosing "settings" object
    // is there either way.
    if (p.encrypted) {
        w.Key("encryption");
        w.StartObject();
        w.Key("lastreminder");
        WriteDouble(w, p.lastReminder);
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

int32_t Deserialize(std::u16string_view text, BACKUPPROFILE& p) {
    rapidjson::Document doc;
    const int result = ParseText(text, doc);
    // A text that fails to parse returns here, before any field of the profile is touched.
    if (result != kOk) return result;
    // A status text names its profile; one without an id is not a status.
    ReadString(doc, "id", p.uniqueId);
    if (p.uniqueId.empty()) return kNotJson;
    ReadString(doc, "name", p.name);
    // The results of these readers are ignored on purpose: each field is optional, and one that is
    // absent or of the wrong kind leaves the profile's value standing.
    ReadDouble(doc, "lastbackup", p.lastBackup);
    ReadDouble(doc, "lastcompleted", p.lastCompleted);
    ReadInt64(doc, "lastsize", p.lastSize);
    ReadInt64(doc, "lastfilescount", p.lastFilesCount);
    if (const rapidjson::Value* source = FindObject(doc, "source")) ReadItems(*source, p);
    if (const rapidjson::Value* d = FindObject(doc, "destination")) {
        ReadInt(*d, "lastmedia", p.lastMedia);
        ReadString(*d, "lastonline", p.lastOnlinePath);
        // All three are read whatever the media; the last session hash wins.
        ReadCloud(*d, "dropbox", p.dropboxCursor, p.sessionHash);
        ReadCloud(*d, "googledrive", p.googleDriveCursor, p.sessionHash);
        ReadCloud(*d, "onedrive", p.oneDriveCursor, p.sessionHash);
    }
    if (const rapidjson::Value* settings = FindObject(doc, "settings")) {
        // The reminder is taken whether or not the profile is marked as encrypted, as the text
        // does not carry that mark.
        if (const rapidjson::Value* e = FindObject(*settings, "encryption")) ReadDouble(*e, "lastreminder", p.lastReminder);
    }
    ReadString(doc, "profileversion", p.profileVersion);
    return kOk;
}
