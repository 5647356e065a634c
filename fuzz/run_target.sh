#!/bin/sh
# run_target.sh <target> <seeds> <found> <runs>: a fuzz target's CTest entry. It replays the
# seeds, then mutates with seed 1; a crash is written into the seeds' folder (crash-<hash>), new
# inputs go to <found>.
#
# With NP_FUZZ_SECONDS set it fuzzes that many seconds (scripts/fuzz), starting from what earlier
# runs found as well. Without it, the check: <found> is emptied and the target stops after
# <runs> runs past its seeds, so it does the same work on every machine however fast. libFuzzer's
# -runs counts every run: the empty input, each seed, and a seed run a second time to look for a
# leak when it allocated more than it freed, so those second runs come out of <runs>.
set -eu
target=$1 seeds=$2 found=$3 runs=$4
mkdir -p "$found"

if [ -n "${NP_FUZZ_SECONDS:-}" ]; then
  exec "$target" -seed=1 -max_total_time="$NP_FUZZ_SECONDS" -artifact_prefix="$seeds/" "$found" "$seeds"
fi

find "$found" -mindepth 1 -delete
inputs=$(find "$seeds" -type f | wc -l)
exec "$target" -seed=1 -runs=$((inputs + 1 + runs)) -artifact_prefix="$seeds/" "$found" "$seeds"
