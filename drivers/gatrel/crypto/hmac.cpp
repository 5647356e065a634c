// HMAC contexts, their flat copies and their clean-up.

#include "crypto/hmac.h"

#include "crypto_alloc.h"
#include "km/rtl.h"

namespace {

// Keys HMAC contexts and finishes MACs over digest method records, and makes flat copies of a
// keyed context that callers feed separately. Hmac_Init hashes an over-long key, then absorbs the
// key XOR the inner pad into the inner state and the key XOR the outer pad into the outer state.
// Hmac_Final finishes the inner digest and feeds it to the outer one. Hmac_CopyInto lays out the
// context and then the inner and outer states in one caller block. Hmac_CopyAlloc does the same in
// allocated memory. copy_kind records which of these a context is, and Hmac_Cleanup uses it to
// clear, free, or clean up each state.
constexpr UCHAR kInnerPad = 0x36;
constexpr UCHAR kOuterPad = 0x5c;
constexpr SIZE_T kKeyBlock = 64;
constexpr SIZE_T kMaxDigest = 64;

// The block a copy needs: the fixed overhead, then the inner state, then the outer state, in the
// order Hmac_CopyInto lays them out.
SIZE_T copy_size(const HmacContext* context) {
  return kHmacCopyOverhead + context->inner.method->state_size + context->outer.method->state_size;
}

VOID copy_state(const DigestMethod* method, PVOID target, const VOID* source) {
  // A method with its own copy routine uses it; otherwise the state is copied byte for byte.
  if (method->copy != nullptr) {
    method->copy(target, source);
  } else {
    RtlCopyMemory(target, source, method->state_size);
  }
}

// The key as HMAC uses it: itself, or its digest when it is longer than a block. False when the
// digest's state cannot be allocated.
bool block_key(const DigestMethod* method, const UCHAR* key, SIZE_T key_length, UCHAR* digest, const UCHAR** used,
               SIZE_T* used_length) {
  *used = key;
  *used_length = key_length;
  // A key of up to one block is used as it is; the pad loop in Hmac_Init leaves the bytes past it
  // as bare pad.
  if (key_length <= method->block_size) return true;
  DigestContext hash = {};
  if (Digest_Init(&hash, method) == 0) return false;
  // The digest lands in the caller's `digest` buffer. Hmac_Init sizes it at kMaxDigest and refuses
  // larger digests.
  method->update(hash.state, key, key_length);
  method->final(digest, hash.state);
  Digest_Cleanup(&hash);
  *used = digest;
  *used_length = method->digest_size;
  return true;
}

}  // namespace

HmacContext* Hmac_Init(HmacContext* context, const UCHAR* key, SIZE_T key_length, const DigestMethod* method) {
  // Only contexts with their own states can be keyed, so a copy can never be re-keyed. Only
  // 64-byte-block digests are accepted, which is the size of `pad`.
  if (method == nullptr || (key == nullptr && key_length != 0) || context->copy_kind != kHmacOwnStates ||
      method->block_size != kKeyBlock || method->digest_size > kMaxDigest) {
    return nullptr;
  }
  UCHAR digest[kMaxDigest];
  UCHAR pad[kKeyBlock];
  const UCHAR* used;
  SIZE_T used_length;
  HmacContext* result = nullptr;
  if (block_key(method, key, key_length, digest, &used, &used_length) && Digest_Init(&context->inner, method) != 0 &&
      Digest_Init(&context->outer, method) != 0) {
    RtlFillMemory(pad, sizeof(pad), kInnerPad);
    for (SIZE_T i = 0; i < used_length; ++i) pad[i] ^= used[i];
    method->update(context->inner.state, pad, sizeof(pad));
    // XOR with both pads turns each inner-pad byte into an outer-pad byte. For key byte 0x0b:
    // 0x0b^0x36 = 0x3d, and 0x3d^0x6a = 0x57, which is 0x0b^0x5c.
    for (UCHAR& byte : pad) byte ^= kInnerPad ^ kOuterPad;
    method->update(context->outer.state, pad, sizeof(pad));
    context->method = method;
    context->digest_size = method->digest_size;
    result = context;
  } else {
    // Cleans up whichever of the two states was set up and clears the context, so `method` stays
    // null.
    Hmac_Cleanup(context);
  }
  // Both buffers held key material, so they are cleared on success and on failure.
  RtlSecureZeroMemory(digest, sizeof(digest));
  RtlSecureZeroMemory(pad, sizeof(pad));
  return result;
}

int Hmac_Final(HmacContext* context, UCHAR* out, ULONG* out_length) {
  const DigestMethod* method = context->method;
  // A null method marks a context never keyed, or one cleared by Hmac_Cleanup.
  if (method == nullptr) return 0;
  UCHAR inner_digest[kMaxDigest];
  method->final(inner_digest, context->inner.state);
  method->update(context->outer.state, inner_digest, method->digest_size);
  // `out` must hold method->digest_size bytes.
  method->final(out, context->outer.state);
  RtlSecureZeroMemory(inner_digest, sizeof(inner_digest));
  if (out_length != nullptr) *out_length = method->digest_size;
  return 1;
}

VOID Hmac_Cleanup(HmacContext* context) {
  switch (context->copy_kind) {
    case kHmacCopyInBlock:
      // The caller owns the block, so it is only cleared: the context and both states, as one run
      // of copy_size bytes.
      RtlSecureZeroMemory(context, copy_size(context));
      return;
    case kHmacCopyAllocated:
      crypto_state_free(context, copy_size(context));
      return;
    default:
      Digest_Cleanup(&context->inner);
      Digest_Cleanup(&context->outer);
      RtlSecureZeroMemory(context, sizeof(*context));
      return;
  }
}

HmacContext* Hmac_CopyInto(const HmacContext* context, PVOID block, SIZE_T block_size) {
  // Every refusal returns before anything is written to `block`.
  if (context->method == nullptr || block == nullptr ||
      reinterpret_cast<ULONG_PTR>(block) % alignof(HmacContext) != 0 || block_size < copy_size(context)) {
    return nullptr;
  }
  const DigestMethod* inner_method = context->inner.method;
  const DigestMethod* outer_method = context->outer.method;
  UCHAR* states = static_cast<UCHAR*>(block) + kHmacCopyOverhead;
  HmacContext* copy = static_cast<HmacContext*>(block);
  copy->method = context->method;
  copy->inner = {inner_method, states};
  // The outer state sits directly after the inner one, matching copy_size.
  copy->outer = {outer_method, states + inner_method->state_size};
  copy->digest_size = context->digest_size;
  // Hmac_CopyAlloc overrides this after the copy, so Hmac_Cleanup frees the block instead of only
  // clearing it.
  copy->copy_kind = kHmacCopyInBlock;
  copy_state(inner_method, copy->inner.state, context->inner.state);
  copy_state(outer_method, copy->outer.state, context->outer.state);
  return copy;
}

HmacContext* Hmac_CopyAlloc(const HmacContext* context) {
  if (context->method == nullptr) return nullptr;
  const SIZE_T size = copy_size(context);
  PVOID block = crypto_state_alloc(size);
  if (block == nullptr) return nullptr;
  HmacContext* copy = Hmac_CopyInto(context, block, size);
  if (copy == nullptr) {  // a block the allocator failed to align
    crypto_state_free(block, size);
    return nullptr;
  }
  copy->copy_kind = kHmacCopyAllocated;
  return copy;
}
