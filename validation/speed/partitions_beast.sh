#!/usr/bin/env bash
# Effective samples per second of a partitioned analysis's parameters, of the posterior and of
# the tree height: quorvanta-mcmc against BEAST 2 with BEAGLE (CPU, SSE, double precision, one
# thread), each pinned to one core for the same wall time, one after the other.
#
# Model as validation/beast/run-partitions.sh: one tree, the Yule prior with the birth rate ~
# Exponential(mean 1), a strict clock fixed at 1, and two partitions with their own parameters
# and relative rates (weighted mean 1, flat prior):
#   A  sites 1-1200     HKY+G4 at BEAST's median Gamma rates, kappa ~ LogNormal(1, 1.25),
#                       alpha ~ Exponential(mean 1), frequencies ~ Dirichlet(1, 1, 1, 1);
#   B  sites 1201-2000  GTR, the six exchangeabilities flat on their simplex, frequencies ~
#                       Dirichlet(1, 1, 1, 1).
# BEAST's XML is written by validation/beast/partition_xml.py (its operators and weights);
# quorvanta-mcmc runs with its default moves and run-partitions.sh's flags. Both start from
# the true tree, the topology free.
#
# Data, two sets of the same recipe: an alignment of 1,200 sites simulated along a pure-birth
# tree (birth rate 10) under HKY{5}+G4{0.4}+F{0.35,0.15,0.2,0.3} (median rates) at clock rate
# 0.6, joined site-wise with 800 sites along the same tree under
# GTR{1.5,4,0.8,1.2,6}+F{0.2,0.3,0.3,0.2} at clock rate 1.6 (weighted mean rate 1):
#   20x2000  validation/beast/twenty.phy along twenty.tre, as run-partitions.sh made them;
#   50x2000  50 taxa, made here from fixed seeds (tree 2029, alignments 3030 and 3031).
#
# Timing as calibrations_beast.sh and compare_beast.sh: two short pilots of each program (N and
# 2N states, N growing fourfold while the N extra states take less than a twentieth of the wall
# time) measure its states per second without the start-up; then each runs a chain long enough
# to fill the wall time W, BEAST's logged 400,000 times, ours 2,000,000 times or
# every state where it has fewer (trees 4,000 times), and the ESS (Tracer's,
# after dropping 10 %; ess.cpp) of each quantity is divided by the wall time the run took. Only
# one run at a time. An ESS at half its samples or more may be capped by the log's density and
# is flagged "capped". Prints the table, every ratio (quorvanta-mcmc's ESS per second over
# BEAST's) and the smallest. CI does not run it.
#
# With two partitions the relative rates are tied (1,200 A.rate + 800 B.rate = 2,000), so their
# ESS are the same; both rows are shown.
#
#   validation/speed/partitions_beast.sh [build directory] [wall seconds per run] [core]
#                                        (defaults: build, 120, 2)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
wall=${2:-120}
core=${3:-2}
samples=400000
samples_ours=2000000
tree_samples=4000
seed=20261226
if [ -n "${WORK:-}" ]; then  # WORK=DIR keeps the data, the XML and the logs there
  mkdir -p "$WORK"
  work=$(cd "$WORK" && pwd)
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"

. "$here/common.sh"
prepare_tools "$PWD"
partitions=('A=1-1200:HKY+G4' 'B=1201-2000:GTR')
ours_model=(--partition "${partitions[0]}" --partition "${partitions[1]}"
  --prior 'A.kappa=lognormal(1,1.25)' --prior 'A.alpha=exponential(1)'
  --prior 'A.frequencies=dirichlet(1,1,1,1)' --prior 'B.frequencies=dirichlet(1,1,1,1)'
  --prior 'B.rates=dirichlet(1,1,1,1,1,1)' --birth-rate-prior 1 --gamma-rates median)

