// Registry key paths: which roots are known and how every spelling maps onto the kernel form.
#include <array>

#include "base/registry.h"
#include "base/text.h"

namespace platform {
namespace {

struct RootSpelling {
  std::u16string_view spelling;
  std::u16string_view kernel_path;
};

// The kernel forms come first so they are also how the roots are spelled in canonical paths.
constexpr std::array kRoots = {
    RootSpelling{u"\\Registry\\Machine", u"\\Registry\\Machine"},
    RootSpelling{u"\\Registry\\User", u"\\Registry\\User"},
    RootSpelling{u"HKEY_LOCAL_MACHINE", u"\\Registry\\Machine"},
    RootSpelling{u"HKLM", u"\\Registry\\Machine"},
    RootSpelling{u"HKEY_USERS", u"\\Registry\\User"},
    RootSpelling{u"HKU", u"\\Registry\\User"},
    // There is no logged-on user: the current user is the default profile.
    RootSpelling{u"HKEY_CURRENT_USER", u"\\Registry\\User\\.DEFAULT"},
    RootSpelling{u"HKCU", u"\\Registry\\User\\.DEFAULT"},
};

bool starts_with_nocase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool is_line_text(std::u16string_view text) {
  return text.find_first_of(std::u16string_view(u"\0\r\n", 3)) == std::u16string_view::npos && is_valid_utf16(text);
}

std::optional<std::u16string> canonical_key_path(std::u16string_view path) {
  for (const RootSpelling& root : kRoots) {
    if (!starts_with_nocase(path, root.spelling)) continue;
    std::u16string_view rest = path.substr(root.spelling.size());
    if (!rest.empty() && rest.front() != u'\\') continue;  // "HKLMX" is not "HKLM"

    std::u16string canonical(root.kernel_path);
    while (!rest.empty()) {
      rest.remove_prefix(1);  // the backslash before the component
      const std::size_t end = rest.find(u'\\');
      const std::u16string_view component = rest.substr(0, end);
      if (component.empty() || !is_line_text(component)) return std::nullopt;
      canonical += u'\\';
      canonical += component;
      rest.remove_prefix(component.size());
    }
    return canonical;
  }
  return std::nullopt;
}

}  // namespace platform
