#!/usr/bin/env bash
# Effective samples per second of each calibrated age, of the posterior and of the tree height:
# quorvanta-mcmc against BEAST 2 with BEAGLE (CPU, SSE, double precision, one thread), each
# pinned to one core for the same wall time, one after the other.
#
# Data and calibrations as calibrations.sh: a 50-taxon pure-birth tree (birth rate 1, seed
# 2027) and 2,000 Jukes-Cantor sites along it (seed 2028), five monophyletic clades of that tree
# of 3 to 25 taxa at evenly spread ranks of their ages, the first, third and fifth with
# lognormal(ln(0.2 A), 0.5, offset=0.8 A) and the second and fourth with exponential(0.2 A,
# offset=0.8 A), A the clade's true age. Model: Jukes-Cantor, a strict clock fixed at 1, the Yule
# prior with the birth rate ~ Exponential(mean 1), the topology free; both programs start from
# the true tree. BEAST's XML is written by validation/beast/calibration_data_xml.py with the
# operators BEAUti 2.7 gives a Yule tree (--operators beauti) and the five MRCAPriors
# (monophyletic="true"); quorvanta-mcmc runs with its default moves and --calibrations.
#
# Timing as compare_beast.sh: two short pilots of each program (N and 2N states) measure its
# states per second without the start-up; then each runs a chain long enough to fill the wall
# time W, BEAST's logged 400,000 times, ours 2,000,000 times or
# every state where it has fewer (trees 4,000 times), and the ESS (Tracer's, after dropping 10 %;
# compare_beast.sh's ess.cpp) of each quantity is divided by the wall time the run took. Only
# one run at a time. Prints the table, every ratio (quorvanta-mcmc's ESS per second over
# BEAST's) and the smallest over the calibrated ages. CI does not run it.
#
#   validation/speed/calibrations_beast.sh [build directory] [wall seconds per run] [core]
#                                          (defaults: build, 90, 2)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
wall=${2:-90}
core=${3:-2}
samples=400000
samples_ours=2000000
tree_samples=4000
seed=20261223
pilot_beast=20000
pilot_ours=10000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

. "$here/common.sh"
prepare_tools "$PWD"

names=()
for i in $(seq 1 50); do names+=("t$i"); done
"$build/quorvanta-simulate" tree --birth-rate 1 --seed 2027 -o tree.nwk "${names[@]}"
"$build/quorvanta-simulate" alignment --tree tree.nwk --sites 2000 --seed 2028 -o data.phy

# The five calibrations, chosen as calibrations.sh chooses them.
python3 "$here/five_calibrations.py" tree.nwk > calibrations.txt
start=$(cat tree.nwk)

# beast_xml PREFIX LENGTH EVERY TREES_EVERY: BEAST's input PREFIX.xml
beast_xml() {
  /usr/bin/python3 "$here/../beast/calibration_data_xml.py" data.phy "$1.xml" "$1" "$2" "$3" "$start" yule \
    --operators beauti --calibrations calibrations.txt --trees-every "$4"
}
# run_quorvanta PREFIX LENGTH EVERY TREES_EVERY : print the wall seconds
run_quorvanta() {
  local t0 t1
  t0=$(now)
  taskset -c "$core" "$build/quorvanta-mcmc" --tree tree.nwk --calibrations calibrations.txt \
    --iterations "$2" --sample-every "$3" --trees-every "$4" --seed "$seed" --out "$1" --overwrite \
    --quiet data.phy 2> "$1.err" || { cat "$1.err" >&2; exit 1; }
  t1=$(now)
  seconds "$t0" "$t1"
}
beast_xml pilot1 "$pilot_beast" "$pilot_beast" "$pilot_beast"
beast_xml pilot2 "$((2 * pilot_beast))" "$((2 * pilot_beast))" "$((2 * pilot_beast))"
tb1=$(time_beast pilot1)
tb2=$(time_beast pilot2)
to1=$(run_quorvanta opilot1 "$pilot_ours" "$pilot_ours" "$pilot_ours")
to2=$(run_quorvanta opilot2 "$((2 * pilot_ours))" "$((2 * pilot_ours))" "$((2 * pilot_ours))")
length_beast=$(chain_length "$pilot_beast" "$tb1" "$tb2")
length_ours=$(chain_length "$pilot_ours" "$to1" "$to2")
log_intervals "$length_beast" "$length_ours"
beast_xml beast "$length_beast" "$every_beast" "$trees_beast"
tb=$(time_beast beast)
to=$(run_quorvanta quorvanta "$length_ours" "$every_ours" "$trees_ours")

beast_columns=(posterior Tree.height)
our_columns=(posterior tree_height)
for c in c1 c2 c3 c4 c5; do beast_columns+=("mrca.age($c)"); our_columns+=("age($c)"); done
./ess beast.log "${beast_columns[@]}" > beast.ess
./ess quorvanta.log "${our_columns[@]}" > quorvanta.ess

machine=$(lscpu | awk -F: '/Model name/ { gsub(/^ +/, "", $2); print $2; exit }')
echo "quorvanta-mcmc against BEAST $(dpkg-query -W -f '${Version}' beast2-mcmc) with BEAGLE $(dpkg-query -W -f '${Version}' libhmsbeagle1v5) (CPU, SSE, double, one thread)"
echo "on $machine ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the end), core $core, $(date -u +%Y-%m-%d), about $wall s of wall time per run"
echo "50 x 2,000 JC, strict clock 1, Yule, topology free, five calibrations (clade: taxa: density):"
sed 's/^/  /' calibrations.txt
grep -m1 'Using BEAGLE' beast.out | sed 's/^ */BEAST: /' || echo "BEAST: no BEAGLE line in its output"
echo "BEAST: $length_beast states in $tb s, a sample every $every_beast; quorvanta-mcmc: $length_ours states in $to s, a sample every $every_ours"
echo
echo "| quantity | BEAST ESS / samples | BEAST ESS/s | quorvanta ESS / samples | quorvanta ESS/s | ratio |"
echo "|---|---|---|---|---|---|"
paste beast.ess quorvanta.ess | awk -F'\t' -v tb="$tb" -v to="$to" '
  { q = $4; if (q == "tree_height") q = "tree height"
    eb = $3 / tb; eo = $6 / to; r = eo / eb
    printf "| %s | %.0f / %d | %.2f | %.0f / %d | %.2f | %.2f |\n", q, $3, $2, eb, $6, $5, eo, r
    if (q ~ /^age/ && (!(m) || r < m)) { m = r; mq = q }
    if ($3 >= $2 / 2 || $6 >= $5 / 2) warn = warn "\nwarning: the ESS of " q " reached half its samples (the log is too coarse)" }
  END { printf "\nsmallest ratio over the calibrated ages: %.2f (%s)%s\n", m, mq, warn }'
