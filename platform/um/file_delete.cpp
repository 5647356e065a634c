/*
 * Deletes a file named by a wide path, first mapped to a host path, and returns FALSE with the
 * last error set when it fails.
 */
#include <filesystem>
#include <optional>

#include "host_path.h"
#include "um/file.h"
#include "um/last_error.h"

extern "C" {

BOOL DeleteFileW(LPCWSTR file_name) {
  DWORD error = ERROR_SUCCESS;
  const std::optional<std::filesystem::path> path = um::host_path(file_name, error);
  std::error_code failure;
  if (path) {
    // symlink_status does not follow links, so a link itself is removed. A missing target gives
    // FILE_NOT_FOUND under an existing directory, otherwise PATH_NOT_FOUND.
    const std::filesystem::file_status status = std::filesystem::symlink_status(*path, failure);
    if (!std::filesystem::exists(status)) {
      error = std::filesystem::is_directory(path->parent_path(), failure) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    } else if (std::filesystem::is_directory(status)) {
      error = ERROR_ACCESS_DENIED;
    } else if (!std::filesystem::remove(*path, failure)) {
      error = ERROR_ACCESS_DENIED;
    } else {
      return TRUE;
    }
  }
  SetLastError(error);
  return FALSE;
}

}  // extern "C"
