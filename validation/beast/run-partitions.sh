#!/usr/bin/env bash
# quorvanta-mcmc against BEAST 2 (Debian beast2-mcmc) on a partitioned alignment: one tree, the
# Yule prior (YuleModel, conditionalOnRoot false) with the birth rate ~ Exponential(mean 1), a
# strict clock fixed at 1, and two partitions with their own models, parameters and relative
# rates (weighted mean 1, flat prior, a delta exchange weighted by site counts):
#   A  sites 1-1200     HKY+G4 at BEAST's median Gamma rates, kappa ~ LogNormal(1, 1.25),
#                       alpha ~ Exponential(mean 1), frequencies ~ Dirichlet(1, 1, 1, 1);
#   B  sites 1201-2000  GTR, the six exchangeabilities ~ Dirichlet(1, ..., 1) on their sum 1
#                       (in BEAST: no prior, the same flat density on the same simplex),
#                       frequencies ~ Dirichlet(1, 1, 1, 1).
# The data, twenty.phy (20 taxa x 2,000 sites), are two alignments simulated by quorvanta-simulate
# along one pure-birth tree (twenty.tre, birth rate 10) and joined site-wise: 1,200 sites under
# HKY{5}+G4{0.4}+F{0.35,0.15,0.2,0.3} (median rates) at clock rate 0.6 and 800 sites under
# GTR{1.5,4,0.8,1.2,6}+F{0.2,0.3,0.3,0.2} at clock rate 1.6 (weighted mean rate 1).
# partition_xml.py writes BEAST's input (twenty-partitions.xml), compare_partitions.py compares
# the two posteriors. Writes twenty.tre, twenty.phy, twenty-partitions.xml,
# values-partitions.tsv and table-partitions.md (with the date, machine, versions and commands).
# Not run by CI.
#
# Then the relative rates alone on the true tree (every other parameter fixed) against their exact
# posterior (partition_rates_exact.R), with BEAST's two delta exchange operators.
#
#   validation/beast/run-partitions.sh [build directory] [chain length]   (defaults: build, 4000000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
length=${2:-4000000}
every=$((length / 200000))  # dense enough that each ESS stays below half the samples
trees_every=$((length / 10000))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3  # Debian's, with python3-dendropy
seed=20261226
partitions=('A=1-1200:HKY+G4' 'B=1201-2000:GTR')

seq 1 20 | sed 's/^/t/' > "$work/names.txt"
"$build/quorvanta-simulate" tree --birth-rate 10 --seed 2028 --taxa-file "$work/names.txt" -o "$here/twenty.tre"
"$build/quorvanta-simulate" alignment --tree "$here/twenty.tre" --sites 1200 --seed 3028 --clock-rate 0.6 \
  --model 'HKY{5}+G4{0.4}+F{0.35,0.15,0.2,0.3}' --gamma-rates median -o "$work/a.phy"
"$build/quorvanta-simulate" alignment --tree "$here/twenty.tre" --sites 800 --seed 3029 --clock-rate 1.6 \
  --model 'GTR{1.5,4,0.8,1.2,6}+F{0.2,0.3,0.3,0.2}' -o "$work/b.phy"
# Both files list the taxa in the tree's tip order: row i of one continues row i of the other.
paste -d ' ' <(sed 1d "$work/a.phy") <(sed 1d "$work/b.phy") |
  awk 'BEGIN {print "20 2000"} $1 != $3 {exit 1} {print $1 "  " $2 $4}' > "$here/twenty.phy"

"$py" "$here/partition_xml.py" "$here/twenty.phy" "$here/twenty-partitions.xml" beast "$length" "$every" \
  "${partitions[@]}" --trees-every "$trees_every"
# The two programs run side by side, one core each.
(cd "$work" && /usr/bin/time -f '%e s' -o beast.time \
  beast2-mcmc -overwrite -seed "$seed" "$here/twenty-partitions.xml" > beast.out 2>&1) &
beast=$!
quorvanta=("$build/quorvanta-mcmc" --partition "${partitions[0]}" --partition "${partitions[1]}"
  --prior 'A.kappa=lognormal(1,1.25)' --prior 'A.alpha=exponential(1)'
  --prior 'A.frequencies=dirichlet(1,1,1,1)' --prior 'B.frequencies=dirichlet(1,1,1,1)'
  --prior 'B.rates=dirichlet(1,1,1,1,1,1)' --birth-rate-prior 1 --gamma-rates median
  --iterations "$length" --sample-every "$every" --trees-every "$trees_every" --seed "$seed")
"${quorvanta[@]}" --out "$work/quorvanta" --quiet "$here/twenty.phy" 2> "$work/quorvanta.err"
wait "$beast" || { cat "$work/beast.out"; exit 1; }
cat "$work/quorvanta.err"

