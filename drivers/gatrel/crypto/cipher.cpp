// The cipher records and contexts: the null cipher and AES in CBC mode.

#include "crypto/cipher.h"

#include "crypto/aes.h"
#include "crypto_alloc.h"
#include "km/rtl.h"

namespace {

int null_init(CipherContext*, const UCHAR*, const UCHAR*, int) { return 1; }

int null_run(CipherContext*, UCHAR* out, const UCHAR* in, SIZE_T length) {
  if (out != in) RtlMoveMemory(out, in, length);
  return 1;
}

int null_cleanup(CipherContext*) { return 1; }

int aes_init(CipherContext* context, const UCHAR* key, const UCHAR*, int encrypt) {
  if (key == nullptr) return 1;
  AesKey* schedule = static_cast<AesKey*>(context->state);
  const ULONG bits = context->key_length * 8;
  const ULONG rounds = encrypt != 0 ? Aes_SetEncryptKey(key, bits, schedule) : Aes_SetDecryptKey(key, bits, schedule);
  return rounds != 0 ? 1 : 0;
}

VOID xor_block(UCHAR* target, const UCHAR* source) {
  for (ULONG i = 0; i < kAesBlockSize; ++i) target[i] ^= source[i];
}

// CBC over whole blocks. A partial block would need a block's room past the caller's length
// (encrypting) or a block's bytes past its input (decrypting), and received packets can carry such
// lengths, so it is refused. A schedule never expanded (0 rounds) is refused too.
int aes_cbc_run(CipherContext* context, UCHAR* out, const UCHAR* in, SIZE_T length) {
  const AesKey* schedule = static_cast<const AesKey*>(context->state);
  if (schedule->rounds == 0 || length % kAesBlockSize != 0) return 0;
  UCHAR* chain = context->working_iv;
  if (context->encrypt != 0) {
    for (SIZE_T at = 0; at < length; at += kAesBlockSize) {
      xor_block(chain, in + at);
      Aes_EncryptBlock(schedule, chain, chain);
      RtlCopyMemory(out + at, chain, kAesBlockSize);
    }
  } else {
    UCHAR ciphertext[kAesBlockSize];
    for (SIZE_T at = 0; at < length; at += kAesBlockSize) {
      RtlCopyMemory(ciphertext, in + at, kAesBlockSize);  // `out` may overwrite `in`
      Aes_DecryptBlock(schedule, ciphertext, out + at);
      xor_block(out + at, chain);
      RtlCopyMemory(chain, ciphertext, kAesBlockSize);
    }
  }
  return 1;
}

int aes_cleanup(CipherContext* context) {
  RtlSecureZeroMemory(context->state, sizeof(AesKey));
  return 1;
}

constexpr CipherMethod aes_cbc_record(ULONG key_length) {
  return {0, kAesBlockSize, key_length, kAesBlockSize, kCipherModeCbc, aes_init, aes_cbc_run, aes_cleanup,
          sizeof(AesKey)};
}

}  // namespace

const CipherMethod gCipherNull = {0, 0, 0, 0, kCipherModeCbc, null_init, null_run, null_cleanup, 0};
const CipherMethod gCipherAes128Cbc = aes_cbc_record(16);
const CipherMethod gCipherAes192Cbc = aes_cbc_record(24);
const CipherMethod gCipherAes256Cbc = aes_cbc_record(32);

int Cipher_Init(CipherContext* context, const CipherMethod* method, const UCHAR* key, const UCHAR* iv, int encrypt) {
  if (method == nullptr || (method->flags & kCipherModeMask) != kCipherModeCbc) return 0;
  const int direction = encrypt == -1 ? context->encrypt : (encrypt != 0 ? 1 : 0);
  if (context->method != method) {
    Cipher_Cleanup(context);
    if (method->state_size != 0) {
      context->state = crypto_state_alloc(method->state_size);
      if (context->state == nullptr) return 0;
      // A schedule of 0 rounds: what a run refuses until a key is expanded into it.
      RtlZeroMemory(context->state, method->state_size);
    }
    context->method = method;
    context->key_length = method->key_length;
  }
  context->encrypt = direction;
  if (iv != nullptr) {
    RtlCopyMemory(context->iv, iv, method->iv_length);
    RtlCopyMemory(context->working_iv, iv, method->iv_length);
  }
  if (key != nullptr || (method->flags & kCipherInitWithoutKey) != 0) {
    return method->init(context, key, iv, direction);
  }
  return 1;
}

VOID Cipher_Cleanup(CipherContext* context) {
  const CipherMethod* method = context->method;
  if (method != nullptr) {
    if (method->cleanup != nullptr && context->state != nullptr) method->cleanup(context);
    crypto_state_free(context->state, method->state_size);
  }
  RtlSecureZeroMemory(context, sizeof(*context));
}
