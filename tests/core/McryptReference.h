// libmcrypt's "rijndael-256" (Rijndael with a 32-byte block): an independent
// implementation that the tests check ours against. Used by tests only.
#pragma once

#include <gtest/gtest.h>
#include <mcrypt.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mcryptref {

using Bytes = std::vector<uint8_t>;

// mode is "cbc" or "ecb" (the vector is ignored for "ecb").
inline Bytes Crypt(bool encrypt, const char* mode, const Bytes& key, const Bytes& vector, Bytes data) {
    std::string algorithm = "rijndael-256", modeName = mode;
    MCRYPT td = mcrypt_module_open(algorithm.data(), nullptr, modeName.data(), nullptr);
    if (td == MCRYPT_FAILED) {
        ADD_FAILURE() << "libmcrypt has no rijndael-256 " << mode;
        return {};
    }
    EXPECT_EQ(mcrypt_enc_get_block_size(td), 32);
    Bytes k = key, iv = vector;
    iv.resize(32);
    EXPECT_EQ(mcrypt_generic_init(td, k.data(), static_cast<int>(k.size()), iv.data()), 0);
    const int length = static_cast<int>(data.size());
    EXPECT_EQ(encrypt ? mcrypt_generic(td, data.data(), length) : mdecrypt_generic(td, data.data(), length), 0);
    mcrypt_generic_deinit(td);
    mcrypt_module_close(td);
    return data;
}

inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace mcryptref
