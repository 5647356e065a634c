// The dictionary of byte-string keys: entries are variable-size objects of the class whose
// allocator is "tLwo", looked up and added under the dictionary list's lock.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "common/dictionary.h"

#include "common/memory.h"
#include "common/objects.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

// Zeroed, so the value area of a new entry starts empty and its link reads as not linked.
const VarAlloc kDicEntries = {kVarAllocDefaultNonPaged, km::pool_tag("tLwo"), NormalPoolPriority,
                              kVarAllocZero | kVarAllocSizeClasses};

const ObjClass kDicEntryClass = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr, &kDicEntries};

struct DicKey {
  ULONG length;
  const void* bytes;
};

NTSTATUS match_key(PVOID candidate, PVOID key) {
  auto* entry = static_cast<DicEntry*>(candidate);
  auto* sought = static_cast<const DicKey*>(key);
  if (entry->key_length == sought->length && RtlEqualMemory(DicEntryKey(entry), sought->bytes, sought->length)) {
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_FOUND;
}

// A new entry holding the key, linked into the list (which takes its own reference when it holds
// references); null when it cannot be made or linked.
DicEntry* add_entry(Dictionary* dictionary, const DicKey& key) {
  PVOID body;
  SIZE_T size = kDicEntryKeyOffset + SIZE_T{key.length} + dictionary->value_size;
  if (!NT_SUCCESS(obj_create_n(&kDicEntryClass, size, &body))) return nullptr;
  auto* entry = static_cast<DicEntry*>(body);
  entry->dictionary = dictionary;
  entry->key_length = key.length;
  RtlCopyMemory(DicEntryKey(entry), key.bytes, key.length);
  if (!NT_SUCCESS(HashListInsertHead(dictionary->list, entry))) {
    obj_release(entry);
    return nullptr;
  }
  return entry;
}

}  // namespace

bool DicLookupOrAddItem(Dictionary* dictionary, ULONG64 bucket, ULONG key_length, const void* key, BOOLEAN add,
                        DicEntry** entry) {
  if (entry != nullptr) *entry = nullptr;
  if (dictionary == nullptr || (key == nullptr && key_length != 0)) return false;
  HashList* list = dictionary->list;
  DicKey sought = {key_length, key};

  list->lock(list);
  PVOID found;
  NTSTATUS status = HashListFindEntryInBucket(list, bucket, match_key, &sought, nullptr, &found);
  bool result = false;
  if (NT_SUCCESS(status)) {
    if (entry != nullptr) {
      *entry = static_cast<DicEntry*>(found);
    } else if ((list->flags & kHashListReferences) != 0) {
      obj_release(found);
    }
    result = true;
  } else if (status == STATUS_NOT_FOUND && entry != nullptr && add) {
    // Only a key that is truly missing is added: a bucket out of range fails the find otherwise.
    *entry = add_entry(dictionary, sought);
    result = *entry != nullptr;
  }
  list->unlock(list);
  return result;
}
