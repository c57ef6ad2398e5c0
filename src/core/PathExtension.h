// The extension of a path as the shell finds it: from the last "." of the
// last component to the end, unless a blank follows that dot ("a.b c" has
// none). A name that starts with its only dot (".profile") is all extension.
#pragma once

#include <string_view>

// The extension with its dot, or an empty view (at the path's end) when
// there is none.
std::string_view PathFindExtension(std::string_view path);
