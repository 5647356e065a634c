// Packet crypto: the digest choice, the header templates, the payload cipher and the own keyed
// digest.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "crypto/packet_crypto.h"

#include "common/auto_init.h"
#include "common/log.h"
#include "corbel/tools.h"
#include "crypto/cipher.h"
#include "crypto/rand.h"
#include "km/interlocked.h"
#include "km/rtl.h"
#include "km/status.h"
#include "netpkt/filter/packet_filter.h"
#include "netpkt/payload.h"

namespace {

// The own keyed digest's fixed bytes: the initial pattern (out[i] = (i * M + A) ^ B) and the
// additions of the key phase (C) and the data phase (D). Every host that checks the digest uses
// these; the secret is the key.
constexpr UCHAR kOwnDigestMultiplier = 0x1D;
// Changing any of these bytes changes every own digest, and peers would stop agreeing.
constexpr UCHAR kOwnDigestAddend = 0x5B;
constexpr UCHAR kOwnDigestMask = 0xA7;
constexpr UCHAR kOwnDigestKeyAddend = 0x3C;
constexpr UCHAR kOwnDigestDataAddend = 0x71;

constexpr ULONG kMaxDigestSize = 32;
// Packet pieces that fit in the stack array before the piece list must grow.
constexpr ULONG kPiecesOnStack = 10;
constexpr ULONG kIcvFieldHeader = 4;  // the ICV length and the reserved word

// out is the 16 result bytes. running carries each byte's mix into the next, and position is the
// next out byte to be changed, cycling through 0..15.
struct OwnDigestState {
  UCHAR out[kOwnKeyedDigestSize];
  UCHAR running;
  ULONG position;
};

// Each byte updates running to (running + byte + addend) ^ out[position] and stores it at
// out[position]. The 17th byte of a call's bytes lands on out[0] again. running and position carry
// over between calls, so the key phase shapes the data phase.
VOID own_digest_mix(OwnDigestState* state, const UCHAR* bytes, ULONG length, UCHAR addend) {
  for (ULONG i = 0; i < length; ++i) {
    state->running = static_cast<UCHAR>((state->running + bytes[i] + addend) ^ state->out[state->position]);
    state->out[state->position] = state->running;
    state->position = (state->position + 1) % kOwnKeyedDigestSize;
  }
}

const SecurityAssociation* association_of(const FilteringContext* filtering) {
  return filtering != nullptr ? filtering->association : nullptr;
}

// The HMAC method of a header digest setting; null for none.
const DigestMethod* header_method(ULONG setting) {
  if (setting == kSaHeaderDigestHmacMd5) return &gDigestMd5;
  if (setting == kSaHeaderDigestHmacSha1) return Digest_Sha1ForProcessor();
  return nullptr;
}

// The block size a template of `method` takes.
SIZE_T template_size(const DigestMethod* method) { return kHmacCopyOverhead + 2 * SIZE_T{method->state_size}; }

// The pointer of the association's template is stored as a 64-bit value over owned_block, so that
// it can be swapped atomically.
LONG64 volatile* template_slot(SaDriverContext* context) {
  return reinterpret_cast<LONG64 volatile*>(&context->owned_block);
}
// The flag over owned is 0 until create_template has run for the association, and again after
// clean-up.
LONG volatile* ready_flag(SaDriverContext* context) { return reinterpret_cast<LONG volatile*>(&context->owned); }

// CreateHMACTemplate: makes the association's template and publishes it into the empty slot, then
// sets the ready flag. A template that finds the slot taken (another processor's came first) is
// freed here: nobody else has seen it.
NTSTATUS create_template(const SecurityAssociation* association, SaDriverContext* context) {
  // A setting with no HMAC method makes no template, but still sets the flag; AH_CalculateDigest
  // then finds an empty slot.
  const DigestMethod* method = header_method(association->header_digest);
  if (method != nullptr) {
    const UCHAR* key = nullptr;
    ULONG key_length = 0;
    NTSTATUS status =
        PacketCrypto_GetKey(association, 0, &key, &key_length) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    HmacContext* made = nullptr;
    if (NT_SUCCESS(status)) {
      status = PrepareHMACCtxTemplate(key, key_length, method, &made);
      if (!NT_SUCCESS(status)) LOG_ERR("PrepareHMACCtxTemplate failed: 0x%08X", status);
    }
    if (!NT_SUCCESS(status)) {
      LOG_ERR("CreateHMACTemplate failed: 0x%08X", status);
      return status;
    }
    // The slot is taken only if it is still 0. When two processors race, the one that loses frees
    // its own template, and both go on with the winner's.
    if (InterlockedCompareExchange64(template_slot(context), static_cast<LONG64>(reinterpret_cast<ULONG_PTR>(made)),
                                     0) != 0) {
      HMACTemplate_Free(made);
    }
  }
  InterlockedExchange(ready_flag(context), 1);
  return STATUS_SUCCESS;
}

struct CleanupCounts {
  LONG associations;
  LONG templates;
};

// Enumeration callback of Cleanup_PacketCrypto. It counts every association and every template
// freed, for the log line.
NTSTATUS clean_driver_context(SecurityAssociation* record, PVOID context) {
  auto* counts = static_cast<CleanupCounts*>(context);
  ++counts->associations;
  SaDriverContext* driver_context = Config_Association_Get_Driver_Context(record);
  if (driver_context == nullptr) return STATUS_SUCCESS;
  // Repeats while the flag was set again during the swap. A create_template that ran concurrently
  // may have published a template after the slot was emptied, and that template is taken back on
  // the next pass.
  do {
    InterlockedExchange(ready_flag(driver_context), 0);
    const LONG64 previous = InterlockedExchange64(template_slot(driver_context), 0);
    if (previous != 0) {
      HMACTemplate_Free(reinterpret_cast<HmacContext*>(static_cast<ULONG_PTR>(previous)));
      ++counts->templates;
    }
  } while (InterlockedCompareExchange(ready_flag(driver_context), 0, 0) != 0);
  return STATUS_SUCCESS;
}

}  // namespace

