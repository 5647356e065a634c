// Digest contexts and the choice of the SHA-1 record.

#include "crypto/digest.h"

#include <atomic>

#include "cpu_features.h"
#include "crypto_alloc.h"
#include "digest_internal.h"

namespace {

// Bit 9 of ECX from CPUID leaf 1, the SSSE3 flag.
constexpr ULONG kCpuidSsse3 = 1u << 9;

// Null until the first call chooses; the testing hook clears it so that the choice is made again.
std::atomic<const DigestMethod*> sha1_choice{nullptr};
std::atomic<bool> sha1_force_plain{false};

}  // namespace

// Two first callers can both read CPUID and store; while the force flag stays put, both store the
// same record.
const DigestMethod* Digest_Sha1ForProcessor() {
  const DigestMethod* method = sha1_choice.load(std::memory_order_acquire);
  if (method == nullptr) {
    const bool ssse3 = !sha1_force_plain.load(std::memory_order_relaxed) && (crypto_cpuid_leaf1_ecx() & kCpuidSsse3) != 0;
    method = ssse3 ? &gDigestSha1Ssse3 : &gDigestSha1Unrolled;
    sha1_choice.store(method, std::memory_order_release);
  }
  return method;
}

bool digest_sha1_force_plain_for_testing(bool force) {
  sha1_choice.store(nullptr, std::memory_order_release);
  return sha1_force_plain.exchange(force, std::memory_order_relaxed);
}

// A context already holding this method keeps its state and only reinitialises it; another
// method's state is freed first. A failed allocation leaves the context empty, as Digest_Cleanup
// left it.
int Digest_Init(DigestContext* context, const DigestMethod* method) {
  if (method == nullptr) return 0;
  if (context->method != method) {
    Digest_Cleanup(context);
    context->state = crypto_state_alloc(method->state_size);
    if (context->state == nullptr) return 0;
    context->method = method;
  }
  method->init(context->state);
  return 1;
}

VOID Digest_Cleanup(DigestContext* context) {
  const DigestMethod* method = context->method;
  if (method != nullptr && context->state != nullptr) {
    if (method->cleanup != nullptr) method->cleanup(context->state);
    crypto_state_free(context->state, method->state_size);
  }
  // Cleared even when nothing was held, so cleaning a context twice, or one never initialised,
  // does nothing.
  context->method = nullptr;
  context->state = nullptr;
}
