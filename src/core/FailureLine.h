// The engine's failure line: "<source file> failed at line <n>." at level 1,
// naming the place in the source that gave up.
#pragma once

#include <string_view>

#include "core/Log.h"

// The source file as the tree names it ("src/engines/..."), else its base
// name: never the folder it was built in.
constexpr const char* SourceFileName(const char* path) {
    const std::string_view text(path);
    size_t best = std::string_view::npos;
    for (const std::string_view top : {"/src/", "/tools/", "/restore-tool/", "/tests/"}) {
        const size_t at = text.rfind(top);
        if (at != std::string_view::npos && (best == std::string_view::npos || at > best)) best = at;
    }
    if (best != std::string_view::npos) return path + best + 1;
    const size_t slash = text.rfind('/');
    return slash == std::string_view::npos ? path : path + slash + 1;
}

#define SOURCE_FILE (SourceFileName(__FILE__))

#define LOG_FAILURE_LINE() LogMessage(eLogError, "%s failed at line %i.", SOURCE_FILE, __LINE__)