BOOLEAN PacketCrypto_GetKey(const SecurityAssociation* association, ULONG index, const UCHAR** key, ULONG* key_length) {
  if (association == nullptr || index >= 2) return FALSE;
  const SaBlobRef& reference = association->pipeline_keys[index];
  // The range must lie inside the record's variable part. The key then sits kSaFixedPartBytes past
  // the record's start, plus its offset.
  if (!NetPktRangeWithin(reference.offset, reference.length, association->variable_size)) return FALSE;
  *key = reference.length != 0 ? reinterpret_cast<const UCHAR*>(association) + kSaFixedPartBytes + reference.offset
                               : nullptr;
  *key_length = reference.length;
  return TRUE;
}

VOID OwnKeyedDigest(const UCHAR* key, ULONG key_length, const PacketPiece* pieces, ULONG count, UCHAR* out) {
  // running and position start at 0.
  OwnDigestState state = {};
  for (ULONG i = 0; i < kOwnKeyedDigestSize; ++i) {
    // The byte is cut to its low 8 bits: for i = 1, (0x1D + 0x5B) ^ 0xA7 = 0x78 ^ 0xA7 = 0xDF.
    state.out[i] = static_cast<UCHAR>((i * kOwnDigestMultiplier + kOwnDigestAddend) ^ kOwnDigestMask);
  }
  // A null key (length 0) skips the key phase, so the digest then depends on the data alone.
  if (key != nullptr) own_digest_mix(&state, key, key_length, kOwnDigestKeyAddend);
  for (ULONG i = 0; i < count; ++i) own_digest_mix(&state, pieces[i].data, pieces[i].length, kOwnDigestDataAddend);
  RtlCopyMemory(out, state.out, kOwnKeyedDigestSize);
}

NTSTATUS PrepareHMACCtxTemplate(const UCHAR* key, ULONG key_length, const DigestMethod* method,
                                HmacContext** out_template) {
  *out_template = nullptr;
  // A context with its own states, used only to absorb the key once before the flat copy.
  HmacContext working = {};
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (Hmac_Init(&working, key, key_length, method) != nullptr) {
    const SIZE_T size = template_size(method);
    PVOID block = nullptr;
    if (NT_SUCCESS(Tools_mem_alloc_n_nozero(size, &block))) {
      *out_template = Hmac_CopyInto(&working, block, size);
      if (*out_template != nullptr) {
        status = STATUS_SUCCESS;
      } else {
        Tools_mem_free_n(block);
      }
    }
  }
  // Runs on every path. The working states are freed whether or not the copy was made, and the
  // template does not share them.
  Hmac_Cleanup(&working);
  return status;
}

VOID HMACTemplate_Free(HmacContext* hmac_template) {
  if (hmac_template == nullptr) return;
  // Clearing comes first, because the key material lies inside the block being freed.
  Hmac_Cleanup(hmac_template);
  Tools_mem_free_n(hmac_template);
}

