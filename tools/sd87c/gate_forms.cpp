// The gate's forms of hosts and paths. See gate_forms.h.

#include "gate_forms.h"

#include <algorithm>

#include "http_normal_form/http_normal_form.h"

namespace sd87c {

std::string gate_folded(std::string_view text) {
  std::string folded(text);
  HttpLowerCase(folded.data(), folded.size());
  return folded;
}

std::string gate_host(std::string_view host) {
  std::string form(std::max<size_t>(host.size(), kHttpHostScratchSize), '\0');
  host.copy(form.data(), host.size());
  form.resize(HttpNormalHostInPlace(form.data(), host.size()));
  return form;
}

std::string gate_path(std::string_view target) {
  std::string form(target.size() + 1, '\0');
  target.copy(form.data(), target.size());
  form.resize(HttpNormalUrlPathInPlace(form.data(), target.size()));
  return form;
}

}  // namespace sd87c
