#!/usr/bin/env bash
# quorvanta-mcmc against BEAST 2 (Debian beast2-mcmc) on a dataset of the project's own making:
# 12 taxa along a pure-birth tree (quorvanta-simulate, birth rate 8), 300 sites. Both programs
# sample the same model: Jukes-Cantor, a strict clock fixed at 1, the Yule prior (BEAST's
# YuleModel with conditionalOnRoot false) and L ~ Exp(1). BEAST runs twice: with the operators
# BEAUti 2.7 gives a Yule tree but its two EpochFlexOperators (twelve.xml: the comparison,
# values.tsv and table.md), and with all of them (twelve-standard.xml: values-standard.tsv and
# table-standard.md, where BEAST's root age comes out older; see README.md here). Also writes
# twelve.tre, twelve.phy,
# yule_density.xml and yule_density.tsv (BEAST's YuleModel on fixed trees, which the test suite
# checks against the formula), and versions.txt. Not run by CI.
#
#   validation/beast/run.sh [build directory] [chain length]     (default: build, 10000000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
length=${2:-10000000}
every=$((length / 5000))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3  # Debian's, with python3-dendropy

seq 1 12 | sed 's/^/t/' > "$work/names.txt"
"$build/quorvanta-simulate" tree --birth-rate 8 --seed 2026 --taxa-file "$work/names.txt" -o "$here/twelve.tre"
"$build/quorvanta-simulate" alignment --tree "$here/twelve.tre" --sites 300 --seed 3026 -o "$here/twelve.phy"
"$py" "$here/beast_xml.py" "$here/twelve.phy" "$here/twelve.xml" beast "$length" "$every" --no-epoch-flex
"$py" "$here/beast_xml.py" "$here/twelve.phy" "$here/twelve-standard.xml" standard "$length" "$every"

(cd "$work" && beast2-mcmc -overwrite -seed 20261223 "$here/twelve.xml" > beast.out 2>&1)
(cd "$work" && beast2-mcmc -overwrite -seed 20261223 "$here/twelve-standard.xml" > standard.out 2>&1)
"$build/quorvanta-mcmc" --iterations "$length" --sample-every "$every" --seed 20261223 \
  --out "$work/quorvanta" --quiet "$here/twelve.phy" 2> "$work/quorvanta.err"
cat "$work/quorvanta.err"
status=0
"$py" "$here/compare.py" "$work/quorvanta" "$work/beast" "$here/values.tsv" "$here/table.md" || status=1
echo "With BEAST's EpochFlexOperators:"
"$py" "$here/compare.py" "$work/quorvanta" "$work/standard" "$here/values-standard.tsv" \
  "$here/table-standard.md" || true

# BEAST's YuleModel on fixed trees: logged at state 0 of a one-step chain. The twelve-taxon tree
# goes as quorvanta reads it (17 digits, branch lengths the differences of its ages).
g++ -std=c++17 -O2 -I "$here/../../src" "$here/../exact_tree.cpp" "$build/libquorvanta_core.a" -o "$work/exact_tree"
cases="
five 2.5 (((a:0.25,b:0.25):0.5,c:0.75):0.5,(d:0.1,e:0.1):1.15);
four 0.7 (((a:1,b:1):0.5,c:1.5):2,d:3.5);
twelve 8 $("$work/exact_tree" "$here/twelve.tre" 1 | sed 's/:0;$/;/; s/:0\.0*;$/;/')
"
{
  echo '<?xml version="1.0" encoding="UTF-8" standalone="no"?>'
  echo '<!-- Written by validation/beast/run.sh: BEAST 2 YuleModel (conditionalOnRoot false) on fixed trees. -->'
  echo '<beast version="2.7" namespace="beast.base.inference:beast.base.inference.parameter:beast.base.evolution.tree:beast.base.evolution.speciation:beast.base.evolution.alignment">'
  echo '  <map name="CompoundDistribution">beast.base.inference.CompoundDistribution</map>'
  echo '  <map name="Logger">beast.base.inference.Logger</map>'
  echo '  <map name="RealParameter">beast.base.inference.parameter.RealParameter</map>'
  echo '  <map name="ScaleOperator">beast.base.evolution.operator.ScaleOperator</map>'
  echo '  <map name="TreeParser">beast.base.evolution.tree.TreeParser</map>'
  echo '  <map name="YuleModel">beast.base.evolution.speciation.YuleModel</map>'
  echo '  <map name="run">beast.base.inference.MCMC</map>'
  echo '  <run id="mcmc" chainLength="1">'
  echo '    <state id="state">'
  echo "$cases" | while read -r name rate newick; do
    [ -n "$name" ] || continue
    echo "      <TreeParser name=\"stateNode\" id=\"tree_$name\" IsLabelledNewick=\"true\" adjustTipHeights=\"false\" newick=\"$newick\"/>"
    echo "      <RealParameter name=\"stateNode\" id=\"rate_$name\" value=\"$rate\"/>"
  done
  echo '    </state>'
  echo '    <CompoundDistribution name="distribution" id="posterior">'
  echo "$cases" | while read -r name rate newick; do
    [ -n "$name" ] || continue
    echo "      <YuleModel name=\"distribution\" id=\"yule_$name\" tree=\"@tree_$name\" birthDiffRate=\"@rate_$name\" conditionalOnRoot=\"false\"/>"
  done
  echo '    </CompoundDistribution>'
  echo '    <ScaleOperator name="operator" parameter="@rate_five" scaleFactor="0.5" weight="1"/>'
  echo '    <Logger name="logger" id="log" fileName="yule_density.log" logEvery="1">'
  echo "$cases" | while read -r name rate newick; do
    [ -n "$name" ] || continue
    echo "      <log idref=\"yule_$name\"/>"
  done
  echo '    </Logger>'
  echo '  </run>'
  echo '</beast>'
} > "$here/yule_density.xml"
(cd "$work" && beast2-mcmc -overwrite -seed 1 "$here/yule_density.xml" > yule.out 2>&1)
{
  printf 'name\tbirth_rate\tbeast_yule_log_density\tnewick\n'
  values=$(awk -F'\t' '$1 == "0" { for (i = 2; i <= NF; ++i) print $i }' "$work/yule_density.log")
  paste <(echo "$cases" | awk 'NF == 3 {print $1 "\t" $2}') <(echo "$values") \
        <(echo "$cases" | awk 'NF == 3 {print $3}')
} > "$here/yule_density.tsv"
cat "$here/yule_density.tsv"

{
  echo "Peers used by validation/beast/run.sh on $(date -u +%Y-%m-%d):"
  dpkg-query -W -f '  ${Package} ${Version}\n' beast2-mcmc libhmsbeagle-java libhmsbeagle1v5 python3-dendropy
  grep -m1 'BEAST v' "$work/beast.out" | sed 's/^ */  /'
  echo "  chain length $length, a sample every $every states, the first 10 % dropped, both programs"
  echo "  beast2-mcmc -overwrite -seed 20261223 twelve.xml (and twelve-standard.xml)"
  echo "  quorvanta-mcmc --iterations $length --sample-every $every --seed 20261223 twelve.phy"
} > "$here/versions.txt"
cat "$here/versions.txt"
exit "$status"  # 1 when the comparison found a difference beyond four Monte Carlo errors
