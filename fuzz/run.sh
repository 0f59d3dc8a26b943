#!/usr/bin/env bash
# Builds the two fuzz targets with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# and runs each for SECONDS (default 60) on its committed seed corpus. New inputs go to
# fuzz/out/, which is not committed; a crash leaves its input there and fails the run.
#
#   fuzz/run.sh [SECONDS]
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out="$here/out"
mkdir -p "$out"

library=(util/MessageText.cpp data/Alignment.cpp data/AlignmentReader.cpp tree/TreeNode.cpp
         tree/Tree.cpp tree/NewickTreeReader.cpp)
flags=(-std=c++17 -O1 -g -ffp-contract=off -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=all -I "$root/src")

for target in newick phylip; do
  sources=()
  for s in "${library[@]}"; do sources+=("$root/src/$s"); done
  clang++ "${flags[@]}" "$here/${target}_fuzzer.cpp" "${sources[@]}" -o "$out/${target}_fuzzer"
done

status=0
for target in newick phylip; do
  mkdir -p "$out/corpus-$target"
  # what fuzzing once found is read again first, with the seeds
  seeds=("$here/corpus/$target")
  [ -d "$here/regressions/$target" ] && seeds+=("$here/regressions/$target")
  echo "== fuzzing the $target reader for $seconds s"
  ( cd "$out" && ./"${target}_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 "corpus-$target" "${seeds[@]}" ) \
      > "$out/$target.log" 2>&1 || status=1
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done)" "$out/$target.log" || true
  if [ $status -ne 0 ]; then tail -n 40 "$out/$target.log"; break; fi
done
exit $status
