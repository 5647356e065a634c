#!/usr/bin/env bash
# check-imports.sh <importer.so> <exporter.so> <exporter's version script>
# Fails when the importer takes from the exporter a name that the exporter's version script does
# not export (and so could only have come from a mistake in the export list).
set -euo pipefail
importer=$1 exporter=$2 script=$3

exported=$(grep -oE '^\s+[A-Za-z_][A-Za-z0-9_]*;' "$script" | tr -d ' ;' | sort -u)
defined=$(nm -D --defined-only "$exporter" | awk '{print $3}' | sort -u)
imported=$(nm -D --undefined-only "$importer" | awk '{print $2}' | sed 's/@.*//' | sort -u)

status=0
for name in $(comm -12 <(echo "$imported") <(echo "$defined")); do
  if ! grep -qx "$name" <<<"$exported"; then
    echo "check-imports: $(basename "$importer") imports $name, which $(basename "$exporter") does not list as an export" >&2
    status=1
  fi
done
undeclared=$(comm -23 <(echo "$defined") <(nm -D --defined-only "$exporter" | awk '{print $3}' | grep -xF "$exported" | sort -u) || true)
if [[ -n "$undeclared" ]]; then
  echo "check-imports: $(basename "$exporter") exports names its version script does not list: $undeclared" >&2
  status=1
fi
exit $status
