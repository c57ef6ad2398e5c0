// libBackup.so loaded with dlopen, as a host loads it, with its exports.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "Backup.h"

namespace testsupport {

class LoadedLibrary {
public:
    explicit LoadedLibrary(const char* path) : m_handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!m_handle) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
        Initialize = Get<decltype(::Initialize)>("Initialize");
        Uninitialize = Get<decltype(::Uninitialize)>("Uninitialize");
        FreeResultString = Get<decltype(::FreeResultString)>("FreeResultString");
    }
    ~LoadedLibrary() {
        // Left loaded: the library keeps process-wide state until exit.
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    template <typename Fn>
    Fn* Get(const char* name) const {
        void* sym = dlsym(m_handle, name);
        if (!sym) throw std::runtime_error(std::string("missing export ") + name);
        return reinterpret_cast<Fn*>(sym);
    }

    decltype(::Initialize)* Initialize;
    decltype(::Uninitialize)* Uninitialize;
    decltype(::FreeResultString)* FreeResultString;

private:
    void* m_handle;
};

}  // namespace testsupport
