#!/usr/bin/env bash
# The log-likelihood of MixtureTreeLikelihood's models (F81, K80, HKY, TN93, GTR, each alone, with
# +G4 by interval means and by medians, with +I and with +I+G4) on fixed rooted ultrametric trees
# with every parameter fixed, computed by two independent programs: IQ-TREE 2 (Debian package
# iqtree) and R's phangorn (r-base-core, r-cran-ape, r-cran-phangorn). Writes the data sets to
# data/ and the values to likelihood_peers.tsv; the test suite
# (MixtureTreeLikelihoodPeerTest) holds the library to them. Not run by CI.
#
#   validation/models/likelihood_peers.sh [build directory]      (default: build)
#
# Data sets: three made by quorvanta-simulate (a pure-birth tree, a Jukes-Cantor alignment along
# it; the likelihood is computed on the tree at clock rate 1), the 8- and 50-taxon ones with
# gaps, N, ? and IUPAC codes sprinkled over about a tenth of the cells; and ape's woodmouse
# (15 x 965, with N), on the UPGMA tree of its Jukes-Cantor distances (phangorn::upgma of
# ape::dist.dna(model = "JC69")), which has a branch of length 0.
#
# IQ-TREE: iqtree2 -s F -te T -m MODEL [--gamma-median] -blfix -blmin 1e-300 -keep-ident -redo
# -nt 1 -seed 1 -quiet -pre P, the value the score in P.ckp.gz (12 significant digits, where
# P.iqtree has 4 decimals). -blmin 1e-300 keeps woodmouse's branch of length 0 (by default
# IQ-TREE lengthens every shorter branch to 1e-6, which moves the value by 5e-7 relative).
# IQ-TREE unroots the tree; the models are reversible, so the value does not depend on the
# root. Where IQ-TREE lowers the fixed proportion of invariable sites (to the proportion of
# constant sites, 0 in fifty) its value is written NA. phangorn: likelihood_peers.R (pml;
# pml.fit with explicit categories for the median rates). Both read the alignment as FASTA made
# from the PHYLIP file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
simulate="$build/quorvanta-simulate"
data="$here/data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$data"

# name  taxa  sites  birth-rate  seed  ambiguity  clock rate of the simulation (the low one leaves
# the large tree 31 % constant sites, enough for IQ-TREE to keep the proportion of invariable
# sites it is given)
datasets="
eight       8   500 3.0 201 yes 1
fifty      50  1000 5.0 202 yes 1
twohundred 200  500 8.0 203 no  0.05
"

# Sprinkles gaps, N, ? and IUPAC codes over about a tenth of the cells, reproducibly.
sprinkle() {
  python3 "$here/../sprinkle.py" "$1" "$2" 0.1
}

echo "$datasets" | while read -r name taxa sites rate seed ambiguity clock; do
  [ -n "$name" ] || continue
  seq 1 "$taxa" | sed 's/^/t/' > "$work/names.txt"
  "$simulate" tree --birth-rate "$rate" --seed "$seed" --taxa-file "$work/names.txt" -o "$data/$name.tre"
  "$simulate" alignment --tree "$data/$name.tre" --sites "$sites" --seed "$((seed + 1000))" \
    --clock-rate "$clock" -o "$data/$name.phy"
  if [ "$ambiguity" = yes ]; then sprinkle "$data/$name.phy" "$seed"; fi
done

Rscript - "$data" <<'R'
suppressMessages(library(phangorn))
out <- commandArgs(trailingOnly = TRUE)[1]
data(woodmouse)
tree <- upgma(dist.dna(woodmouse, model = "JC69"))
write.tree(tree, file.path(out, "woodmouse.tre"), digits = 17)
rows <- apply(toupper(as.character(woodmouse)), 1, paste, collapse = "")
writeLines(c(paste(nrow(woodmouse), ncol(woodmouse)), paste0(rownames(woodmouse), "  ", rows)),
           file.path(out, "woodmouse.phy"))
R

