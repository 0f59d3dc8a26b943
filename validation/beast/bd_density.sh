#!/usr/bin/env bash
# BEAST 2's birth-death tree prior on fixed trees: BirthDeathGernhard08Model of type "unscaled",
# conditioned on the number of tips and not on the root (conditionalOnRoot false; the time of
# origin integrated out), with birthDiffRate r = lambda - mu, relativeDeathRate a = mu / lambda
# and sampleProbability rho, logged at state 0 of a one-step chain. Writes bd_density.xml and
# bd_density.tsv (every tree at every (r, a, rho) below); the same with conditionalOnRoot true,
# for the record, in bd_density_root.xml and bd_density_root.tsv. The trees are the three of
# yule_density.tsv and thirty.tre (30 tips, made once by quorvanta-simulate tree --birth-rate 1.5
# --seed 2027 when it is missing), which goes to BEAST as quorvanta reads it (17 digits, every
# branch length the difference of its ages). Values are written with 17 significant digits.
# Not run by CI.
#
#   validation/beast/bd_density.sh [build directory]     (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ ! -e "$here/thirty.tre" ]; then
  seq 1 30 | sed 's/^/t/' > "$work/names.txt"
  "$build/quorvanta-simulate" tree --birth-rate 1.5 --seed 2027 --taxa-file "$work/names.txt" \
    -o "$here/thirty.tre"
fi
g++ -std=c++17 -O2 -I "$here/../../src" "$here/../exact_tree.cpp" "$build/libquorvanta_core.a" \
  -o "$work/exact_tree"
trees="$(awk -F'\t' 'NR > 1 { print $1 "\t" $4 }' "$here/yule_density.tsv")
thirty	$("$work/exact_tree" "$here/thirty.tre" 1 | sed 's/:0;$/;/; s/:0\.0*;$/;/')"

# (r, a, rho): pure birth, moderate and high turnover, sparse sampling, a turnover near 1 with a
# sampling proportion of 1 %, and r t small against 1 (where 1 - exp(-r t) loses digits).
parameters="
2.5 0 1
1.5 0.3 1
0.7 0.9 0.5
8 0.5 0.1
3 0.99 0.01
0.05 0.2 1
1.2 0 0.25
0.4 0.6 1
"

# name<TAB>r<TAB>a<TAB>rho<TAB>newick, one line per case, every tree at every parameter set.
echo "$trees" | while IFS=$'\t' read -r tree newick; do
  echo "$parameters" | while read -r r a rho; do
    [ -n "$r" ] || continue
    printf '%s\t%s\t%s\t%s\t%s\n' "$tree" "$r" "$a" "$rho" "$newick"
  done
done > "$work/cases.tsv"

