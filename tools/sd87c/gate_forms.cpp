// The gate's forms of hosts and paths. See gate_forms.h.

#include "gate_forms.h"

#include <algorithm>

#include "http_normal_form/http_normal_form.h"

namespace sd87c {

namespace {

// The host's form that `form` (one of the gate's readings) gives it.
std::string host_form(SIZE_T (*form)(PCHAR, SIZE_T), std::string_view host) {
  std::string text(std::max<size_t>(host.size(), kHttpHostScratchSize), '\0');
  host.copy(text.data(), host.size());
  text.resize(form(text.data(), host.size()));
  return text;
}

// The path with each '%', '?' and '#' escaped: the gate's decoding gives it back, and none of
// its bytes starts a query or a fragment.
std::string escaped_path(std::string_view path) {
  std::string escaped;
  for (const char c : path) {
    if (c == '%') {
      escaped += "%25";
    } else if (c == '?') {
      escaped += "%3f";
    } else if (c == '#') {
      escaped += "%23";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string gate_folded(std::string_view text) {
  std::string folded(text);
  HttpLowerCase(folded.data(), folded.size());
  return folded;
}

std::string gate_host(std::string_view host) { return host_form(HttpNormalHostInPlace, host); }

std::string gate_path(std::string_view target) {
  std::string form(target.size() + 1, '\0');
  target.copy(form.data(), target.size());
  form.resize(HttpNormalUrlPathInPlace(form.data(), target.size()));
  return form;
}

bool gate_host_reached(std::string_view host) {
  const std::string wanted(host);
  // Sent as it is, behind a "www." head the form drops (before a port, which keeps a trailing
  // blank), and in brackets (an IPv6 address's text).
  for (const std::string& sent : {wanted, "www." + wanted + ":80", "[" + wanted + "]"}) {
    if (host_form(HttpNormalHostInPlace, sent) == wanted) return true;
  }
  // A "Host" line whose port an '@' follows, read as a server reads it: up to the first ':', the
  // user information kept.
  for (const std::string& sent : {wanted + ":80@z", "www." + wanted + ":80@z"}) {
    if (host_form(HttpServerHostInPlace, sent) == wanted) return true;
  }
  return false;
}

bool gate_path_reached(std::string_view path) {
  // The query starts at the first '?' a target sends unescaped: try each '?' of the path, and none.
  for (size_t query = path.find('?');; query = path.find('?', query + 1)) {
    const size_t split = std::min(query, path.size());
    if (gate_path(escaped_path(path.substr(0, split)) + std::string(path.substr(split))) == path) return true;
    if (query == std::string_view::npos) return false;
  }
}

}  // namespace sd87c
