// The machine-bound key: D of the serial number of the disk that holds the
// engine's data folder, read from sysfs, or of the fallback text when no
// serial can be read. It protects the account names and tokens that profiles
// keep, in the machine-key text form: upper-case hexadecimal of an encrypted
// buffer over the text's UTF-16LE bytes and 1 to 32 zero bytes of padding.
// Nothing here logs; no function keeps state but the fallback setting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Where the serial is looked for. Empty members take the defaults: the
// data folder (the configured one, else the default, GetDataFolder) and "/sys".
struct MachineKeySource {
    std::string folder;
    std::string sysfsRoot;
};

// The serial of the whole disk under the folder (or its nearest existing
// parent): the block device of the folder's file system is followed through
// device-mapper and RAID members and from a partition to its disk, whose
// "device/serial", "serial", "device/vpd_pg80", "wwid" or "device/wwid" gives
// the text, trimmed. False when none of them holds a printable text.
bool GetVolumeDiskSerial(const std::string& folder, std::u16string& serial, const std::string& sysfsRoot = "/sys");

// The text of a table of character codes stored with 128 added, ended by 128.
std::u16string BuildMaskedString(const uint16_t* codes);
// Overwrites every character with 0 and empties the text.
void WipeString(std::u16string& text);

// The text the key is derived from when no disk serial can be read: a setting
// of the installation whose default is the built-in text, so texts encrypted
// before still read back. An empty value restores the default.
std::u16string GetMachineKeyFallbackText();
void SetMachineKeyFallbackText(std::u16string_view text);

bool DeriveMachineKey(uint8_t* key, const MachineKeySource& source = {});

// The machine-key text form of a text, and back. Reading fails unless the
// text has an even number of hexadecimal characters standing for more than
// 32 bytes that decrypt to a text followed by 1 to 32 zero bytes and nothing
// else (so a wrong key is mostly found out). A text holding a zero code unit
// has no text form: writing it fails.
bool EncryptWithMachineKey(std::u16string_view text, std::u16string& out, const MachineKeySource& source = {});
bool DecryptWithMachineKey(std::u16string_view text, std::u16string& out, const MachineKeySource& source = {});
