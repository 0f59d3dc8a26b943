#!/usr/bin/env bash
# quorvanta-mcmc against BEAST 2 (Debian beast2-mcmc) under HKY+G4 with BEAST's median Gamma
# rates: kappa, the Gamma shape and the base frequencies estimated (kappa ~ LogNormal(1, 1.25),
# alpha ~ Exponential(mean 1), frequencies ~ Dirichlet(1, 1, 1, 1)), the Yule prior (YuleModel
# with conditionalOnRoot false) with L ~ Exp(1), a strict clock fixed at 1; BEAST's operators
# are those of twelve.xml (BEAUti 2.7's for a Yule tree without the two EpochFlexOperators) and
# a scale move of kappa and of the shape and a DeltaExchangeOperator on the frequencies (see
# beast_xml.py). Two data sets:
#   fifty.phy      50 taxa x 2,000 sites, simulated by quorvanta-simulate under
#                  HKY{4}+G4{0.5}+F{0.3,0.2,0.2,0.3} (median rates) along a pure-birth tree
#                  (fifty.tre, birth rate 20);
#   woodmouse.phy  ape's woodmouse (15 cytochrome b sequences of Apodemus sylvaticus, 965 sites;
#                  see README.md), written by R's ape::write.dna.
# Writes fifty.tre, fifty.phy, fifty-hky.xml, woodmouse.phy, woodmouse-hky.xml, the values and
# tables values-fifty-hky.tsv, table-fifty-hky.md, values-woodmouse-hky.tsv,
# table-woodmouse-hky.md and versions-hky.txt. Not run by CI.
#
#   validation/beast/run-hky.sh [build directory] [fifty's chain length] [woodmouse's chain length]
#                               (defaults: build, 10000000, 20000000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
length=${2:-10000000}
wood_length=${3:-20000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3  # Debian's, with python3-dendropy

seq 1 50 | sed 's/^/t/' > "$work/names.txt"
"$build/quorvanta-simulate" tree --birth-rate 20 --seed 2027 --taxa-file "$work/names.txt" -o "$here/fifty.tre"
"$build/quorvanta-simulate" alignment --tree "$here/fifty.tre" --sites 2000 --seed 3027 \
  --model 'HKY{4}+G4{0.5}+F{0.3,0.2,0.2,0.3}' --gamma-rates median -o "$here/fifty.phy"
Rscript -e 'library(ape); data(woodmouse); write.dna(woodmouse, commandArgs(TRUE)[1], format = "sequential", nbcol = -1, colsep = "")' \
  "$here/woodmouse.phy"

status=0
for set in fifty woodmouse; do
  n=$length
  [ "$set" = woodmouse ] && n=$wood_length
  every=$((n / 5000))
  "$py" "$here/beast_xml.py" "$here/$set.phy" "$here/$set-hky.xml" beast "$n" "$every" --no-epoch-flex --hky-g4
  # The two programs run side by side, one core each.
  mkdir -p "$work/$set"
  (cd "$work/$set" && beast2-mcmc -overwrite -seed 20261226 "$here/$set-hky.xml" > beast.out 2>&1) &
  beast=$!
  "$build/quorvanta-mcmc" --model HKY+G4 --gamma-rates median --iterations "$n" --sample-every "$every" \
    --seed 20261226 --out "$work/$set/quorvanta" --quiet "$here/$set.phy" 2> "$work/$set.err"
  wait "$beast" || { cat "$work/$set/beast.out"; exit 1; }
  cat "$work/$set.err"
  echo "$set, $n states:"
  "$py" "$here/compare.py" "$work/$set/quorvanta" "$work/$set/beast" "$here/values-$set-hky.tsv" \
    "$here/table-$set-hky.md" --hky || status=1
done

{
  echo "Peers used by validation/beast/run-hky.sh on $(date -u +%Y-%m-%d):"
  dpkg-query -W -f '  ${Package} ${Version}\n' beast2-mcmc libhmsbeagle-java libhmsbeagle1v5 python3-dendropy r-cran-ape
  grep -m1 'BEAST v' "$work/fifty/beast.out" | sed 's/^ */  /'
  grep -m1 'Using BEAGLE' "$work/fifty/beast.out" | sed 's/^ */  /'
  echo "  fifty.phy: chain length $length, a sample every $((length / 5000)) states"
  echo "  woodmouse.phy: chain length $wood_length, a sample every $((wood_length / 5000)) states"
  echo "  the first 10 % of the samples dropped, both programs"
  echo "  beast2-mcmc -overwrite -seed 20261226 SET-hky.xml"
  echo "  quorvanta-mcmc --model HKY+G4 --gamma-rates median --iterations N --sample-every K --seed 20261226 SET.phy"
} > "$here/versions-hky.txt"
cat "$here/versions-hky.txt"
exit "$status"  # 1 when a comparison found a difference beyond four Monte Carlo errors
