// What the HTTP parsing sources share: their allocator, and the character classes of header text
// (http_normal_form.h).
#pragma once

#include "common/memory.h"
#include "http_normal_form/http_normal_form.h"
#include "km/types.h"

// "trHH": records, their scratch buffers and the normalised texts.
extern const VarAlloc gHttpHeaderAlloc;

// The text without the spaces and tabs around it.
VOID HttpTrimBlanks(PCCH* text, SIZE_T* length);
// Whether the last coding of a comma-separated list, blanks trimmed, is "chunked" (without case).
bool HttpLastCodingIsChunked(PCCH value, SIZE_T length);

