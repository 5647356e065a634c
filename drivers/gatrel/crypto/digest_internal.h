// The digests' testing hook. Not for the driver's modules.
#pragma once

// Makes Digest_Sha1ForProcessor choose the unrolled record whatever the processor reports (true)
// or choose by CPUID again (false); the choice is made afresh on its next call. Returns the
// previous setting. Only while no other thread asks for the choice.
bool digest_sha1_force_plain_for_testing(bool force);