# The data: twenty.phy as committed, the 50-taxon set by the same recipe.
cp "$here/../beast/twenty.tre" 20x2000.tre
cp "$here/../beast/twenty.phy" 20x2000.phy
seq 1 50 | sed 's/^/t/' > names.txt
"$build/quorvanta-simulate" tree --birth-rate 10 --seed 2029 --taxa-file names.txt -o 50x2000.tre
"$build/quorvanta-simulate" alignment --tree 50x2000.tre --sites 1200 --seed 3030 --clock-rate 0.6 \
  --model 'HKY{5}+G4{0.4}+F{0.35,0.15,0.2,0.3}' --gamma-rates median -o a.phy
"$build/quorvanta-simulate" alignment --tree 50x2000.tre --sites 800 --seed 3031 --clock-rate 1.6 \
  --model 'GTR{1.5,4,0.8,1.2,6}+F{0.2,0.3,0.3,0.2}' -o b.phy
# Both files list the taxa in the tree's tip order: row i of one continues row i of the other.
paste -d ' ' <(sed 1d a.phy) <(sed 1d b.phy) |
  awk 'BEGIN {print "50 2000"} $1 != $3 {exit 1} {print $1 "  " $2 $4}' > 50x2000.phy

# beast_xml DATA PREFIX LENGTH EVERY TREES_EVERY: BEAST's input PREFIX.xml
beast_xml() {
  /usr/bin/python3 "$here/../beast/partition_xml.py" "$1.phy" "$2.xml" "$2" "$3" "$4" "${partitions[@]}" \
    --start-tree "$1.tre" --trees-every "$5"
}
# run_quorvanta DATA PREFIX LENGTH EVERY TREES_EVERY : print the wall seconds
run_quorvanta() {
  local t0 t1
  t0=$(now)
  taskset -c "$core" "$build/quorvanta-mcmc" --tree "$1.tre" "${ours_model[@]}" \
    --iterations "$3" --sample-every "$4" --trees-every "$5" --seed "$seed" --out "$2" --overwrite \
    --quiet "$1.phy" 2> "$2.err" || { cat "$2.err" >&2; exit 1; }
  t1=$(now)
  seconds "$t0" "$t1"
}
# too_short T1 T2: whether the pilots' difference says too little about the chain's speed