# write_xml CONDITIONAL_ON_ROOT LOGFILE: the XML on standard output, one BirthDeathGernhard08Model
# per case, each on its own copy of the tree and its own three parameters.
write_xml() {
  echo '<?xml version="1.0" encoding="UTF-8" standalone="no"?>'
  echo "<!-- Written by validation/beast/bd_density.sh: BEAST 2 BirthDeathGernhard08Model (type unscaled, conditionalOnRoot $1) on fixed trees. -->"
  echo '<beast version="2.7" namespace="beast.base.inference:beast.base.inference.parameter:beast.base.evolution.tree:beast.base.evolution.speciation">'
  echo '  <map name="BirthDeath">beast.base.evolution.speciation.BirthDeathGernhard08Model</map>'
  echo '  <map name="CompoundDistribution">beast.base.inference.CompoundDistribution</map>'
  echo '  <map name="Logger">beast.base.inference.Logger</map>'
  echo '  <map name="RealParameter">beast.base.inference.parameter.RealParameter</map>'
  echo '  <map name="ScaleOperator">beast.base.evolution.operator.ScaleOperator</map>'
  echo '  <map name="TreeParser">beast.base.evolution.tree.TreeParser</map>'
  echo '  <map name="run">beast.base.inference.MCMC</map>'
  echo '  <map name="Taxon">beast.base.evolution.alignment.Taxon</map>'
  echo '  <map name="TaxonSet">beast.base.evolution.alignment.TaxonSet</map>'
  # One taxon set per tree (YuleModel's check for conditionalOnRoot asks the tree for its taxa),
  # over taxa declared once, each with its label as its id.
  cut -f 5 "$work/cases.tsv" | grep -oE '[(,][^(),:;]+' | cut -c 2- | sort -u | while read -r taxon; do
    echo "  <Taxon id=\"$taxon\"/>"
  done
  cut -f 1,5 "$work/cases.tsv" | sort -u | while IFS=$'\t' read -r tree newick; do
    echo "  <TaxonSet id=\"taxa_$tree\">"
    echo "$newick" | grep -oE '[(,][^(),:;]+' | cut -c 2- | while read -r taxon; do
      echo "    <taxon idref=\"$taxon\"/>"
    done
    echo '  </TaxonSet>'
  done
  echo '  <run id="mcmc" chainLength="1">'
  echo '    <state id="state">'
  local i=0
  while IFS=$'\t' read -r tree r a rho newick; do
    i=$((i + 1))
    echo "      <TreeParser name=\"stateNode\" id=\"tree_$i\" taxonset=\"@taxa_$tree\" IsLabelledNewick=\"true\" adjustTipHeights=\"false\" newick=\"$newick\"/>"
    echo "      <RealParameter name=\"stateNode\" id=\"r_$i\" value=\"$r\"/>"
    echo "      <RealParameter name=\"stateNode\" id=\"a_$i\" value=\"$a\"/>"
    echo "      <RealParameter name=\"stateNode\" id=\"rho_$i\" value=\"$rho\"/>"
  done < "$work/cases.tsv"
  echo '    </state>'
  echo '    <CompoundDistribution name="distribution" id="posterior">'
  i=0
  while IFS=$'\t' read -r tree r a rho newick; do
    i=$((i + 1))
    echo "      <BirthDeath name=\"distribution\" id=\"bd_$i\" tree=\"@tree_$i\" birthDiffRate=\"@r_$i\" relativeDeathRate=\"@a_$i\" sampleProbability=\"@rho_$i\" type=\"unscaled\" conditionalOnRoot=\"$1\"/>"
  done < "$work/cases.tsv"
  echo '    </CompoundDistribution>'
  echo '    <ScaleOperator name="operator" parameter="@r_1" scaleFactor="0.5" weight="1"/>'
  echo "    <Logger name=\"logger\" id=\"log\" fileName=\"$2\" logEvery=\"1\">"
  i=0
  while IFS=$'\t' read -r tree r a rho newick; do
    i=$((i + 1))
    echo "      <log idref=\"bd_$i\"/>"
  done < "$work/cases.tsv"
  echo '    </Logger>'
  echo '  </run>'
  echo '</beast>'
}

# run_beast CONDITIONAL_ON_ROOT STEM: writes STEM.xml, runs it and writes STEM.tsv.
run_beast() {
  write_xml "$1" "$2.log" > "$here/$2.xml"
  (cd "$work" && beast2-mcmc -overwrite -seed 1 "$here/$2.xml" > "$2.out" 2>&1) || true
  if [ ! -s "$work/$2.log" ]; then  # BEAST exits 0 after an exception too
    tail -20 "$work/$2.out" >&2
    exit 1
  fi
  # BEAST logs the shortest decimal that reads back as its double; %.17g writes that double.
  awk -F'\t' '$1 == "0" { for (i = 2; i <= NF; ++i) print $i }' "$work/$2.log" |
    /usr/bin/python3 -c 'import sys; [print("%.17g" % float(v)) for v in sys.stdin.read().split()]' \
    > "$work/$2.values"
  if [ "$(wc -l < "$work/$2.values")" -ne "$(wc -l < "$work/cases.tsv")" ]; then
    echo "BEAST logged $(wc -l < "$work/$2.values") values for $(wc -l < "$work/cases.tsv") cases" >&2
    exit 1
  fi
  {
    printf 'name\tdiversification\tturnover\tsampling\tbeast_log_density\tnewick\n'
    paste <(cut -f 1-4 "$work/cases.tsv") "$work/$2.values" <(cut -f 5 "$work/cases.tsv")
  } > "$here/$2.tsv"
}

run_beast false bd_density
run_beast true bd_density_root
cut -f 1-5 "$here/bd_density.tsv"
