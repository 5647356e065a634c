// nphost: the block page of the active configuration, through Corbel's exports.

#include "block_page.h"

#include <cstdio>
#include <string>

#include "corbel/block_page.h"
#include "corbel/config.h"
#include "km/status.h"

namespace nphost {
namespace {

// Writer callback for the render. The context points at the caller's piece counter, which is
// printed and then incremented, so the pieces are numbered 0, 1, 2 in call order. The data is
// printed with an explicit length, so it needs no terminating null.
NTSTATUS print_piece(PVOID context, const VOID* data, ULONG64 length) {
  std::printf("nphost: block page piece %u: %.*s\n", (*static_cast<unsigned*>(context))++, static_cast<int>(length),
              static_cast<const char*>(data));
  return STATUS_SUCCESS;
}

}  // namespace

bool report_block_page(const DriverImage& corbel, const BlockedUrlQuery& query) {
  auto* get_cfg = corbel.routine<decltype(Config_Get_Active_Cfg)>("Config_Get_Active_Cfg");
  auto* release_cfg = corbel.routine<decltype(Config_Release_Cfg)>("Config_Release_Cfg");
  auto* of_config = corbel.routine<decltype(HTTPBlockedPageData_OfConfig)>("HTTPBlockedPageData_OfConfig");
  auto* is_empty = corbel.routine<decltype(HTTPBlockedPageData_IsEmpty)>("HTTPBlockedPageData_IsEmpty");
  auto* render = corbel.routine<decltype(HTTPBlockedPageData_RenderPage)>("HTTPBlockedPageData_RenderPage");

  // The snapshot is held from here until release_cfg. base comes from it and url points into
  // query's strings, so the render must finish before the release.
  AuthModCfg* cfg = nullptr;
  if (!NT_SUCCESS(get_cfg(&cfg))) return false;
  const HTTPBlockedPageData* base = of_config(cfg);
  const std::string& host = query.host;
  const std::string& path = query.path;
  // The scheme is left empty. Host and path are views of query's strings and are not copied.
  const BlockedUrl url = {{nullptr, 0}, {host.data(), host.size()}, {path.data(), path.size()}};
  std::printf("nphost: block page for %s%s (%s)\n", host.c_str(), path.c_str(),
              is_empty(base) ? "built-in" : "template");
  unsigned piece = 0;
  // The status is kept rather than returned at once, so the snapshot is released whether the
  // render succeeds or fails.
  const NTSTATUS status = render(base, &url, &piece, print_piece);
  release_cfg(&cfg);
  return NT_SUCCESS(status);
}

}  // namespace nphost
