#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer and
# runs each on its committed seed corpus: the Newick, PHYLIP and NEXUS readers for SECONDS
# (default 60) each, the FASTA, parameter-log, tree-log and checkpoint readers for half of that
# each. Naming targets runs only those. New inputs go to fuzz/out/, which is not committed; a
# crash leaves its input there and fails the run.
#
#   fuzz/run.sh [SECONDS [TARGET...]]     targets: newick phylip nexus fasta tracelog treelog
#                                         checkpoint
set -euo pipefail
seconds=${1:-60}
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out="$here/out"
mkdir -p "$out"

flags=(-std=c++17 -O1 -g -ffp-contract=off -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=all -I "$root/src" -I "$root/tests")

# the library sources each target reads with
sources_of() {
  case "$1" in
    newick | phylip)
      echo util/MessageText.cpp data/Alignment.cpp data/AlignmentReader.cpp tree/TreeNode.cpp \
           tree/Tree.cpp tree/NewickTreeReader.cpp ;;
    fasta) echo util/MessageText.cpp data/Alignment.cpp data/FastaReader.cpp ;;
    nexus) echo util/MessageText.cpp data/Alignment.cpp data/SiteRanges.cpp data/NexusReader.cpp ;;
    tracelog) echo util/MessageText.cpp output/NumberText.cpp summary/Autocovariance.cpp \
                   summary/TraceSummary.cpp ;;
    treelog) echo util/MessageText.cpp summary/TreeLogReader.cpp ;;
    checkpoint) echo util/MessageText.cpp output/NumberText.cpp output/CheckpointDocument.cpp ;;
    *) echo "fuzz/run.sh: no fuzz target \"$1\"" >&2; exit 2 ;;
  esac
}
seconds_of() {
  case "$1" in
    newick | phylip | nexus) echo "$seconds" ;;
    *) echo $(( (seconds + 1) / 2 )) ;;
  esac
}

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(newick phylip nexus fasta tracelog treelog checkpoint)

for target in "${targets[@]}"; do
  sources=()
  for s in $(sources_of "$target"); do sources+=("$root/src/$s"); done
  clang++ "${flags[@]}" "$here/${target}_fuzzer.cpp" "${sources[@]}" -o "$out/${target}_fuzzer"
done

status=0
for target in "${targets[@]}"; do
  mkdir -p "$out/corpus-$target"
  time=$(seconds_of "$target")
  # what fuzzing once found is read again first, with the seeds
  seeds=("$here/corpus/$target")
  [ -d "$here/regressions/$target" ] && seeds+=("$here/regressions/$target")
  echo "== fuzzing the $target reader for $time s"
  ( cd "$out" && ./"${target}_fuzzer" -max_total_time="$time" -max_len=65536 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 "corpus-$target" "${seeds[@]}" ) \
      > "$out/$target.log" 2>&1 || status=1
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done)" "$out/$target.log" || true
  if [ $status -ne 0 ]; then tail -n 40 "$out/$target.log"; break; fi
done
exit $status
