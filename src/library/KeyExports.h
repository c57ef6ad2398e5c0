// The bodies of the key exports: the wrapped form of a pass phrase, and the
// machine-bound text form of a text. Neither logs what it protects.
#pragma once

#include "Backup.h"

int GenerateEncryptionPassPhraseImpl(const char16_t* passphrase, char16_t** wrapped);
int EncryptStringImpl(const char16_t* text, char16_t** encrypted);
