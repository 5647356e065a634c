#!/usr/bin/env bash
# check-loaded-tls.sh <image.so...>
# For images that a tool loads at run time (dlopen): fails when one reaches a thread-local of its
# own through a dynamic TLS model, whose per-thread block the loader allocates on first use. Such a
# block sometimes sits where LeakSanitizer's exit scan takes it for an old glibc's header and reads a
# range from it that crashes the scan; the image's thread-locals are initial-exec instead
# (`constinit thread_local T name [[gnu::tls_model("initial-exec")]]`), from the loader's static
# reserve. The dynamic models leave relocations of the module's ID (R_X86_64_DTPMOD64), of an offset in
# its block (R_X86_64_DTPOFF64) or of a descriptor (R_X86_64_TLSDESC); one naming a symbol the image
# does not define reaches another library's thread-local, which lies where that library was loaded.
set -euo pipefail
status=0
for image in "$@"; do
  defined=$(nm -D --defined-only "$image" | awk '{print $3}' | sed 's/@.*//' | sort -u)
  # Read through the dynamic section (-D), as the loader reads them: .rela.dyn and .rela.plt alike.
  while read -r offset info type rest; do
    symbol=$(awk '{print $2}' <<<"$rest" | sed 's/@.*//')
    # A symbol's index in the high half of the info word: 0 for the image's own block.
    if [[ ${info:0:8} != 00000000 ]] && ! grep -qxF "$symbol" <<<"$defined"; then continue; fi
    echo "check-loaded-tls: $(basename "$image") reaches a thread-local of its own through $type" \
         "(at 0x$offset${symbol:+, $symbol}); make it initial-exec" >&2
    status=1
  done < <(readelf -W -D -r "$image" | grep -E ' R_X86_64_(DTPMOD64|DTPOFF64|TLSDESC) ' || true)
done
exit $status