# The relative rates alone, on the true tree with every other parameter at its simulated value:
# the exact posterior (partition_rates_exact.R) against quorvanta-mcmc and BEAST, the latter with
# BactrianDeltaExchangeOperator (BEAUti 2.7's, as above) and with the classic DeltaExchangeOperator.
fixed_models=('A=1-1200:HKY{5}+G4{0.4}+F{0.35,0.15,0.2,0.3}' 'B=1201-2000:GTR{1.5,4,0.8,1.2,6}+F{0.2,0.3,0.3,0.2}')
fixed_length=400000
"$py" "$here/partition_xml.py" "$here/twenty.phy" "$work/fixed-bactrian.xml" fixed-bactrian \
  "$fixed_length" 40 "${fixed_models[@]}" --fixed-tree "$here/twenty.tre"
"$py" "$here/partition_xml.py" "$here/twenty.phy" "$work/fixed-classic.xml" fixed-classic \
  "$fixed_length" 40 "${fixed_models[@]}" --fixed-tree "$here/twenty.tre" --classic-rate-exchange
(cd "$work" && beast2-mcmc -overwrite -seed "$seed" fixed-bactrian.xml > fixed-bactrian.out 2>&1) &
bactrian=$!
(cd "$work" && beast2-mcmc -overwrite -seed "$seed" fixed-classic.xml > fixed-classic.out 2>&1) &
classic=$!
fixed=("$build/quorvanta-mcmc" --tree "$here/twenty.tre" --fix-tree --partition "${fixed_models[0]}"
  --partition "${fixed_models[1]}" --gamma-rates median --iterations "$fixed_length" --sample-every 40 --seed "$seed")
"${fixed[@]}" --out "$work/fixed-quorvanta" --quiet "$here/twenty.phy" 2> /dev/null
wait "$bactrian" || { cat "$work/fixed-bactrian.out"; exit 1; }
wait "$classic" || { cat "$work/fixed-classic.out"; exit 1; }
Rscript "$here/partition_rates_exact.R" "$here/twenty.tre" "$here/twenty.phy" > "$work/exact.out"
"$py" "$here/rates_table.py" "$work/exact.out" "quorvanta-mcmc=$work/fixed-quorvanta" \
  "BEAST, BactrianDeltaExchangeOperator=$work/fixed-bactrian" \
  "BEAST, classic DeltaExchangeOperator=$work/fixed-classic" > "$work/fixed.md"
cat "$work/exact.out" "$work/fixed.md"

status=0
"$py" "$here/compare_partitions.py" "$work/quorvanta" "$work/beast" "$here/values-partitions.tsv" \
  "$work/table.md" A:HKY+G4 B:GTR > "$work/compare.out" || status=1
cat "$work/compare.out"

{
  echo "# quorvanta-mcmc against BEAST 2: two partitions (HKY+G4 and GTR), one tree"
  echo
  echo "Made by validation/beast/run-partitions.sh on $(date -u +%Y-%m-%d), $(lscpu | sed -n 's/^Model name: *//p'),"
  echo "$(nproc) CPUs visible, 2 cores shared with other work; the two programs side by side."
  echo "Posterior means and standard deviations with their Monte Carlo errors, the first 10 % of"
  echo "the samples dropped; BEAST's posterior plus ln 120 (see compare_partitions.py)."
  echo
  cat "$work/table.md"
  echo
  grep -E '^largest|^ESS' "$work/compare.out"
  echo
  echo "Peers and versions:"
  echo
  dpkg-query -W -f '    ${Package} ${Version}\n' beast2-mcmc libhmsbeagle-java python3-dendropy
  grep -m1 'BEAST v' "$work/beast.out" | sed 's/^ */    /'
  echo "    $(java -version 2>&1 | head -1)"
  echo "    quorvanta-mcmc at $(git -C "$here" rev-parse --short HEAD)"
  echo
  echo "Runs: $length states each, a sample every $every states, a tree every $trees_every;"
  echo "quorvanta-mcmc $(sed -n 's/^quorvanta-mcmc: [0-9]* states in \([0-9.]* s\).*/\1/p' "$work/quorvanta.err"), BEAST $(cat "$work/beast.time") (wall clock)."
  echo
  echo "    beast2-mcmc -overwrite -seed $seed twenty-partitions.xml"
  printf '    quorvanta-mcmc'
  for arg in "${quorvanta[@]:1}"; do
    case $arg in *[\(\{\ ]*) printf " '%s'" "$arg" ;; *) printf ' %s' "$arg" ;; esac
  done
  echo ' --out quorvanta twenty.phy'
  echo
  echo "## The relative rates on the fixed true tree"
  echo
  echo "twenty.tre fixed, every substitution parameter at its simulated value, only the two relative"
  echo "rates (and the birth rate) moving; $fixed_length states per run, a sample every 40, 10 % dropped."
  echo "The exact posterior by partition_rates_exact.R; $(sed -n 1p "$work/exact.out")."
  echo
  cat "$work/fixed.md"
} > "$here/table-partitions.md"
exit "$status"  # 1 when a difference reaches four Monte Carlo errors or an ESS is out of range
