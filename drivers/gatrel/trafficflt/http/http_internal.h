// What the HTTP parsing sources share: their allocator, and the character classes of header text
// (http_normal_form.h).
#pragma once

#include "common/memory.h"
#include "http_normal_form/http_normal_form.h"
#include "km/types.h"

// "trHH": records, their scratch buffers and the normalised texts.
extern const VarAlloc gHttpHeaderAlloc;