NTSTATUS HMACTemplate_Digest(const PacketPiece* pieces, ULONG count, UCHAR* out, ULONG out_length,
                             const HmacContext* hmac_template) {
  // Zeroing first means a failure leaves zeros, and any bytes past the digest stay zero.
  RtlZeroMemory(out, out_length);
  alignas(HmacContext) UCHAR frame[kHmacTemplateStackBytes];
  // An MD5 template, 64 + 2 * 88 = 240 bytes, fits in the 400-byte frame. Larger ones get a block
  // of their own, which Hmac_Cleanup frees.
  HmacContext* copy = template_size(hmac_template->method) <= sizeof frame
                          ? Hmac_CopyInto(hmac_template, frame, sizeof frame)
                          : Hmac_CopyAlloc(hmac_template);
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The template itself is only read; every message is fed to the copy's inner state.
  for (ULONG i = 0; i < count; ++i) copy->method->update(copy->inner.state, pieces[i].data, pieces[i].length);
  UCHAR digest[kMaxDigestSize] = {};
  ULONG digest_length = 0;
  const int finished = Hmac_Final(copy, digest, &digest_length);
  Hmac_Cleanup(copy);
  if (finished == 0) return STATUS_INSUFFICIENT_RESOURCES;
  // Only as much as both sides hold is copied: a 12-byte ICV takes the first 12 of SHA-1's 20
  // bytes.
  RtlCopyMemory(out, digest, out_length < digest_length ? out_length : digest_length);
  RtlSecureZeroMemory(digest, sizeof digest);
  return STATUS_SUCCESS;
}

