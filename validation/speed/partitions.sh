#!/usr/bin/env bash
# The cost of partitions: states per second of quorvanta-mcmc on a 64 x 20,000 alignment with
# four partitions of 5,000 sites, each under HKY+G4, against one HKY+G4 over all sites, pinned
# to one core. CI does not run it.
#
#   validation/speed/partitions.sh [build directory] [iterations] [repeats] [core]
#                                  (defaults: build, 8000, 3, 1)
#
# Data: a pure-birth tree of 64 taxa (birth rate 10) and an alignment of 20,000 sites simulated
# along it under HKY{4}+G4{0.5}+F{0.3,0.2,0.2,0.3}, as validation/speed/compare_beast.sh makes
# them. Every run: the same seed, the topology free, Gamma rates by interval means, a sample
# every 100 states. The analyses:
#   one            --model HKY+G4 (kappa, the frequencies and alpha estimated)
#   four           --partitions: p1=1-5000:HKY+G4, ... p4=15001-20000:HKY+G4 (each partition its
#                  own kappa, frequencies and alpha, and a relative rate)
#   four-fixed     the same with --fix-partition-rates
#   one-set        --model HKY{4}+F{0.3,0.2,0.2,0.3}+G4{0.5}: every model value fixed, so that
#                  only the tree and the birth rate move
#   four-set       the four partitions with those values and --fix-partition-rates: the same
#                  moves as one-set, each state's likelihood summed over four partitions
# With the parameters estimated the partitioned analysis spends more of its states on moves of
# one partition's parameters, which recompute that partition only; one-set against four-set
# compares the same moves, the cost of the partitions themselves.
#
# Each repeat runs every analysis once, one after the other, on the same core (taskset -c);
# the states per second are the iterations over the process's wall time. Prints each
# analysis's median and each partitioned analysis's median ratio to its unpartitioned one,
# pair by pair within a repeat.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
iterations=${2:-8000}
repeats=${3:-3}
core=${4:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seq 1 64 | sed 's/^/t/' > "$work/names.txt"
"$build/quorvanta-simulate" tree --birth-rate 10 --seed 15 --taxa-file "$work/names.txt" -o "$work/data.tre"
"$build/quorvanta-simulate" alignment --tree "$work/data.tre" --sites 20000 --seed 16 \
  --model 'HKY{4}+G4{0.5}+F{0.3,0.2,0.2,0.3}' -o "$work/data.phy" 2> /dev/null
set_model='HKY{4}+F{0.3,0.2,0.2,0.3}+G4{0.5}'
for p in 1 2 3 4; do
  echo "p$p=$((p * 5000 - 4999))-$((p * 5000)):HKY+G4" >> "$work/four.txt"
  echo "p$p=$((p * 5000 - 4999))-$((p * 5000)):$set_model" >> "$work/four-set.txt"
done

analyses="one four four-fixed one-set four-set"
options() {
  case $1 in
    one)        echo "--model HKY+G4" ;;
    four)       echo "--partitions $work/four.txt" ;;
    four-fixed) echo "--partitions $work/four.txt --fix-partition-rates" ;;
    one-set)    echo "--model $set_model" ;;
    four-set)   echo "--partitions $work/four-set.txt --fix-partition-rates" ;;
  esac
}
now() { date +%s.%N; }

for r in $(seq 1 "$repeats"); do
  for a in $analyses; do
    # shellcheck disable=SC2046
    t0=$(now)
    taskset -c "$core" "$build/quorvanta-mcmc" "$work/data.phy" $(options "$a") --gamma-rates mean \
      --iterations "$iterations" --sample-every 100 --seed 7 --out "$work/$a" --overwrite --quiet \
      2> "$work/$a.err"
    t1=$(now)
    awk -v n="$iterations" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", n / (b - a) }' >> "$work/$a.rates"
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
echo "$iterations states a run, $repeats repeats, core $core, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
echo "analysis     states/s (median; all runs)        ratio to its unpartitioned analysis (median pair by pair)"
for a in $analyses; do
  case $a in four|four-fixed) base=one ;; four-set) base=one-set ;; *) base= ;; esac
  ratio=-
  if [ -n "$base" ]; then
    ratio=$(paste "$work/$a.rates" "$work/$base.rates" | awk '{ printf "%.4f\n", $1 / $2 }' | median)
  fi
  printf '%-12s %-9s (%s)   %s\n' "$a" "$(median < "$work/$a.rates")" "$(paste -sd ' ' "$work/$a.rates")" "$ratio"
done
