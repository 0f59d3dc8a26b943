#!/usr/bin/env bash
# Regenerates the validation datasets with the project's own simulation and computes their
# Jukes-Cantor log-likelihood, on the fixed tree with fixed branch lengths, with two independent
# programs: IQ-TREE 2 (Debian package iqtree) and R's phangorn (r-base-core, r-cran-ape,
# r-cran-phangorn). Writes data/*.tre, data/*.phy, values.tsv and peers.txt. Not run by CI; the
# test suite compares the project's likelihood with the committed values.
#
#   validation/run.sh [build directory]      (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
simulate="$build/quorvanta-simulate"
data="$here/data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$data"

# name  taxa  sites  birth-rate  seed  ambiguity
datasets="
four       4    100 2.0 101 no
sixteen   16   1000 3.0 102 no
ambiguous 12    300 2.0 103 yes
wide      64   5000 5.0 104 no
large   1000    200 0.4 105 no
"

# Sprinkles gaps, N, ? and IUPAC codes over about a tenth of the cells, reproducibly.
sprinkle() {
  python3 "$here/sprinkle.py" "$1" 12345 0.1
}

# The peers get the tree as quorvanta reads it (branch lengths as differences of the ages it
# computes, 17 significant digits), times the clock rate: exact_tree writes it.
g++ -std=c++17 -O2 -I "$here/../src" "$here/exact_tree.cpp" "$build/libquorvanta_core.a" -o "$work/exact_tree"

cat > "$work/lnl.R" <<'R'
suppressMessages(library(phangorn))
args <- commandArgs(trailingOnly = TRUE)
tree <- read.tree(args[1])
aln <- read.phyDat(args[2], format = "fasta", type = "DNA")
fit <- pml(tree, aln, model = "JC")
cat(sprintf("%.17g\n", fit$logLik))
R

iqtree_lnl() {  # tree fasta prefix
  iqtree2 -s "$2" -te "$1" -m JC -blfix -keep-ident -redo -nt 1 -seed 1 -quiet -pre "$3" >/dev/null
  # the checkpoint keeps the score with more digits than the report
  zcat "$3.ckp.gz" | awk '/^CandidateSet:/ && !seen {getline; print $2; seen = 1}'
}

printf 'dataset\ttaxa\tsites\tclock_rate\tiqtree\tphangorn\n' > "$here/values.tsv"
echo "$datasets" | while read -r name taxa sites rate seed ambiguity; do
  [ -n "$name" ] || continue
  seq 1 "$taxa" | sed 's/^/t/' > "$work/names.txt"
  "$simulate" tree --birth-rate "$rate" --seed "$seed" --taxa-file "$work/names.txt" -o "$data/$name.tre"
  "$simulate" alignment --tree "$data/$name.tre" --sites "$sites" --seed "$((seed + 1000))" -o "$data/$name.phy"
  [ "$ambiguity" = yes ] && sprinkle "$data/$name.phy"
  awk 'NR > 1 && NF == 2 { print ">" $1; print $2 }' "$data/$name.phy" > "$work/$name.fasta"
  for clock in 1 2; do
    "$work/exact_tree" "$data/$name.tre" "$clock" > "$work/tree.tre"
    iq=$(iqtree_lnl "$work/tree.tre" "$work/$name.fasta" "$work/iq-$name-$clock")
    ph=$(Rscript "$work/lnl.R" "$work/tree.tre" "$work/$name.fasta")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$taxa" "$sites" "$clock" "$iq" "$ph" >> "$here/values.tsv"
  done
done

{
  echo "Peers used by validation/run.sh on $(date -u +%Y-%m-%d):"
  echo "  $(iqtree2 --version 2>&1 | head -n 1)"
  echo "  $(Rscript -e 'cat(R.version.string, "phangorn", as.character(packageVersion("phangorn")), "ape", as.character(packageVersion("ape")), "\n")' 2>/dev/null)"
  echo "Commands, for the tree T as quorvanta reads it (written by exact_tree with the clock rate as factor) and the alignment as FASTA F:"
  echo "  iqtree2 -s F -te T -m JC -blfix -keep-ident -redo -nt 1 -seed 1 -quiet -pre P"
  echo "    (the value is the CandidateSet score of P.ckp.gz, which carries more digits than P.iqtree)"
  echo "  Rscript: library(phangorn); pml(read.tree(T), read.phyDat(F, format = \"fasta\", type = \"DNA\"), model = \"JC\")\$logLik"
} > "$here/peers.txt"
cat "$here/values.tsv"
