// The chains of one transfer, built on the caller's stack:
//
//   upload    source (local or snapshot file) -> compress -> encrypt
//   download  source (remote or local file)   -> decrypt  -> inflate
//
// 1 MiB outermost chunks for the cloud drives, 64 KiB for the local-folder
// drive. A filter is left out when the backup does not ask for it or the
// caller wants the raw file. The chain owns its filters; the source belongs
// to the caller and must outlive the chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/CompressedStream.h"
#include "core/EncryptedStream.h"
#include "core/GenericStream.h"

struct STREAMCHAINOPTIONS {
    bool compress = false;         // the gzip filter
    const uint8_t* key = nullptr;  // the encryption filter when set; 32 bytes, owned by the caller
    bool namesInClear = false;     // no name header is written or expected
    std::string name;              // the plain name an upload's header carries
    int bufferSize = kCloudChainBufferSize;
};

class CStreamChain {
public:
    CStreamChain() = default;
    CStreamChain(const CStreamChain&) = delete;
    CStreamChain& operator=(const CStreamChain&) = delete;

    // Both return the outermost stream (the source itself when no filter is
    // asked for), with the chunk size set through the whole chain.
    CGenericStream& BuildUpload(CGenericStream& source, const STREAMCHAINOPTIONS& options);
    CGenericStream& BuildDownload(CGenericStream& source, const STREAMCHAINOPTIONS& options);

    CGenericStream* Top() const { return m_pTop; }
    // The encryption filter, when the chain has one (for its size estimate).
    CEncryptedStream* Encryption() { return m_encrypted ? &*m_encrypted : nullptr; }

private:
    void Reset();

    std::optional<CCompressedStream> m_compressed;
    std::optional<CEncryptedStream> m_encrypted;
    CGenericStream* m_pTop = nullptr;
};
