// What the library's path builders share.
#pragma once

#include <string_view>

namespace um_common {

// True when the path ends in a backslash or a slash.
inline bool EndsWithSeparator(std::u16string_view path) { return path.ends_with(u'\\') || path.ends_with(u'/'); }

}  // namespace um_common
