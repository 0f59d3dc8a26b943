#!/usr/bin/env bash
# Regenerates the example data with the project's own simulation and fixed seeds:
# primates.tre, a pure-birth tree of the primates named in taxa.txt at birth rate 4, and
# primates.phy, 1,000 sites simulated along that tree at clock rate 1, rows in the tree's tip
# order. Running it again gives the same files byte for byte.
#
#   examples/primates/generate.sh [SIMULATE [OUTDIR]]
#
# SIMULATE is the quorvanta-simulate program (default: build/quorvanta-simulate), OUTDIR where
# the two files go (default: beside this script).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
simulate=${1:-build/quorvanta-simulate}
out=${2:-$here}
"$simulate" tree --birth-rate 4 --seed 20261222 --taxa-file "$here/taxa.txt" \
  --output "$out/primates.tre"
"$simulate" alignment --tree "$out/primates.tre" --sites 1000 --clock-rate 1 --seed 20261223 \
  --output "$out/primates.phy"
