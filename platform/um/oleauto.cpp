// VARIANTs, SAFEARRAYs and VarBstrCmp. Any thread; one value or array is used by one thread at a time.
#include "um/oleauto.h"

#include <cstdlib>
#include <cstring>

namespace {

// fFeatures: the elements are VARIANTs (otherwise VT_I4).
constexpr USHORT kVariantElements = 0x0800;

// The only types VariantClear and VariantCopy accept; anything else gets DISP_E_BADVARTYPE. The
// only array type is an array of VARIANT.
bool known_type(VARTYPE vt) {
  return vt == VT_EMPTY || vt == VT_I4 || vt == VT_BSTR || vt == (VT_ARRAY | VT_VARIANT);
}

VARIANT* variant_elements(SAFEARRAY* array) { return static_cast<VARIANT*>(array->pvData); }

// The flag is set only by SafeArrayCreate for VT_VARIANT elements.
bool holds_variants(const SAFEARRAY* array) { return (array->fFeatures & kVariantElements) != 0; }

// Frees the array and what its elements own, whatever its locks.
void free_array(SAFEARRAY* array) {
  if (holds_variants(array)) {
    // Clears each element, so nested arrays and BSTRs inside are freed as well.
    for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) VariantClear(&variant_elements(array)[i]);
  }
  std::free(array->pvData);
  std::free(array);
}

}  // namespace

extern "C" {

VOID VariantInit(VARIANTARG* value) {
  // Zeroes the whole VARIANT, so its pointer fields are null before vt is set.
  std::memset(value, 0, sizeof(VARIANT));
  value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* value) {
  if (value == nullptr) return E_INVALIDARG;
  // A value of unknown type is left untouched.
  if (!known_type(value->vt)) return DISP_E_BADVARTYPE;
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  // The array is freed through free_array, whatever its lock count.
  if (value->vt == (VT_ARRAY | VT_VARIANT) && value->parray != nullptr) free_array(value->parray);
  VariantInit(value);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* destination, const VARIANTARG* source) {
  if (destination == nullptr || source == nullptr) return E_INVALIDARG;
  if (!known_type(source->vt)) return DISP_E_BADVARTYPE;
  // Copying a value onto itself is a no-op, so clearing the destination cannot free the source.
  if (destination == source) return S_OK;
  if (const HRESULT cleared = VariantClear(destination); FAILED(cleared)) return cleared;
  // A bitwise copy is enough for VT_EMPTY, VT_I4 and null pointers; BSTRs and arrays are then
  // replaced with deep copies.
  VARIANT copy = *source;
  if (source->vt == VT_BSTR && source->bstrVal != nullptr) {
    copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
    // On this failure the destination has already been cleared to empty.
    if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if (source->vt == (VT_ARRAY | VT_VARIANT) && source->parray != nullptr) {
    if (const HRESULT copied = SafeArrayCopy(source->parray, &copy.parray); FAILED(copied)) return copied;
  }
  *destination = copy;
  return S_OK;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  // Only one dimension is supported, with VT_I4 or VT_VARIANT elements; anything else gets null.
  if (dims != 1 || bounds == nullptr || (vt != VT_I4 && vt != VT_VARIANT)) return nullptr;
  // calloc leaves cLocks and the other fields zero.
  auto* array = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (array == nullptr) return nullptr;
  array->cDims = 1;
  array->fFeatures = vt == VT_VARIANT ? kVariantElements : 0;
  array->cbElements = vt == VT_VARIANT ? sizeof(VARIANT) : sizeof(LONG);
  array->rgsabound[0] = bounds[0];
  // At least one byte, so that an empty array's data is never null.
  array->pvData = std::calloc(bounds[0].cElements == 0 ? 1 : bounds[0].cElements, array->cbElements);
  if (array->pvData == nullptr) {
    std::free(array);
    return nullptr;
  }
  // VT_EMPTY is zero, so the zero-filled elements are empty VARIANTs.
  return array;
}

HRESULT SafeArrayLock(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  ++array->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  // Unlocking below zero is refused, so the count never wraps.
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  // Destroying null succeeds and does nothing.
  if (array == nullptr) return S_OK;
  if (array->cLocks != 0) return DISP_E_ARRAYISLOCKED;
  free_array(array);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
  if (copy == nullptr) return E_INVALIDARG;
  *copy = nullptr;
  if (array == nullptr) return S_OK;
  // The copy takes the source's bound, including its lower bound, and has no locks.
  SAFEARRAY* made = SafeArrayCreate(holds_variants(array) ? VT_VARIANT : VT_I4, 1, array->rgsabound);
  if (made == nullptr) return E_OUTOFMEMORY;
  if (holds_variants(array)) {
    for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) {
      if (const HRESULT copied = VariantCopy(&variant_elements(made)[i], &variant_elements(array)[i]); FAILED(copied)) {
        // On a failed element, the partial copy and everything copied into it so far are freed.
        free_array(made);
        return copied;
      }
    }
  } else {
    // A VT_I4 array is copied byte for byte; for example, 3 elements of 4 bytes each is 12 bytes.
    std::memcpy(made->pvData, array->pvData, size_t{array->rgsabound[0].cElements} * array->cbElements);
  }
  *copy = made;
  return S_OK;
}

// Compares UTF-16 code units one by one, ignoring the locale and flags, so the comparison is
// case-sensitive. When one text is a prefix of the other, the shorter is less; for example,
// "Tellmark" is less than "Tellmarks".
HRESULT VarBstrCmp(BSTR left, BSTR right, LCID, ULONG) {
  const UINT left_length = SysStringLen(left);
  const UINT right_length = SysStringLen(right);
  for (UINT i = 0; i < left_length && i < right_length; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? VARCMP_LT : VARCMP_GT;
  }
  if (left_length == right_length) return VARCMP_EQ;
  return left_length < right_length ? VARCMP_LT : VARCMP_GT;
}

}  // extern "C"
