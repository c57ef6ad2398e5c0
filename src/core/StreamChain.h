// The chains of one transfer:
//
//   upload    source (local or snapshot file) -> compress -> encrypt
//   download  source (remote or local file)   -> decrypt  -> inflate
//
// 1 MiB outermost chunks for the cloud drives, 64 KiB for the local-folder
// drive. A filter is left out when the backup does not ask for it or the
// caller wants the raw file. The chain owns its filters; the source belongs
// to the caller and must outlive the transfer.
//
// A chain may be kept and built again for every file of one thread: its
// filters keep their zlib states and buffers (a reset zlib state writes what
// a fresh one would), so a worker does not allocate, clear and give back
// half a megabyte per file.
//
// Given a compression pool, an upload deflates its chunks on the pool's
// threads (ParallelCompressedStream.h) into the same bytes, and a pipelined
// download inflates them there (ParallelInflatedStream.h); the pool must
// outlive the chain. A pipelined download reads each filter's output on a
// thread of its own (PipeStream.h); Abandon, or the next build, ends them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/CompressedStream.h"
#include "core/CompressionPool.h"
#include "core/EncryptedStream.h"
#include "core/GenericStream.h"
#include "core/ParallelCompressedStream.h"
#include "core/ParallelInflatedStream.h"
#include "core/PipeStream.h"

struct STREAMCHAINOPTIONS {
    bool compress = false;         // the gzip filter
    const uint8_t* key = nullptr;  // the encryption filter when set; 32 bytes, owned by the caller
    bool namesInClear = false;     // no name header is written or expected
    std::string name;              // the plain name an upload's header carries
    int bufferSize = kCloudChainBufferSize;
    // With compress: chunks are deflated on this pool's threads (for large
    // files; null: on the calling thread); a pipelined download inflates
    // runs of them there when the pool has threads enough and a busy place
    // free (CCompressionPool::TakeBusyPlace).
    CCompressionPool* pool = nullptr;
    // A download decrypts and inflates on threads of their own, a few
    // chunks ahead of the caller (for large files; the same bytes).
    bool pipelined = false;
};

class CStreamChain {
public:
    CStreamChain() = default;
    // Ends the transfer in hand, as Abandon does.
    ~CStreamChain();
    CStreamChain(const CStreamChain&) = delete;
    CStreamChain& operator=(const CStreamChain&) = delete;

    // Both return the outermost stream (the source itself when no filter is
    // asked for), with the chunk size set through the whole chain. Building
    // again ends the transfer the chain was built for before.
    CGenericStream& BuildUpload(CGenericStream& source, const STREAMCHAINOPTIONS& options);
    CGenericStream& BuildDownload(CGenericStream& source, const STREAMCHAINOPTIONS& options);

    CGenericStream* Top() const { return m_pTop; }
    // Stops what other threads still do for the transfer in hand (chunks
    // being deflated in parallel, a pipelined download's stages), for a
    // transfer that ends early; it must come before its source goes.
    void Abandon();
    // Whether the upload built last deflates on a pool, or the download
    // inflates on one.
    bool CompressesInParallel() const { return m_bParallel; }
    // The parallel inflater of the download built last, when it has one.
    CParallelInflatedStream* ParallelInflater() { return m_bParallel ? m_parallelInflater.get() : nullptr; }
    // The encryption filter of the chain built last, when it has one (for its
    // size estimate).
    CEncryptedStream* Encryption() { return m_pEncryption; }

private:
    // The filters, made on first use and restarted for every later file.
    CCompressedStream& Deflater();
    CCompressedStream& Inflater();
    CParallelCompressedStream& ParallelDeflater(CCompressionPool& pool);
    CParallelInflatedStream& ParallelInflater(CCompressionPool& pool);
    CEncryptedStream& Encrypter(const uint8_t* key, bool namesInClear);
    CEncryptedStream& Decrypter(const uint8_t* key, bool namesInClear);

    std::optional<CCompressedStream> m_deflater;
    std::optional<CCompressedStream> m_inflater;
    std::optional<CEncryptedStream> m_encrypter;
    std::optional<CEncryptedStream> m_decrypter;
    std::unique_ptr<CParallelCompressedStream> m_parallelDeflater;
    std::unique_ptr<CParallelInflatedStream> m_parallelInflater;
    // After the decrypter (or the source of a plain copy) and after the
    // inflater of a pipelined download.
    std::unique_ptr<CPipeStream> m_decryptedPipe;
    std::unique_ptr<CPipeStream> m_inflatedPipe;
    bool m_bParallel = false;
    // The pool's busy place the parallel inflater holds for the download in hand.
    CCompressionPool* m_pBusyPlace = nullptr;
    CEncryptedStream* m_pEncryption = nullptr;
    CGenericStream* m_pTop = nullptr;
};
