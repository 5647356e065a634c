// Packet crypto: the integrity check values and the ciphertext of the packet transforms, from the
// keys and settings of a packet's security association (the FilteringContext's). The header digest
// keeps one keyed HMAC state per association (its template), made on the first packet and kept in
// the association's driver-context block, so each packet starts from a copy instead of keying
// HMAC again. Module "Initialize_PacketCrypto" / "Cleanup_PacketCrypto".
//
// Kernel mode, up to DISPATCH_LEVEL, on any number of processors at once; templates are published
// lock-free and never changed while an association lives.
#pragma once

#include "corbel/associations.h"
#include "crypto/digest.h"
#include "crypto/hmac.h"
#include "km/types.h"
#include "netpkt/packet_pieces.h"

struct FilteringContext;

// SecurityAssociation.header_digest.
constexpr ULONG kSaHeaderDigestHmacMd5 = 0;
constexpr ULONG kSaHeaderDigestHmacSha1 = 2;
constexpr ULONG kSaHeaderDigestOwn = 3;  // any other value: an ICV field left all zero
// SecurityAssociation.payload_digest.
constexpr ULONG kSaPayloadDigestNone = 0;
constexpr ULONG kSaPayloadDigestHmacMd5 = 1;
constexpr ULONG kSaPayloadDigestHmacSha1 = 2;
constexpr ULONG kSaPayloadDigestOwn = 3;  // above 3: not implemented
// SecurityAssociation.encryption and .cipher.
constexpr ULONG kSaEncryptionCbc = 1;
constexpr ULONG kSaCipherNull = 0;
constexpr ULONG kSaCipherAes128 = 1;  // any other value: the data stays as it is

constexpr ULONG kOwnKeyedDigestSize = 16;
constexpr ULONG kPacketCipherIvLength = 16;
// Bytes a header template copy may take in the caller's frame.
constexpr ULONG kHmacTemplateStackBytes = 400;

// The association's key `index` (0 the header digest and cipher key, 1 the payload digest key) in
// its record's variable part: *key null for a key of length 0. FALSE, with nothing written, for a
// key that does not lie inside the variable part.
BOOLEAN PacketCrypto_GetKey(const SecurityAssociation* association, ULONG index, const UCHAR** key, ULONG* key_length);

// The keyed byte mix of the peers that use setting 3 (not a MAC): kOwnKeyedDigestSize bytes over
// the pieces in order. `out` must not lie within the pieces.
VOID OwnKeyedDigest(const UCHAR* key, ULONG key_length, const PacketPiece* pieces, ULONG count, UCHAR* out);

// A template: the HMAC state keyed with `key`, as a flat copy in one block of
// Tools_mem_alloc_n_nozero (kHmacCopyOverhead + 2 state sizes). STATUS_INSUFFICIENT_RESOURCES when
// HMAC cannot be keyed or the block cannot be had.
NTSTATUS PrepareHMACCtxTemplate(const UCHAR* key, ULONG key_length, const DigestMethod* method,
                                HmacContext** out_template);
// Clears the template and frees its block.
VOID HMACTemplate_Free(HmacContext* hmac_template);
// The HMAC of the pieces from a copy of the template (in the caller's frame when it fits in
// kHmacTemplateStackBytes) into `out`: the first out_length bytes of the digest, zeros past it.
// STATUS_INSUFFICIENT_RESOURCES when the copy cannot be made.
NTSTATUS HMACTemplate_Digest(const PacketPiece* pieces, ULONG count, UCHAR* out, ULONG out_length,
                             const HmacContext* hmac_template);
// One-shot HMAC of the data into `out` (out_length at least the digest size).
// STATUS_INSUFFICIENT_RESOURCES when HMAC cannot be keyed; STATUS_INVALID_PARAMETER for a short out.
NTSTATUS HMAC_Digest(const UCHAR* data, ULONG length, const UCHAR* key, ULONG key_length, UCHAR* out, ULONG out_length,
                     const DigestMethod* method);

// The header digest of the association's covered range of the packet (scope 2 the IPv4 header,
// scope 3 its total length, from the IPv4 header on) into the ICV field.
NTSTATUS AH_CalculatePacketDigest(FilteringContext* filtering, PVOID packet, UCHAR* icv_field);
// The header digest of the pieces into the ICV field {u16 ICV length (little-endian), u16 0, ICV}:
// the ICV length's worth of it. Makes the association's template on its first use.
NTSTATUS AH_CalculateDigest(FilteringContext* filtering, const PacketPiece* pieces, ULONG count, UCHAR* icv_field);
// The payload digest of the data into `icv` (0, 16 or 20 bytes by the setting).
// STATUS_NOT_IMPLEMENTED for a setting above 3.
NTSTATUS ESP_CalculateDigest(FilteringContext* filtering, const UCHAR* data, ULONG length, UCHAR* icv);
// Encrypts (`encrypt` non-zero, with a fresh IV written into `iv_field`) or decrypts (with the IV
// found there) the data in place. Mode 0: nothing; a mode other than 1: STATUS_NOT_IMPLEMENTED. A
// generator that has no bytes: STATUS_INSUFFICIENT_RESOURCES. An AES key under 16 bytes (or outside
// the record): STATUS_INVALID_PARAMETER. A failed cipher set-up or run: STATUS_UNSUCCESSFUL.
NTSTATUS ESP_Encrypt(FilteringContext* filtering, UCHAR* data, ULONG length, UCHAR* iv_field, BOOLEAN encrypt);

// Module steps: the start does nothing; the clean-up takes every association's template back.
NTSTATUS Initialize_PacketCrypto();
VOID Cleanup_PacketCrypto();
