// The registry stand-in: typed values under keys, one JSON file per hive.
// The machine hive lies in the data folder and is worked on under the
// engine's own identity; the current user's hive lies in the config folder
// of the user the calling thread stands for (its impersonated user, else
// the process's user).
//
// File layout (compact JSON, UTF-8): an object of keys, each an object of
// values, each {"type":"REG_DWORD","value":1}. REG_DWORD and REG_QWORD
// hold numbers, REG_SZ a text, REG_BINARY upper-case hexadecimal.
//
// Writers take an exclusive flock on "<file>.lock" for the read, change and
// atomic replacement of the file, so writers in several processes lose
// nothing; readers need no lock because the file is only ever replaced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

enum eRegType : uint32_t { eRegSz = 1, eRegBinary = 3, eRegDword = 4, eRegQword = 11 };

// A value as the system hands it out: its type and its bytes (numbers
// little-endian, texts in UTF-8 without terminator).
struct RegValue {
    uint32_t type = 0;
    std::string data;

    static RegValue Dword(uint32_t v);
    static RegValue Qword(uint64_t v);
    static RegValue Text(std::string_view text);
    static RegValue Binary(const void* bytes, size_t count);

    // True, with the number, when the value is of that type and size.
    bool AsDword(uint32_t& v) const;
    bool AsQword(uint64_t& v) const;

    bool operator==(const RegValue&) const = default;
};

enum class RegResult { kOk, kNotFound, kFailed };

class CRegistryStore {
public:
    // mode: of the hive file when it is made; asEngine: work under the
    // engine's own identity even on an impersonating thread.
    explicit CRegistryStore(std::string path, mode_t mode = 0600, bool asEngine = false);

    const std::string& Path() const { return m_path; }

    bool KeyExists(std::string_view key) const;
    // kNotFound when the key or the value is missing (or the file is
    // missing); kFailed when the file cannot be read or parsed.
    RegResult ReadValue(std::string_view key, std::string_view name, RegValue& out) const;
    // Creates the key (and the file and its folder) when missing.
    bool WriteValue(std::string_view key, std::string_view name, const RegValue& value);
    // kNotFound when the key or the value was not there.
    RegResult DeleteValue(std::string_view key, std::string_view name);

private:
    std::string m_path;
    mode_t m_mode;
    bool m_asEngine;
};

enum class eRegistryHive { LocalMachine, CurrentUser };

// "<data folder>/registry-machine.json"; the user's
// "<config folder>/Quillmere/Backup/registry-user.json".
std::string RegistryHivePath(eRegistryHive hive);
CRegistryStore OpenRegistryHive(eRegistryHive hive);
