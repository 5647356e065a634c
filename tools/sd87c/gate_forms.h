// The forms in which the HTTP gate compares a request's host and path with the URL lists and the
// telemetry names (http_normal_form/http_normal_form.h, the gate's own code): the compiler stores
// patterns in them and refuses one no request's form reaches, and nphost brings the URLs it checks
// to them.
#pragma once

#include <string>
#include <string_view>

namespace sd87c {

// The text case-folded as the gate folds a host and a path.
std::string gate_folded(std::string_view text);
// The host as the gate sees it: folded, without a scheme, user information, port, trailing dots
// or a "www." head, an IP literal in its address text.
std::string gate_host(std::string_view host);
// The request target's path as the gate sees it: folded, '/' first, escapes decoded, dot
// segments resolved, runs of '/' collapsed, the fragment cut.
std::string gate_path(std::string_view target);

// Whether some request's host comes to the gate as `host`, in either reading the gate judges a
// request by (the host's form, and a server's reading of a "Host" line in which an '@' follows the
// first ':').
bool gate_host_reached(std::string_view host);
// Whether some request's target comes to the gate as `path` (its path form with the query).
bool gate_path_reached(std::string_view path);

}  // namespace sd87c