beast_columns=(posterior Tree.height A.rate A.kappa A.alpha A.freq.1 B.rate B.rate_AC B.rate_AG B.freq.1)
our_columns=(posterior tree_height A.rate A.kappa A.alpha A.freq_A B.rate B.rate_AC B.rate_AG B.freq_A)
: > results.tsv
: > runs.txt
for data in 20x2000 50x2000; do
  pilot_beast=20000
  pilot_ours=20000
  while :; do
    beast_xml "$data" "$data-bpilot1" "$pilot_beast" "$pilot_beast" "$pilot_beast"
    beast_xml "$data" "$data-bpilot2" "$((2 * pilot_beast))" "$((2 * pilot_beast))" "$((2 * pilot_beast))"
    tb1=$(time_beast "$data-bpilot1")
    tb2=$(time_beast "$data-bpilot2")
    too_short "$tb1" "$tb2" || break
    pilot_beast=$((4 * pilot_beast))
  done
  while :; do
    to1=$(run_quorvanta "$data" "$data-opilot1" "$pilot_ours" "$pilot_ours" "$pilot_ours")
    to2=$(run_quorvanta "$data" "$data-opilot2" "$((2 * pilot_ours))" "$((2 * pilot_ours))" "$((2 * pilot_ours))")
    too_short "$to1" "$to2" || break
    pilot_ours=$((4 * pilot_ours))
  done
  length_beast=$(chain_length "$pilot_beast" "$tb1" "$tb2")
  length_ours=$(chain_length "$pilot_ours" "$to1" "$to2")
  log_intervals "$length_beast" "$length_ours"
  beast_xml "$data" "$data-beast" "$length_beast" "$every_beast" "$trees_beast"
  tb=$(time_beast "$data-beast")
  to=$(run_quorvanta "$data" "$data-quorvanta" "$length_ours" "$every_ours" "$trees_ours")
  ./ess "$data-beast.log" "${beast_columns[@]}" > "$data-beast.ess"
  ./ess "$data-quorvanta.log" "${our_columns[@]}" > "$data-quorvanta.ess"
  paste "$data-beast.ess" "$data-quorvanta.ess" | awk -F'\t' -v d="$data" -v tb="$tb" -v to="$to" \
    '{ q = $4; if (q == "tree_height") q = "tree height"; print d "\t" q "\t" $2 "\t" $3 "\t" tb "\t" $5 "\t" $6 "\t" to }' >> results.tsv
  awk -v d="$data" -v lb="$length_beast" -v tb="$tb" -v eb="$every_beast" -v lo="$length_ours" -v to="$to" -v eo="$every_ours" \
    'BEGIN { printf "%s: BEAST %d states in %s s (%.0f states/s), a sample every %d; quorvanta-mcmc %d states in %s s (%.0f states/s), a sample every %d\n",
             d, lb, tb, lb / tb, eb, lo, to, lo / to, eo }' >> runs.txt
  # BEAST's warnings and its operators accepted in less than 5 % of their proposals (the table
  # it prints at the end), quorvanta-mcmc's warnings (which name such moves too)
  grep -i 'warn' "$data-beast.out" | awk '!seen[$0]++' | sed "s/^ */$data: BEAST: /" >> runs.txt || true
  awk -v d="$data" '/^Operator / { on = 1; next } on && NF == 0 { on = 0 }
    on && $6 + 0 < 0.05 { printf "%s: BEAST: operator %s accepted in %.1f %% of its proposals\n", d, $1, 100 * $6 }' \
    "$data-beast.out" >> runs.txt
  grep -i 'warn' "$data-quorvanta.err" | sed "s/^/$data: quorvanta-mcmc: /" >> runs.txt || true
done

machine=$(lscpu | awk -F: '/Model name/ { gsub(/^ +/, "", $2); print $2; exit }')
echo "quorvanta-mcmc against BEAST $(dpkg-query -W -f '${Version}' beast2-mcmc) with BEAGLE $(dpkg-query -W -f '${Version}' libhmsbeagle1v5) (CPU, SSE, double, one thread)"
echo "on $machine ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the end), core $core, $(date -u +%Y-%m-%d), about $wall s of wall time per run"
echo "two partitions, A = 1-1200 HKY+G4 (median rates), B = 1201-2000 GTR, relative rates of weighted mean 1, one tree, strict clock 1, Yule, topology free, both from the true tree"
grep -m1 'Using BEAGLE' 20x2000-beast.out | sed 's/^ */BEAST: /' || echo "BEAST: no BEAGLE line in its output"
cat runs.txt
echo
echo "| data | quantity | BEAST ESS / samples | BEAST ESS/s | quorvanta ESS / samples | quorvanta ESS/s | ratio | |"
echo "|---|---|---|---|---|---|---|---|"
awk -F'\t' '{ eb = $4 / $5; eo = $7 / $8; capped = ($4 >= $3 / 2 || $7 >= $6 / 2) ? "capped" : ""
              printf "| %s | %s | %.0f / %d | %.2f | %.0f / %d | %.2f | %.2f | %s |\n", $1, $2, $4, $3, eb, $7, $6, eo, eo / eb, capped }' results.tsv
echo
awk -F'\t' '{ r = ($7 / $8) / ($4 / $5); if (!($1 in m) || r < m[$1]) { m[$1] = r; w[$1] = $2 } }
            END { for (k in m) printf "smallest ratio, %s: %.2f (%s)\n", k, m[k], w[k] }' results.tsv | sort
awk -F'\t' '{ r = ($7 / $8) / ($4 / $5); if (NR == 1 || r < m) { m = r; w = $1 " " $2 } }
            END { if (NR > 0) printf "smallest ratio of all: %.2f (%s)\n", m, w }' results.tsv
