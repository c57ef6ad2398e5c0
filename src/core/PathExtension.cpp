#include "core/PathExtension.h"

std::string_view PathFindExtension(std::string_view path) {
    size_t dot = std::string_view::npos;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/' || path[i] == ' ') dot = std::string_view::npos;
        else if (path[i] == '.') dot = i;
    }
    return dot == std::string_view::npos ? path.substr(path.size()) : path.substr(dot);
}
