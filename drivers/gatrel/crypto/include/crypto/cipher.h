// Ciphers behind method records: the null cipher and AES-128, -192 and -256 in CBC mode (NIST SP
// 800-38A). A CipherContext holds the record, the direction, the IV and the algorithm's state;
// data goes through the record's run operation:
//   context->method->run(context, out, in, length)
// which answers 1, or 0 for an AES context never keyed or a length that is not a whole number of
// 16-byte blocks (nothing is written then). The null cipher copies any length. `in` and `out` may
// be the same buffer.
//
// Kernel mode, up to DISPATCH_LEVEL; a context is the caller's to serialise.
#pragma once

#include "km/types.h"

struct CipherContext;

// CipherMethod.flags: the low bits give the mode, and CBC is the only one Cipher_Init accepts.
constexpr ULONG64 kCipherModeMask = 0x7;
constexpr ULONG64 kCipherModeCbc = 2;
constexpr ULONG64 kCipherInitWithoutKey = 0x20;  // run init even when no key is given

constexpr ULONG kCipherMaxIvLength = 16;

struct CipherMethod {
  ULONG id;  // 0
  ULONG block_size;
  ULONG key_length;  // bytes
  ULONG iv_length;   // bytes
  ULONG64 flags;
  int (*init)(CipherContext* context, const UCHAR* key, const UCHAR* iv, int encrypt);
  int (*run)(CipherContext* context, UCHAR* out, const UCHAR* in, SIZE_T length);
  int (*cleanup)(CipherContext* context);
  ULONG state_size;
};

extern const CipherMethod gCipherNull;       // no state; run copies its input
extern const CipherMethod gCipherAes128Cbc;  // state: the AesKey schedule
extern const CipherMethod gCipherAes192Cbc;
extern const CipherMethod gCipherAes256Cbc;

// Cleared by the caller before first use.
struct CipherContext {
  const CipherMethod* method;
  int encrypt;        // 1 encrypts, 0 decrypts
  ULONG key_length;   // the method's
  UCHAR iv[kCipherMaxIvLength];          // as given
  UCHAR working_iv[kCipherMaxIvLength];  // the chaining value, advanced by every run
  PVOID state;
};

// Sets the context up for `method`: `encrypt` 1 or 0 chooses the direction, -1 keeps the
// previous one. A method other than the context's cleans the context up and allocates the
// method's state. A given IV (the method's IV length) goes into both IV fields; a given key (the
// method's key length: a shorter key is the caller's to refuse) is expanded for the direction. A
// context given an IV and no key keeps the schedule it had. 1, or 0 when the method is null or
// not CBC (the context is then unchanged), or when its state cannot be allocated (the context is
// then clean).
int Cipher_Init(CipherContext* context, const CipherMethod* method, const UCHAR* key, const UCHAR* iv, int encrypt);
// Runs the method's clean-up, clears and frees the state and clears the context. A clean context
// is left as it is.
VOID Cipher_Cleanup(CipherContext* context);