# The peers get each tree as quorvanta reads it (branch lengths as differences of the ages it
# computes, 17 significant digits).
g++ -std=c++17 -O2 -I "$root/src" "$root/validation/exact_tree.cpp" "$build/libquorvanta_core.a" -o "$work/exact_tree"

# One model a line: its text (IQ-TREE's notation, which ModelNotation reads too), the Gamma
# rates (mean, median or - without +G), exchangeabilities AC..GT, frequencies, categories,
# alpha, pinv.
F='0.1,0.2,0.3,0.4'
E='0.25,0.25,0.25,0.25'
: > "$work/models.tsv"
while read -r text family_rates freqs; do
  for site in none G4 G4median I IG4; do
    case $site in
      none)     line="$text	-	$family_rates	$freqs	1	1	0" ;;
      G4)       line="$text+G4{0.5}	mean	$family_rates	$freqs	4	0.5	0" ;;
      G4median) line="$text+G4{0.5}	median	$family_rates	$freqs	4	0.5	0" ;;
      I)        line="$text+I{0.2}	-	$family_rates	$freqs	1	1	0.2" ;;
      IG4)      line="$text+I{0.2}+G4{0.5}	mean	$family_rates	$freqs	4	0.5	0.2" ;;
    esac
    printf '%s\n' "$line" >> "$work/models.tsv"
  done
done <<EOF
F81+F{$F} 1,1,1,1,1,1 $F
K80{4} 1,4,1,1,4,1 $E
HKY{4}+F{$F} 1,4,1,1,4,1 $F
TN{2,5}+F{$F} 1,2,1,1,5,1 $F
GTR{1.2,4.1,0.7,0.9,5.3}+F{$F} 1.2,4.1,0.7,0.9,5.3,1 $F
EOF

iqtree_lnl() {  # tree fasta model rates prefix pinv
  local median=()
  [ "$4" = median ] && median=(--gamma-median)
  iqtree2 -s "$2" -te "$1" -m "$3" "${median[@]}" -blfix -blmin 1e-300 -keep-ident -redo -nt 1 -seed 1 -quiet \
    -pre "$5" >/dev/null
  # IQ-TREE lowers a fixed proportion of invariable sites to the proportion of sites that are
  # constant (a state every row admits); it then computes another model, and has no value here
  if [ "$6" != 0 ] && ! awk -v p="$6" '/^Proportion of invariable sites:/ {found = $5 == p} END {exit !found}' "$5.iqtree"; then
    echo NA
    return
  fi
  # the checkpoint keeps the score with more digits than the report
  zcat "$5.ckp.gz" | awk '/^CandidateSet:/ && !seen {getline; print $2; seen = 1}'
}

iq_version=$(iqtree2 --version 2>&1 | head -n 1 | sed 's/.*version \([0-9.]*\).*/\1/')
ph_version=$(Rscript -e 'cat(as.character(packageVersion("phangorn")))')
table="$here/likelihood_peers.tsv"
printf 'model\tgamma_rates\tdataset\ttree\talignment\tiqtree\tphangorn\tiqtree_version\tphangorn_version\n' > "$table"
for name in eight fifty twohundred woodmouse; do
  "$work/exact_tree" "$data/$name.tre" 1 > "$work/$name.tre"
  awk 'NR > 1 && NF == 2 { print ">" $1; print $2 }' "$data/$name.phy" > "$work/$name.fasta"
  Rscript "$here/likelihood_peers.R" "$work/$name.tre" "$work/$name.fasta" "$work/models.tsv" > "$work/$name.phangorn"
  i=0
  while IFS=$'\t' read -r text rates exchangeabilities frequencies categories alpha pinv; do
    i=$((i + 1))
    iq=$(iqtree_lnl "$work/$name.tre" "$work/$name.fasta" "$text" "$rates" "$work/iq-$name-$i" "$pinv")
    ph=$(sed -n "${i}p" "$work/$name.phangorn")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$text" "$rates" "$name" \
      "validation/models/data/$name.tre" "validation/models/data/$name.phy" "$iq" "$ph" \
      "$iq_version" "$ph_version" >> "$table"
  done < "$work/models.tsv"
done
column -t -s $'\t' "$table" | cut -c1-160
