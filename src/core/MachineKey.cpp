#include "core/MachineKey.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

#include "core/BlockDevice.h"
#include "core/Configuration.h"
#include "core/Crypto.h"
#include "core/Utils.h"
#include "platform/Text.h"

namespace {

constexpr int kBlock = 32;

// The built-in fallback text, kept only in this masked form.
constexpr uint16_t kFallbackCodes[] = {241, 194, 183, 173, 205, 225, 227, 232, 233, 238, 229,
                                       173, 198, 225, 236, 236, 226, 225, 227, 235, 128};

struct FallbackSetting {
    std::mutex lock;
    std::u16string value;
};

FallbackSetting& Fallback() {
    static FallbackSetting setting;
    return setting;
}

void Wipe(std::string& s) {
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

template <typename T>
void Wipe(std::vector<T>& v) {
    OPENSSL_cleanse(v.data(), v.size() * sizeof(T));
    v.clear();
}

// The device of the folder, or of its nearest existing parent, so that the
// answer does not change when the folder is created later.
bool FolderDevice(const std::string& folder, dev_t& device) {
    std::string path = folder;
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return false;
        std::string parent = GetParentPath(path);
        if (parent.empty() || parent == path) return false;
        path = std::move(parent);
    }
    device = st.st_dev;
    return true;
}

}  // namespace

bool GetVolumeDiskSerial(const std::string& folder, std::u16string& serial, const std::string& sysfsRoot) {
    serial.clear();
    dev_t device = 0;
    if (folder.empty() || !FolderDevice(folder, device)) return false;
    const std::string disk = WholeDiskFolder(BlockDeviceFolder(sysfsRoot, ::major(device), ::minor(device)));
    if (disk.empty()) return false;
    const std::string text = ReadDiskSerial(disk);
    if (text.empty()) return false;
    serial.assign(text.begin(), text.end());  // printable ASCII only
    return true;
}

std::u16string BuildMaskedString(const uint16_t* codes) {
    std::u16string text;
    if (!codes) return text;
    for (; *codes != 128; ++codes) text.push_back(static_cast<char16_t>(*codes - 128));
    return text;
}

void WipeString(std::u16string& text) {
    OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

std::u16string GetMachineKeyFallbackText() {
    FallbackSetting& setting = Fallback();
    std::lock_guard<std::mutex> guard(setting.lock);
    return setting.value.empty() ? BuildMaskedString(kFallbackCodes) : setting.value;
}

void SetMachineKeyFallbackText(std::u16string_view text) {
    FallbackSetting& setting = Fallback();
    std::lock_guard<std::mutex> guard(setting.lock);
    WipeString(setting.value);
    setting.value.assign(text);
}

bool DeriveMachineKey(uint8_t* key, const MachineKeySource& source) {
    if (!key) return false;
    const std::string folder = source.folder.empty() ? GetDataFolder() : source.folder;
    if (folder.empty()) return false;
    std::u16string text;
    if (!GetVolumeDiskSerial(folder, text, source.sysfsRoot.empty() ? std::string("/sys") : source.sysfsRoot))
        text = GetMachineKeyFallbackText();
    std::string bytes = platform::Utf16ToLeBytes(text);
    const bool ok = bytes.size() <= static_cast<size_t>(INT_MAX) && DeriveKey(bytes.data(), static_cast<int>(bytes.size()), key);
    Wipe(bytes);
    WipeString(text);
    return ok;
}

bool EncryptWithMachineKey(std::u16string_view text, std::u16string& out, const MachineKeySource& source) {
    out.clear();
    // The reader ends the text at its first zero code unit, so a text that
    // holds one could never be read back as it was given.
    if (text.find(u'\0') != std::u16string_view::npos) return false;
    std::string plain = platform::Utf16ToLeBytes(text);
    // Always 1 to 32 zero bytes: the reader stops at the first zero code unit.
    plain.append(kBlock - plain.size() % kBlock, '\0');
    bool ok = plain.size() <= static_cast<size_t>(INT_MAX - kBlock);
    SecretKey key;
    std::vector<uint8_t> sealed;
    if (ok) ok = DeriveMachineKey(key.bytes, source);
    if (ok) {
        sealed.resize(plain.size() + kBlock);
        const int length = static_cast<int>(plain.size());
        ok = EncryptBuffer(plain.data(), sealed.data(), length, length + kBlock, key.bytes);
    }
    Wipe(plain);
    if (!ok) return false;
    const std::string hex = BytesToHexString(sealed.data(), sealed.size());
    out.assign(hex.begin(), hex.end());
    return true;
}

bool DecryptWithMachineKey(std::u16string_view text, std::u16string& out, const MachineKeySource& source) {
    out.clear();
    const size_t n = text.size() / 2;
    if (n <= static_cast<size_t>(kBlock) || n > static_cast<size_t>(INT_MAX)) return false;
    // The text form is hexadecimal; anything else is not one of ours.
    if (!IsHexDigits(text)) return false;
    std::vector<uint8_t> sealed(n);
    if (!HexStringToBytes(text, sealed.data(), n)) return false;
    SecretKey key;
    if (!DeriveMachineKey(key.bytes, source)) return false;
    std::vector<uint8_t> plain(n - kBlock);
    bool ok = DecryptBuffer(sealed.data(), plain.data(), static_cast<int>(n), static_cast<int>(n - kBlock), key.bytes);
    if (ok) {
        // The text, then 1 to 32 zero bytes and nothing else: other
        // plaintext comes from another key or a damaged text.
        size_t end = 0;
        while (end + 1 < plain.size() && (plain[end] | plain[end + 1]) != 0) end += 2;
        ok = plain.size() - end >= 1 && plain.size() - end <= static_cast<size_t>(kBlock);
        for (size_t i = end; ok && i < plain.size(); ++i) ok = plain[i] == 0;
        for (size_t i = 0; ok && i < end; i += 2) out.push_back(static_cast<char16_t>(plain[i] | (plain[i + 1] << 8)));
    }
    Wipe(plain);
    if (!ok) WipeString(out);
    return ok;
}
