#include "core/StreamChain.h"

namespace {

CCompressedStream& Restarted(std::optional<CCompressedStream>& filter, bool compress) {
    if (filter) filter->Restart();
    else filter.emplace(compress);
    return *filter;
}

CEncryptedStream& Restarted(std::optional<CEncryptedStream>& filter, bool encrypt, const uint8_t* key,
                            bool namesInClear) {
    if (filter) filter->Restart(key, namesInClear);
    else filter.emplace(encrypt, key, namesInClear);
    return *filter;
}

}  // namespace

CCompressedStream& CStreamChain::Deflater() { return Restarted(m_deflater, true); }
CCompressedStream& CStreamChain::Inflater() { return Restarted(m_inflater, false); }

CParallelCompressedStream& CStreamChain::ParallelDeflater(CCompressionPool& pool) {
    if (m_parallelDeflater && &m_parallelDeflater->Pool() == &pool) m_parallelDeflater->Restart();
    else m_parallelDeflater = std::make_unique<CParallelCompressedStream>(pool);
    return *m_parallelDeflater;
}

CParallelInflatedStream& CStreamChain::ParallelInflater(CCompressionPool& pool) {
    if (m_parallelInflater && &m_parallelInflater->Pool() == &pool) m_parallelInflater->Restart();
    else m_parallelInflater = std::make_unique<CParallelInflatedStream>(pool);
    return *m_parallelInflater;
}

CStreamChain::~CStreamChain() { Abandon(); }

void CStreamChain::Abandon() {
    if (m_parallelDeflater) m_parallelDeflater->Abandon();
    // Every stage is told first, so none waits on another that already
    // ended; the outer one reads the inner one and is joined first.
    if (m_inflatedPipe) m_inflatedPipe->RequestStop();
    if (m_decryptedPipe) m_decryptedPipe->RequestStop();
    if (m_inflatedPipe) m_inflatedPipe->Join();
    if (m_decryptedPipe) m_decryptedPipe->Join();
    // Read by the inflated pipe's thread: its runs go once that thread has.
    if (m_parallelInflater) m_parallelInflater->Abandon();
    if (m_pBusyPlace) m_pBusyPlace->GiveBusyPlace();
    m_pBusyPlace = nullptr;
}

CEncryptedStream& CStreamChain::Encrypter(const uint8_t* key, bool namesInClear) {
    return Restarted(m_encrypter, true, key, namesInClear);
}

CEncryptedStream& CStreamChain::Decrypter(const uint8_t* key, bool namesInClear) {
    return Restarted(m_decrypter, false, key, namesInClear);
}

CGenericStream& CStreamChain::BuildUpload(CGenericStream& source, const STREAMCHAINOPTIONS& options) {
    m_pEncryption = nullptr;
    Abandon();
    CGenericStream* top = &source;
    // The deflater's own chunk size: what the encryption filter asks of it.
    const int deflaterSize = options.key ? EncryptInnerSize(options.bufferSize) : options.bufferSize;
    m_bParallel = options.compress && options.pool && CParallelCompressedStream::Supports(deflaterSize) &&
                  options.pool->WritesSerialBytes();
    if (m_bParallel) {
        CParallelCompressedStream& deflater = ParallelDeflater(*options.pool);
        deflater.SetInner(top);
        top = &deflater;
    } else if (options.compress) {
        CCompressedStream& deflater = Deflater();
        deflater.SetInner(top);
        top = &deflater;
    }
    if (options.key) {
        CEncryptedStream& encrypter = Encrypter(options.key, options.namesInClear);
        encrypter.SetName(options.name);
        encrypter.SetInner(top);
        m_pEncryption = &encrypter;
        top = &encrypter;
    }
    top->SetBufferSize(options.bufferSize);
    m_pTop = top;
    return *top;
}

CGenericStream& CStreamChain::BuildDownload(CGenericStream& source, const STREAMCHAINOPTIONS& options) {
    m_pEncryption = nullptr;
    Abandon();
    m_bParallel = false;
    // A stage whose thread cannot start is read on the caller's thread.
    const auto pipe = [](std::unique_ptr<CPipeStream>& stage, CGenericStream* inner) {
        if (!stage) stage = std::make_unique<CPipeStream>();
        stage->SetInner(inner);
        return stage.get();
    };
    CGenericStream* top = &source;
    CPipeStream* decrypted = nullptr;
    CPipeStream* inflated = nullptr;
    // A plain copy's reads go ahead of its writes.
    if (options.pipelined && !options.key && !options.compress) top = decrypted = pipe(m_decryptedPipe, top);
    if (options.key) {
        CEncryptedStream& decrypter = Decrypter(options.key, options.namesInClear);
        decrypter.SetInner(top);
        m_pEncryption = &decrypter;
        top = &decrypter;
        if (options.pipelined) top = decrypted = pipe(m_decryptedPipe, top);
    }
    if (options.compress) {
        m_bParallel = options.pipelined && options.pool &&
                      CParallelInflatedStream::Worthwhile(options.pool->ThreadCount()) && options.pool->TakeBusyPlace();
        if (m_bParallel) {
            m_pBusyPlace = options.pool;
            CParallelInflatedStream& inflater = ParallelInflater(*options.pool);
            inflater.SetInner(top);
            top = &inflater;
        } else {
            CCompressedStream& inflater = Inflater();
            inflater.SetInner(top);
            top = &inflater;
        }
        if (options.pipelined) top = inflated = pipe(m_inflatedPipe, top);
    }
    top->SetBufferSize(options.bufferSize);
    // The inner stage first: the outer one's thread reads it at once.
    if (decrypted) decrypted->Start();
    if (inflated) inflated->Start();
    m_pTop = top;
    return *top;
}
