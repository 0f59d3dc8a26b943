#!/usr/bin/env bash
# Makes the example alignment with the project's own simulation and a fixed seed: primates.phy,
# 1,000 sites simulated under Jukes-Cantor along primates.tre at 0.005 substitutions per site per
# million years, rows in the tree's tip order; and taxa.txt, the tree's names one per line in
# their left-to-right order (a names file for quorvanta-simulate tree --taxa-file); and
# primates-genes.phy, two genes along the same tree: sites 1-500 a fast, mitochondrial-like
# gene (HKY, kappa 10, Gamma shape 0.3, AT-rich, 0.0125 substitutions per site per million
# years), sites 501-1500 a slow nuclear one (GTR with invariable sites, 0.00125): their rates'
# mean over the sites is 0.005, the clock rate analysis.toml fixes. Running it again gives the
# same files byte for byte.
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
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$simulate" alignment --tree "$here/primates.tre" --sites 500 --clock-rate 0.0125 \
  --model 'HKY{10}+F{0.32,0.28,0.12,0.28}+G4{0.3}' --seed 20261226 --output "$work/mito.phy"
"$simulate" alignment --tree "$here/primates.tre" --sites 1000 --clock-rate 0.00125 \
  --model 'GTR{1.2,4.1,0.7,0.9,5.3}+F{0.25,0.25,0.25,0.25}+I{0.3}' --seed 20261227 \
  --output "$work/nuclear.phy"
# Each row of the first after its name, then the same row of the second; one header.
awk 'NR == FNR { if (FNR > 1) row[FNR] = $0; next }
     FNR == 1 { print $1, 1500; next }
     { print row[FNR] $2 }' "$work/mito.phy" "$work/nuclear.phy" > "$out/primates-genes.phy"
