// VerifyVersionInfoW and the version the stand-in plays. Any thread.
#include "um/version.h"

#include <atomic>
#include <cstdint>

#include "um/control/version.h"
#include "um/last_error.h"

namespace {

// major, minor and build packed into one word, so that a reader sees one whole version.
std::atomic<uint64_t> played_version{(uint64_t{10} << 48) | (uint64_t{0} << 32) | 19045};

// The mask keeps 3 bits per type bit, so type bit 1<<k sits at bits 3k to 3k+2; a type that is not
// one of the eight low single bits, or that has no condition set, gives 0.
BYTE condition_of(DWORDLONG mask, DWORD typeBit) {
  for (unsigned bit = 0; bit < 8; ++bit) {
    if (typeBit == (1u << bit)) return static_cast<BYTE>((mask >> (bit * 3)) & 7);
  }
  return 0;
}

// Any condition outside the five comparisons, 0 included, counts as not met.
bool meets(uint64_t actual, uint64_t wanted, BYTE condition) {
  switch (condition) {
    case VER_EQUAL: return actual == wanted;
    case VER_GREATER: return actual > wanted;
    case VER_GREATER_EQUAL: return actual >= wanted;
    case VER_LESS: return actual < wanted;
    case VER_LESS_EQUAL: return actual <= wanted;
    default: return false;
  }
}

}  // namespace

namespace um::control {

// Major and minor are cut to 16 bits each and stored with the build in one atomic word, so
// os_version never sees half of an update.
void set_os_version(OsVersion version) {
  played_version.store((uint64_t{version.major & 0xFFFF} << 48) | (uint64_t{version.minor & 0xFFFF} << 32) |
                       version.build);
}

OsVersion os_version() {
  const uint64_t packed = played_version.load();
  return {static_cast<DWORD>(packed >> 48), static_cast<DWORD>((packed >> 32) & 0xFFFF),
          static_cast<DWORD>(packed & 0xFFFFFFFF)};
}

}  // namespace um::control

extern "C" {

// The type's 3-bit slot is cleared first, so a second call replaces its condition instead of ORing
// into it; a type bit with no bits or several bits set matches no slot and leaves the mask
// unchanged.
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeBit, BYTE condition) {
  for (unsigned bit = 0; bit < 8; ++bit) {
    if (typeBit == (1u << bit)) {
      conditionMask &= ~(ULONGLONG{7} << (bit * 3));
      conditionMask |= ULONGLONG{static_cast<BYTE>(condition & 7)} << (bit * 3);
    }
  }
  return conditionMask;
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, DWORDLONG conditionMask) {
  constexpr DWORD kKnown = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR |
                           VER_BUILDNUMBER;
  // An empty type mask, or any bit outside the five known fields, is refused.
  if (info == nullptr || typeMask == 0 || (typeMask & ~kKnown) != 0) {
    SetLastError(ERROR_BAD_ARGUMENTS);
    return FALSE;
  }
  // Each requested type bit from 1 up to VER_SERVICEPACKMAJOR needs a condition of its own, or the
  // call fails before comparing.
  for (DWORD bit = 1; bit <= VER_SERVICEPACKMAJOR; bit <<= 1) {
    if ((typeMask & bit) != 0 && condition_of(conditionMask, bit) == 0) {
      SetLastError(ERROR_BAD_ARGUMENTS);
      return FALSE;
    }
  }
  const um::control::OsVersion running = um::control::os_version();
  // The version fields, most significant first, each with 16 bits; the stand-in plays service pack 0.
  struct Field {
    DWORD type;
    uint64_t actual;
    uint64_t wanted;
  };
  // The service pack fields compare against a fixed 0.
  const Field fields[] = {{VER_MAJORVERSION, running.major, info->dwMajorVersion},
                        {VER_MINORVERSION, running.minor, info->dwMinorVersion},
                        {VER_SERVICEPACKMAJOR, 0, info->wServicePackMajor},
                        {VER_SERVICEPACKMINOR, 0, info->wServicePackMinor}};
  uint64_t actual = 0;
  uint64_t wanted = 0;
  BYTE condition = 0;
  for (const Field& field : fields) {
    if ((typeMask & field.type) == 0) continue;
    // Only the first requested field's condition, the most significant one, governs the packed
    // comparison.
    if (condition == 0) condition = condition_of(conditionMask, field.type);
    // Packing makes the fields compare as one number: played 6.1 against wanted 6.2 gives
    // (6<<16|1) < (6<<16|2), so >= fails, while 10.0 against 6.2 passes on the major even though 0
    // < 2.
    actual = (actual << 16) | (field.actual & 0xFFFF);
    wanted = (wanted << 16) | (field.wanted & 0xFFFF);
  }
  // A condition of 0 here means no packed field was requested, as in a build-only query, so that
  // part is met.
  bool met = condition == 0 || meets(actual, wanted, condition);
  if ((typeMask & VER_BUILDNUMBER) != 0) {
    // The build is compared on its own with its own condition rather than packed with the others.
    met = met && meets(running.build, info->dwBuildNumber, condition_of(conditionMask, VER_BUILDNUMBER));
  }
  if (!met) {
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
