#!/usr/bin/env bash
# States per second of quorvanta-mcmc with five node calibrations against the same run without
# them, on one core.
#
# Data: a 50-taxon pure-birth tree (birth rate 1) and 2,000 Jukes-Cantor sites along it, both
# from quorvanta-simulate with fixed seeds. Calibrations: five clades of that true tree, of 3 to
# 25 taxa, at evenly spread ranks of their ages (youngest to oldest), each monophyletic, the
# first, third and fifth an offset lognormal and the second and fourth an offset exponential,
# each with its offset at 0.8 times the clade's true age A and its median or mean near A:
# lognormal(ln(0.2 A), 0.5, offset=0.8 A), exponential(0.2 A, offset=0.8 A). Both runs: JC, the
# Yule prior, the topology free and then fixed, the true tree as the start tree (UPGMA's ages can fall below
# an offset), the same seed and the same number of iterations, pinned to the core with taskset. The two run in turn, RUNS times each (one pair first as a warm-up, not
# counted); each run's states per second is its own final report's. Prints every pair, the
# median states per second of each and the median of the pairwise ratios (with / without).
# With the topology free the two chains do different work per state (a topology move that
# breaks a calibrated clade is refused before the likelihood is computed); with it fixed they
# run the same moves, so that ratio is the cost of the calibrations' densities and bookkeeping.
#
#   validation/speed/calibrations.sh [build directory] [core] [runs] [iterations]
#                                    (defaults: build, 1, 7, 40000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
core=${2:-1}
runs=${3:-7}
iterations=${4:-40000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

names=()
for i in $(seq 1 50); do names+=("t$i"); done
"$build/quorvanta-simulate" tree --birth-rate 1 --seed 2027 -o tree.nwk "${names[@]}"
"$build/quorvanta-simulate" alignment --tree tree.nwk --sites 2000 --seed 2028 -o data.phy

python3 "$here/five_calibrations.py" tree.nwk > calibrations.txt
echo "calibrations (true ages in tree.nwk):"
sed 's/^/  /' calibrations.txt

run() {  # $1: out prefix; further args to quorvanta-mcmc; prints its states per second
  local out=$1 rate
  shift
  taskset -c "$core" "$build/quorvanta-mcmc" --iterations "$iterations" --sample-every 1000 \
    --seed 17 --tree tree.nwk --out "$out" --overwrite --quiet "$@" data.phy >"$out.report" 2>&1 ||
    { cat "$out.report" >&2; exit 1; }
  rate=$(sed -n 's/.*states in .* (\([0-9.]*\) states\/s).*/\1/p' "$out.report")
  [ -n "$rate" ] || { echo "no states/s in the report of $out" >&2; cat "$out.report" >&2; exit 1; }
  echo "$rate"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
for mode in free fixed; do
  fix=()
  [ "$mode" = fixed ] && fix=(--fix-topology)
  echo
  echo "topology $mode"
  run warm_a "${fix[@]}" >/dev/null
  run warm_b "${fix[@]}" --calibrations calibrations.txt >/dev/null
  echo "pair  without  with  ratio"
  plain=() calibrated=() ratios=()
  for i in $(seq 1 "$runs"); do
    a=$(run plain "${fix[@]}")
    b=$(run calibrated "${fix[@]}" --calibrations calibrations.txt)
    r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')
    echo "$i  $a  $b  $r"
    plain+=("$a") calibrated+=("$b") ratios+=("$r")
  done
  echo "median states/s without: $(median "${plain[@]}")"
  echo "median states/s with five calibrations: $(median "${calibrated[@]}")"
  echo "median ratio (with / without), topology $mode: $(median "${ratios[@]}")"
done