NTSTATUS HMAC_Digest(const UCHAR* data, ULONG length, const UCHAR* key, ULONG key_length, UCHAR* out, ULONG out_length,
                     const DigestMethod* method) {
  // The whole digest is written to out, so a shorter out is refused before anything is touched.
  if (method == nullptr || out_length < method->digest_size) return STATUS_INVALID_PARAMETER;
  RtlZeroMemory(out, out_length);
  HmacContext context = {};
  if (Hmac_Init(&context, key, key_length, method) == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  method->update(context.inner.state, data, length);
  // A null length pointer asks for no length back; the length is the method's digest size.
  const int finished = Hmac_Final(&context, out, nullptr);
  Hmac_Cleanup(&context);
  return finished != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS AH_CalculatePacketDigest(FilteringContext* filtering, PVOID packet, UCHAR* icv_field) {
  const SecurityAssociation* association = association_of(filtering);
  const PUCHAR header = ExternalPacketGetIPv4Header(packet);
  if (association == nullptr || header == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG covered = 0;
  // The low nibble of the first byte counts 32-bit words: 0x45 covers 5 * 4 = 20 bytes.
  if (association->header_scope == kSaHeaderScopeIPv4Header) covered = (header[0] & 0x0Fu) * 4;
  // The IPv4 total length, big-endian in bytes 2 and 3: 0x00, 0x54 covers 84 bytes. Any other
  // scope covers 0 bytes.
  if (association->header_scope == kSaHeaderScopeDatagram) covered = static_cast<ULONG>(header[2] << 8 | header[3]);
  PacketPiece initial[kPiecesOnStack];
  PacketPieceList list;
  PacketPieceList_Init(&list, initial, kPiecesOnStack);
  // Collection starts past the MAC header, so the covered range begins at the IPv4 header.
  NTSTATUS status = ExternalPacketCollectPieces(packet, ExternalPacketGetMacHeaderSize(packet), covered, &list);
  if (NT_SUCCESS(status)) status = AH_CalculateDigest(filtering, list.entries, list.count, icv_field);
  PacketPieceList_Free(&list);
  return status;
}

NTSTATUS AH_CalculateDigest(FilteringContext* filtering, const PacketPiece* pieces, ULONG count, UCHAR* icv_field) {
  const SecurityAssociation* association = association_of(filtering);
  if (association == nullptr) return STATUS_INVALID_PARAMETER;
  UCHAR* icv = icv_field + kIcvFieldHeader;
  // The ICV length is little-endian in the field's first two bytes: 0x0C, 0x00 asks for 12 bytes,
  // written after the 4-byte field header.
  const ULONG icv_length = static_cast<ULONG>(icv_field[0] | icv_field[1] << 8);
  if (association->header_digest == kSaHeaderDigestOwn) {
    const UCHAR* key = nullptr;
    ULONG key_length = 0;
    if (!PacketCrypto_GetKey(association, 0, &key, &key_length)) return STATUS_INVALID_PARAMETER;
    UCHAR digest[kOwnKeyedDigestSize];  // the ICV field lies within the pieces, as zeros
    OwnKeyedDigest(key, key_length, pieces, count, digest);
    // At most the 16 digest bytes are copied; a longer ICV keeps whatever lies past them.
    RtlCopyMemory(icv, digest, icv_length < kOwnKeyedDigestSize ? icv_length : kOwnKeyedDigestSize);
    return STATUS_SUCCESS;
  }
  SaDriverContext* context = Config_Association_Get_Driver_Context(association);
  if (context == nullptr) return STATUS_INVALID_PARAMETER;
  // An atomic read of the flag; the first packet of an association makes its template here.
  if (InterlockedCompareExchange(ready_flag(context), 0, 0) == 0) {
    NTSTATUS status = create_template(association, context);
    if (!NT_SUCCESS(status)) return status;
  }
  const auto* hmac_template = reinterpret_cast<const HmacContext*>(
      static_cast<ULONG_PTR>(InterlockedCompareExchange64(template_slot(context), 0, 0)));
  // No template means the setting has no HMAC, and the ICV is left as it is.
  if (hmac_template == nullptr) return STATUS_SUCCESS;
  return HMACTemplate_Digest(pieces, count, icv, icv_length, hmac_template);
}

NTSTATUS ESP_CalculateDigest(FilteringContext* filtering, const UCHAR* data, ULONG length, UCHAR* icv) {
  const SecurityAssociation* association = association_of(filtering);
  if (association == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG setting = association->payload_digest;
  if (setting == kSaPayloadDigestNone) return STATUS_SUCCESS;
  // Settings 1 and 2 pass on to HMAC; setting 3 takes the own digest.
  if (setting > kSaPayloadDigestOwn) return STATUS_NOT_IMPLEMENTED;
  const UCHAR* key = nullptr;
  ULONG key_length = 0;
  if (!PacketCrypto_GetKey(association, 1, &key, &key_length)) return STATUS_INVALID_PARAMETER;
  if (setting == kSaPayloadDigestOwn) {
    const PacketPiece piece = {data, length};
    OwnKeyedDigest(key, key_length, &piece, 1, icv);
    return STATUS_SUCCESS;
  }
  const DigestMethod* method = setting == kSaPayloadDigestHmacMd5 ? &gDigestMd5 : Digest_Sha1ForProcessor();
  // out_length is exactly the digest size: 16 bytes for MD5, 20 for SHA-1.
  return HMAC_Digest(data, length, key, key_length, icv, method->digest_size, method);
}

NTSTATUS ESP_Encrypt(FilteringContext* filtering, UCHAR* data, ULONG length, UCHAR* iv_field, BOOLEAN encrypt) {
  const SecurityAssociation* association = association_of(filtering);
  if (association == nullptr) return STATUS_INVALID_PARAMETER;
  if (association->encryption == 0) return STATUS_SUCCESS;
  if (association->encryption != kSaEncryptionCbc) return STATUS_NOT_IMPLEMENTED;
  const ULONG iv_length = association->cipher != kSaCipherNull ? kPacketCipherIvLength : 0;
  // The IV is drawn before the cipher setting is checked. For any cipher other than the null one,
  // encrypting writes a fresh IV into iv_field, even when the cipher value is unknown and the data
  // is then left as it is.
  if (encrypt != 0 && iv_length != 0 && Rand_GetMethods()->bytes(iv_field, iv_length) == 0) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const CipherMethod* method = nullptr;
  const UCHAR* key = nullptr;
  if (association->cipher == kSaCipherNull) {
    // The null cipher gets no key; the key pointer stays null.
    method = &gCipherNull;
  } else if (association->cipher == kSaCipherAes128) {
    method = &gCipherAes128Cbc;
    ULONG key_length = 0;
    // The key may be longer than AES-128 needs; only a shorter one is refused.
    if (!PacketCrypto_GetKey(association, 0, &key, &key_length) || key_length < method->key_length) {
      return STATUS_INVALID_PARAMETER;
    }
  } else {
    return STATUS_SUCCESS;
  }
  CipherContext context = {};
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (Cipher_Init(&context, method, key, iv_field, encrypt != 0 ? 1 : 0) != 0 &&
      context.method->run(&context, data, data, length) != 0) {
    status = STATUS_SUCCESS;
  }
  // Runs whether set-up or run failed, so the context never outlives the call.
  Cipher_Cleanup(&context);
  return status;
}

NTSTATUS Initialize_PacketCrypto() { return STATUS_SUCCESS; }

VOID Cleanup_PacketCrypto() {
  LOG_DBG("Cleaning associations driver contexts");
  CleanupCounts counts = {};
  // Visits every association, and clean_driver_context empties each one's slot and flag.
  Config_Association_Enumerate(clean_driver_context, &counts);
  LOG_DBG("Cleaned driver contexts in %d SA: HMACTemplates(%d)", counts.associations, counts.templates);
}

GVI_MODULE("Initialize_PacketCrypto", nullptr, Initialize_PacketCrypto, "Cleanup_PacketCrypto", Cleanup_PacketCrypto);
