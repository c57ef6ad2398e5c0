#include "core/StreamChain.h"

void CStreamChain::Reset() {
    m_encrypted.reset();
    m_compressed.reset();
    m_pTop = nullptr;
}

CGenericStream& CStreamChain::BuildUpload(CGenericStream& source, const STREAMCHAINOPTIONS& options) {
    Reset();
    CGenericStream* top = &source;
    if (options.compress) {
        m_compressed.emplace(true);
        m_compressed->SetInner(top);
        top = &*m_compressed;
    }
    if (options.key) {
        m_encrypted.emplace(true, options.key, options.namesInClear);
        m_encrypted->SetName(options.name);
        m_encrypted->SetInner(top);
        top = &*m_encrypted;
    }
    top->SetBufferSize(options.bufferSize);
    m_pTop = top;
    return *top;
}

CGenericStream& CStreamChain::BuildDownload(CGenericStream& source, const STREAMCHAINOPTIONS& options) {
    Reset();
    CGenericStream* top = &source;
    if (options.key) {
        m_encrypted.emplace(false, options.key, options.namesInClear);
        m_encrypted->SetInner(top);
        top = &*m_encrypted;
    }
    if (options.compress) {
        m_compressed.emplace(false);
        m_compressed->SetInner(top);
        top = &*m_compressed;
    }
    top->SetBufferSize(options.bufferSize);
    m_pTop = top;
    return *top;
}
