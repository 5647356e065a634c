// The record-layout validator (RecordLayout_Validate) and the checked readers of references.
// Like the container walk it depends on nothing but its input, so the fuzz target builds it alone.
//
// Every sum is taken in 64 bits: offset + length, offset + 8 x count, the variable part's start
// + V. A count near 2^32 or an offset near 2^32 would wrap a 32-bit sum back inside the record
// and let a later read run past it.
//
// Kernel mode, any IRQL at which the record may be touched.

#include "sd87/record_layout.h"

namespace {

// A record's variable part, as located and checked against the record (steps 1 and 2).
struct VariablePart {
  const UCHAR* start;
  ULONG64 length;  // V
};

bool below_limit(ULONG64 value) { return value < RECORD_LAYOUT_LIMIT; }

// Step 1 and 2. Also refuses a layout whose V field lies outside this payload, which the layout
// tables never do but which would otherwise be a read beyond the record.
bool locate_variable_part(const UCHAR* payload, ULONG64 size, const RecordLayout& layout, VariablePart* part) {
  if (size < layout.minimum_size || !below_limit(size)) return false;
  if (layout.var_length_offset < 0) return false;
  const ULONG64 length_field = static_cast<ULONG64>(layout.var_length_offset);
  const ULONG64 start = length_field + sizeof(ULONG);
  if (start > size) return false;
  const ULONG64 length = read_le32(payload + length_field);
  if (!below_limit(length) || size < start + length) return false;
  *part = {payload + start, length};
  return true;
}

// Step 3: an item of `length` bytes at `offset` of the variable part.
bool item_fits(ULONG64 offset, ULONG64 length, const VariablePart& part) {
  return below_limit(offset) && below_limit(length) && offset + length <= part.length;
}

// Whether the `width` bytes of a reference at `ref_offset` of the payload can be read.
bool reference_readable(ULONG64 ref_offset, ULONG64 width, ULONG64 size) { return ref_offset + width <= size; }

bool read_blob_ref(const UCHAR* payload, ULONG64 size, ULONG ref_offset, const VariablePart& part, BlobRef* ref) {
  if (!reference_readable(ref_offset, BLOB_REF_SIZE, size)) return false;
  *ref = ReadBlobRef(payload + ref_offset);
  return item_fits(ref->offset, ref->length, part);
}

// Steps 3 and 4 up to the element table: the reference itself fits, and so do its count elements
// (8 x count in 64 bits; a count of 2^27 or more never fits below 2^30).
bool read_array_ref(const UCHAR* payload, ULONG64 size, ULONG ref_offset, const VariablePart& part,
                    BlobArrayRef* array) {
  if (!reference_readable(ref_offset, BLOB_ARRAY_REF_SIZE, size)) return false;
  *array = ReadBlobArrayRef(payload + ref_offset);
  if (!item_fits(array->offset, array->length, part)) return false;
  const ULONG64 table_size = ULONG64{BLOB_ARRAY_ELEMENT_SIZE} * array->count;
  return array->offset + table_size <= part.length;
}

// Step 4 for one element of an array whose table is known to fit.
bool read_array_element(const BlobArrayRef& array, ULONG index, const VariablePart& part, BlobArrayElement* element) {
  *element = ReadBlobArrayElement(part.start + array.offset + ULONG64{BLOB_ARRAY_ELEMENT_SIZE} * index);
  return item_fits(element->offset, element->length, part);
}

bool validate_reference(const UCHAR* payload, ULONG64 size, ULONG descriptor, const VariablePart& part) {
  const ULONG ref_offset = descriptor & RECORD_LAYOUT_OFFSET_MASK;
  switch (descriptor & RECORD_LAYOUT_KIND_MASK) {
    case RECORD_LAYOUT_BLOB_REF: {
      BlobRef ref;
      return read_blob_ref(payload, size, ref_offset, part, &ref);
    }
    case RECORD_LAYOUT_BLOB_ARRAY_REF: {
      BlobArrayRef array;
      if (!read_array_ref(payload, size, ref_offset, part, &array)) return false;
      for (ULONG index = 0; index < array.count; ++index) {
        BlobArrayElement element;
        if (!read_array_element(array, index, part, &element)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

bool validate(const UCHAR* payload, ULONG64 size, const RecordLayout& layout) {
  VariablePart part;
  if (!locate_variable_part(payload, size, layout, &part)) return false;
  if (layout.reference_count != 0 && layout.references == nullptr) return false;
  for (ULONG i = 0; i < layout.reference_count; ++i) {
    if (!validate_reference(payload, size, layout.references[i], part)) return false;
  }
  return true;
}

}  // namespace

BOOLEAN RecordLayout_Validate(const VOID* payload, ULONG64 size, const RecordLayout* layout) {
  if (payload == nullptr || layout == nullptr) return FALSE;
  return validate(static_cast<const UCHAR*>(payload), size, *layout) ? TRUE : FALSE;
}

BOOLEAN RecordLayout_GetBlob(const VOID* payload, ULONG64 size, const RecordLayout* layout, ULONG ref_offset,
                             const UCHAR** data, ULONG* length) {
  if (payload == nullptr || layout == nullptr || data == nullptr || length == nullptr) return FALSE;
  const auto* bytes = static_cast<const UCHAR*>(payload);
  VariablePart part;
  BlobRef ref;
  if (!locate_variable_part(bytes, size, *layout, &part) || !read_blob_ref(bytes, size, ref_offset, part, &ref)) {
    return FALSE;
  }
  *data = part.start + ref.offset;
  *length = ref.length;
  return TRUE;
}

BOOLEAN RecordLayout_GetArray(const VOID* payload, ULONG64 size, const RecordLayout* layout, ULONG ref_offset,
                              BlobArrayRef* array) {
  if (payload == nullptr || layout == nullptr || array == nullptr) return FALSE;
  const auto* bytes = static_cast<const UCHAR*>(payload);
  VariablePart part;
  return locate_variable_part(bytes, size, *layout, &part) && read_array_ref(bytes, size, ref_offset, part, array)
             ? TRUE
             : FALSE;
}

BOOLEAN RecordLayout_GetArrayItem(const VOID* payload, ULONG64 size, const RecordLayout* layout, ULONG ref_offset,
                                  ULONG index, const UCHAR** data, ULONG* length) {
  if (payload == nullptr || layout == nullptr || data == nullptr || length == nullptr) return FALSE;
  const auto* bytes = static_cast<const UCHAR*>(payload);
  VariablePart part;
  BlobArrayRef array;
  BlobArrayElement element;
  if (!locate_variable_part(bytes, size, *layout, &part) || !read_array_ref(bytes, size, ref_offset, part, &array) ||
      index >= array.count || !read_array_element(array, index, part, &element)) {
    return FALSE;
  }
  *data = part.start + element.offset;
  *length = element.length;
  return TRUE;
}
