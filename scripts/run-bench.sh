#!/usr/bin/env bash
# Runs every benchmark; each prints figures against a baseline of its own run.
set -euo pipefail
dir="$1/bench"
[ -d "$dir" ] || { echo "no benchmarks built"; exit 0; }
for b in "$dir"/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
