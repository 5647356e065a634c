// URL path normalisation.

#include <cstring>

#include "http_normal_form/http_normal_form.h"

namespace {

// Percent escapes of two hex digits decoded in place; any other '%' stays. The new length.
SIZE_T percent_decode(PCHAR path, SIZE_T length) {
  SIZE_T out = 0;
  for (SIZE_T in = 0; in < length; ++out) {
    if (path[in] == '%' && length - in >= 3 && http_is_hex_digit(path[in + 1]) && http_is_hex_digit(path[in + 2])) {
      path[out] = static_cast<CHAR>(http_hex_value(path[in + 1]) * 16 + http_hex_value(path[in + 2]));
      in += 3;
    } else {
      path[out] = path[in++];
    }
  }
  return out;
}

// Resolves the segments of a path that begins with '/' in place: '\' as '/', runs of '/' as one,
// "." segments removed, ".." segments taking the segment before them (never above the root); a
// trailing "." or ".." leaves a trailing '/'. The new length.
SIZE_T resolve_segments(PCHAR path, SIZE_T length) {
  for (SIZE_T i = 0; i < length; ++i) {
    if (path[i] == '\\') path[i] = '/';
  }
  SIZE_T out = 0;  // path[0, out) is the resolved path, always beginning with '/'
  SIZE_T in = 0;
  while (in < length) {
    // Here path[in] is '/': skip the run, take the segment after it.
    while (in < length && path[in] == '/') ++in;
    SIZE_T end = in;
    while (end < length && path[end] != '/') ++end;
    const SIZE_T segment = end - in;
    if (segment == 1 && path[in] == '.') {
      if (out == 0 || path[out - 1] != '/') path[out++] = '/';
      in = end;
      continue;
    }
    if (segment == 2 && path[in] == '.' && path[in + 1] == '.') {
      // Back to the '/' in front of the segment before (the root stays).
      while (out > 0 && path[out - 1] == '/') --out;
      while (out > 0 && path[out - 1] != '/') --out;
      if (out == 0) path[out++] = '/';
      in = end;
      continue;
    }
    if (out == 0 || path[out - 1] != '/') path[out++] = '/';
    std::memmove(path + out, path + in, segment);
    out += segment;
    in = end;
  }
  if (out == 0) path[out++] = '/';
  return out;
}

}  // namespace

SIZE_T HttpNormalUrlPathInPlace(PCHAR text, SIZE_T length) {
  SIZE_T size = length;
  if (length == 0 || text[0] != '/') {
    if (length != 0) std::memmove(text + 1, text, length);
    text[0] = '/';
    ++size;
  }

  // The fragment goes; the query is from the first '?' before it.
  SIZE_T end = 0;
  while (end < size && text[end] != '#') ++end;
  size = end;
  SIZE_T query = 0;
  while (query < size && text[query] != '?') ++query;
  const SIZE_T query_length = size - query;

  SIZE_T path = percent_decode(text, query);
  HttpLowerCase(text, path);
  path = resolve_segments(text, path);
  if (query_length == 0) {
    while (path > 1 && text[path - 1] == '/') --path;
  } else {
    HttpLowerCase(text + query, query_length);
    std::memmove(text + path, text + query, query_length);
  }
  return path + query_length;
}
