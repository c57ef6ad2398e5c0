#include "library/KeyExports.h"

#include <string>

#include "core/Log.h"
#include "core/Crypto.h"
#include "core/MachineKey.h"
#include "library/BackupServer.h"
#include "library/ExportSupport.h"

int GenerateEncryptionPassPhraseImpl(const char16_t* passphrase, char16_t** wrapped) {
    if (!wrapped) return eSdkInvalidParameter;
    *wrapped = nullptr;
    const std::u16string_view text = passphrase ? std::u16string_view(passphrase) : std::u16string_view();
    if (text.size() < 5) {
        LogMessage(eLogError, "Error: GenerateEncryptionPassPhrase invalid passphrase (null or len < 5).");
        return eSdkInvalidParameter;
    }
    std::u16string result = WrapPassphrase(text);
    if (result.empty()) {
        // A profile with an empty wrapped form could never be read back.
        LogMessage(eLogError, "Error: GenerateEncryptionPassPhrase failed to wrap the passphrase.");
        return eSdkNotInitialized;
    }
    char16_t* copy = AllocResultString(result);
    WipeString(result);
    if (!copy) {
        LogMessage(eLogError, "Error: GenerateEncryptionPassPhrase failed to alloc %d chars.", 129);
        return eSdkOutOfMemory;
    }
    *wrapped = copy;
    return eSdkOk;
}

int EncryptStringImpl(const char16_t* text, char16_t** encrypted) {
    if (!encrypted) return eSdkInvalidParameter;
    *encrypted = nullptr;
    std::u16string result;
    if (!EncryptWithMachineKey(text ? std::u16string_view(text) : std::u16string_view(), result)) {
        LogMessage(eLogError, "Error: EncryptString failed");
        return eSdkNotInitialized;
    }
    char16_t* copy = AllocResultString(result);
    if (!copy) {
        LogMessage(eLogError, "Error: EncryptString failed to alloc %d chars.", static_cast<int>(result.size() + 1));
        return eSdkOutOfMemory;
    }
    *encrypted = copy;
    return eSdkOk;
}
