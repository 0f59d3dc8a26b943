#!/usr/bin/env bash
# Makes the example alignment with the project's own simulation and a fixed seed: primates.phy,
# 1,000 sites simulated under Jukes-Cantor along primates.tre at 0.005 substitutions per site per
# million years, rows in the tree's tip order; and taxa.txt, the tree's names one per line in
# their left-to-right order (a names file for quorvanta-simulate tree --taxa-file). Running it
# again gives the same files byte for byte.
#
# primates.tre is written by hand: 26 primates in their accepted relationships, ages in millions
# of years (tips at 0), one Newick line.
#
#   examples/primates/generate.sh [SIMULATE [OUTDIR]]
#
# SIMULATE is the quorvanta-simulate program (default: build/quorvanta-simulate), OUTDIR where
# the files go (default: beside this script; the tree is copied there).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
simulate=${1:-build/quorvanta-simulate}
out=${2:-$here}
mkdir -p "$out"
[ "$here/primates.tre" -ef "$out/primates.tre" ] || cp "$here/primates.tre" "$out/primates.tre"
"$simulate" alignment --tree "$here/primates.tre" --sites 1000 --clock-rate 0.005 \
  --seed 20261223 --output "$out/primates.phy"
tr '(,' '\n\n' < "$here/primates.tre" | sed -n 's/^\([^:)]\{1,\}\):.*/\1/p' > "$out/taxa.txt"
