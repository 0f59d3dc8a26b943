#!/usr/bin/env bash
# Effective samples per second of quorvanta-mcmc and of BEAST 2 with BEAGLE (CPU, SSE, double
# precision, one thread) on the same data and model, each pinned to one core.
#
# Data: 50 x 2,000 and 64 x 20,000 alignments simulated along pure-birth trees with
# quorvanta-simulate. Model: Jukes-Cantor, a strict clock fixed at 1, the Yule prior, L ~ Exp(1);
# BEAST's XML is written by validation/beast/beast_xml.py with the operators BEAUti 2.7 gives a
# Yule tree. For each shape, topology free and fixed, two short pilot runs of each program measure
# its states per second; then each runs one after the other on the same core (taskset -c) with
# a chain long enough to fill the wall time W, BEAST's logged about 400,000 times and ours about
# 2,000,000 times or every state (trees 4,000 times),
# and its ESS (Tracer's, after dropping 10 %) of the posterior, the tree height and the birth
# rate is divided by the wall time it took. Prints the two ESS-per-second tables and their ratios. CI does not run it.
#
# KINDS (default "pure-birth") chooses the kinds of data, each at both shapes but woodmouse:
#   pure-birth          the tree above, as simulated (birth rate 10, root near 0.4);
#   pure-birth-shallow, pure-birth-deep
#                       the same tree scaled so that the mean distance between two tips (twice the
#                       age of their common ancestor, at clock rate 1) is 0.05 or 0.5 substitutions
#                       per site;
#   coalescent-shallow, coalescent-deep
#                       a tree of coalescent shape (ape's rcoal, long branches near the root; R
#                       with ape), scaled likewise;
#   woodmouse           validation/beast/woodmouse.phy (ape's woodmouse, 15 x 965), as it is;
#   laurasiatherian     phangorn's Laurasiatherian (47 mammals x 3,179 sites of mitochondrial and
#                       nuclear genes; R with phangorn, Debian r-cran-phangorn), written out as
#                       PHYLIP by phangorn's write.phyDat.
# The trees and alignments come from fixed seeds. Every ESS is checked against half the samples
# it came from: a row where either program's ESS reaches that may be capped by the log's density
# and is flagged "capped".
#
# MODELS (default "jc hky") chooses the models: jc as above; hky simulates the alignments under
# HKY{4}+G4{0.5}+F{0.3,0.2,0.2,0.3} and runs both programs under HKY+G4 with BEAST's median
# Gamma rates, kappa, the Gamma shape and the frequencies estimated (beast_xml.py --hky-g4),
# adding kappa and alpha to the quantities. MODES (default "free fixed") chooses the topology
# settings; SHAPES (default "50x2000 64x20000") the shapes of simulated data; SAMPLES (default
# 400000) and SAMPLES_OURS (default 2000000) the parameters' samples per run of BEAST and of
# quorvanta-mcmc (on shallow data quorvanta-mcmc runs 60,000 states a second, and with 400,000
# samples its tree length's ESS stood at 0.8 of them: logged every 4 states instead of every 20
# the ESS came out 1.5 times higher, and every state added 1.5 % more; BEAST's ESS per state is
# a tenth of ours, so 400,000 samples lose it little); OURS_FLAGS options added to every run of
# quorvanta-mcmc (e.g. --weight up-down=0); every model also reports the tree length. START
# (a Newick file, tips named as the alignment's rows) starts both programs from that tree instead
# of their UPGMA trees: on a real alignment whose posterior has several modes, so that both mix in
# the same one (validation/speed/laurasiatherian-start.nwk: the last state of a quorvanta-mcmc
# chain of 1,500,000 states on Laurasiatherian, seed 2, in the mode of log posterior -54,282).
#
#   validation/speed/compare_beast.sh [build directory] [wall seconds per run] [core]
#                                     (defaults: build, 300, 2)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
wall=${2:-300}
core=${3:-2}
samples=${SAMPLES:-400000}
samples_ours=${SAMPLES_OURS:-2000000}
tree_samples=4000
if [ -n "${WORK:-}" ]; then  # WORK=DIR keeps the data, the XML and the logs there
  mkdir -p "$WORK"
  work=$(cd "$WORK" && pwd)
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

. "$here/common.sh"
prepare_tools "$work"


# run_beast XML DIR ; run_quorvanta PHY PREFIX LENGTH EVERY EXTRA... : print the wall seconds
run_beast() {
  local t0 t1
  t0=$(now)
  (cd "$2" && taskset -c "$core" beast2-mcmc "${beagle[@]}" -overwrite -seed 20261223 "$1" > beast.out 2>&1)
  t1=$(now)
  seconds "$t0" "$t1"
}
run_quorvanta() {
  local phy=$1 prefix=$2 length=$3 every=$4 t0 t1
  shift 4
  t0=$(now)
  taskset -c "$core" "$build/quorvanta-mcmc" --iterations "$length" --sample-every "$every" \
    --seed 20261223 --out "$prefix" --overwrite --quiet ${OURS_FLAGS:-} "$@" "$phy" 2> "$prefix.err"
  t1=$(now)
  seconds "$t0" "$t1"
}

# name taxa sites birth-rate pilot-states(BEAST) pilot-states(quorvanta)
shapes="
50x2000   50  2000 10 20000 5000
64x20000  64 20000 10 2000  500
"
# make_tree KIND TAXA BIRTH-RATE OUT: the tree of a kind of data, from fixed seeds
make_tree() {
  local kind=$1 taxa=$2 rate=$3 out=$4 target
  seq 1 "$taxa" | sed 's/^/t/' > "$work/names.txt"
  case "$kind" in
    *-shallow) target=0.05 ;;
    *-deep) target=0.5 ;;
    *) target= ;;
  esac
  case "$kind" in
    coalescent-*)
      Rscript -e 'suppressMessages(library(ape)); a <- commandArgs(TRUE); set.seed(15)
        t <- rcoal(as.integer(a[1]), tip.label = paste0("t", seq_len(as.integer(a[1]))))
        d <- cophenetic(t); t$edge.length <- t$edge.length * as.numeric(a[2]) / mean(d[upper.tri(d)])
        write.tree(t, a[3], digits = 12)' "$taxa" "$target" "$out" ;;
    pure-birth*)
      "$build/quorvanta-simulate" tree --birth-rate "$rate" --seed 15 --taxa-file "$work/names.txt" -o "$out"
      if [ -n "$target" ]; then
        Rscript -e 'suppressMessages(library(ape)); a <- commandArgs(TRUE); t <- read.tree(a[1])
          d <- cophenetic(t); t$edge.length <- t$edge.length * as.numeric(a[2]) / mean(d[upper.tri(d)])
          write.tree(t, a[1], digits = 12)' "$out" "$target"
      fi ;;
    *) echo "compare_beast.sh: unknown kind of data $kind" >&2; exit 2 ;;
  esac
}

results="$work/results.tsv"
: > "$results"
for model in ${MODELS:-jc hky}; do
for kind in ${KINDS:-pure-birth}; do
if [ "$kind" = woodmouse ]; then
  kind_shapes="15x965 15 965 - 20000 5000"
elif [ "$kind" = laurasiatherian ]; then
  kind_shapes="47x3179 47 3179 - 20000 5000"
else
  kind_shapes="$shapes"
fi
echo "$kind_shapes" | while read -r shape taxa sites rate pilot_beast pilot_ours; do
  [ -n "$shape" ] || continue
  [ "$kind" = woodmouse ] || [ "$kind" = laurasiatherian ] ||
    [[ " ${SHAPES:-50x2000 64x20000} " == *" $shape "* ]] || continue
  name="$shape"
  [ "$kind" = pure-birth ] || name="$kind-$shape"
  simulate=()
  model_beast=()
  model_ours=()
  beast_columns=(posterior Tree.height Tree.treeLength birthRate)
  our_columns=(posterior tree_height tree_length birth_rate)
  if [ "$model" = hky ]; then
    name="$name-HKY+G4"
    simulate=(--model 'HKY{4}+G4{0.5}+F{0.3,0.2,0.2,0.3}' --gamma-rates median)
    model_beast=(--hky-g4)
    model_ours=(--model HKY+G4 --gamma-rates median)
    beast_columns+=(kappa gammaShape)
    our_columns+=(kappa alpha)
    pilot_beast=$((pilot_beast / 3))
    pilot_ours=$((pilot_ours / 3))
  fi
  if [ "$kind" = woodmouse ]; then
    cp "$here/../beast/woodmouse.phy" "$work/$name.phy"
  elif [ "$kind" = laurasiatherian ]; then
    Rscript -e 'suppressMessages(library(phangorn)); data(Laurasiatherian)
      write.phyDat(Laurasiatherian, commandArgs(TRUE)[1], format = "phylip")' "$work/$name.phy"
  else
    make_tree "$kind" "$taxa" "$rate" "$work/$name.tre"
    "$build/quorvanta-simulate" alignment --tree "$work/$name.tre" --sites "$sites" --seed 16 "${simulate[@]}" -o "$work/$name.phy"
  fi
  for mode in ${MODES:-free fixed}; do
    flag=("${model_beast[@]}")
    ours_flag=("${model_ours[@]}")
    if [ -n "${START:-}" ]; then
      flag+=(--start-tree "$START")
      ours_flag+=(--tree "$START")
    fi
    if [ "$mode" = fixed ]; then
      flag+=(--fix-topology)
      ours_flag+=(--fix-topology)  # both start from their UPGMA tree
    fi
    dir="$work/$name-$mode"
    mkdir -p "$dir"
    # Pilots: states per second, from two runs of n and 2n states, so that the start-up (a
    # Java virtual machine, a first evaluation) does not count as chain time and the main runs
    # come out near the wall time asked for. Where the n extra states took less than a
    # twentieth of the wall time (shallow data run fast), n grows fourfold and the pilots run
    # again: a difference of two start-ups says little about the chain's speed.
    while :; do
      /usr/bin/python3 "$here/../beast/beast_xml.py" "$work/$name.phy" "$dir/pilot.xml" pilot "$pilot_beast" "$pilot_beast" "${flag[@]}"
      tb1=$(run_beast "$dir/pilot.xml" "$dir")
      /usr/bin/python3 "$here/../beast/beast_xml.py" "$work/$name.phy" "$dir/pilot.xml" pilot "$((2 * pilot_beast))" "$((2 * pilot_beast))" "${flag[@]}"
      tb2=$(run_beast "$dir/pilot.xml" "$dir")
      too_short "$tb1" "$tb2" || break
      pilot_beast=$((4 * pilot_beast))
    done
    while :; do
      to1=$(run_quorvanta "$work/$name.phy" "$dir/pilot" "$pilot_ours" "$pilot_ours" "${ours_flag[@]}")
      to2=$(run_quorvanta "$work/$name.phy" "$dir/pilot" "$((2 * pilot_ours))" "$((2 * pilot_ours))" "${ours_flag[@]}")
      too_short "$to1" "$to2" || break
      pilot_ours=$((4 * pilot_ours))
    done
    length_beast=$(chain_length "$pilot_beast" "$tb1" "$tb2")
    length_ours=$(chain_length "$pilot_ours" "$to1" "$to2")
    # About 400,000 samples of BEAST's parameters and 2,000,000 of ours (an ESS cannot exceed
    # the number of samples it is computed from, so a coarser log would cap the faster program's
    # figure: at 200,000 in 150 s a birth rate drawn from its full conditional stood at nine
    # tenths of that cap) and 4,000 trees each.
    log_intervals "$length_beast" "$length_ours"
    /usr/bin/python3 "$here/../beast/beast_xml.py" "$work/$name.phy" "$dir/run.xml" beast "$length_beast" "$every_beast" "${flag[@]}" \
      --trees-every "$trees_beast"
    tb=$(run_beast "$dir/run.xml" "$dir")
    to=$(run_quorvanta "$work/$name.phy" "$dir/quorvanta" "$length_ours" "$every_ours" \
      "${ours_flag[@]}" --trees-every "$trees_ours")
    "$work/ess" "$dir/beast.log" "${beast_columns[@]}" > "$dir/beast.ess"
    "$work/ess" "$dir/quorvanta.log" "${our_columns[@]}" > "$dir/quorvanta.ess"
    paste "$dir/beast.ess" "$dir/quorvanta.ess" | awk -v n="$name" -v m="$mode" -v tb="$tb" -v to="$to" \
      -v lb="$length_beast" -v lo="$length_ours" -F'\t' \
      '{ q = $4; if (q == "tree_height") q = "tree height"; if (q == "tree_length") q = "tree length";
         if (q == "birth_rate") q = "birth rate";
         capped = ($3 >= $2 / 2 || $6 >= $5 / 2) ? "capped" : "";
         printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", n, m, q, lb, tb, $3, lo, to, $6, capped }' >> "$results"
  done
done
done
done

machine=$(lscpu | awk -F: '/Model name/ { gsub(/^ +/, "", $2); print $2; exit }')
echo "quorvanta-mcmc against BEAST $(dpkg-query -W -f '${Version}' beast2-mcmc) with BEAGLE $(dpkg-query -W -f '${Version}' libhmsbeagle1v5) (CPU, SSE, double, one thread)"
echo "on $machine, core $core, $(date -u +%Y-%m-%d), about $wall s of wall time per run"
echo
echo "| data | topology | quantity | BEAST s | BEAST states/s | BEAST ESS/s | quorvanta s | quorvanta states/s | quorvanta ESS/s | ratio | |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
awk -F'\t' '{ rb = $4 / $5; ro = $7 / $8; eb = $6 / $5; eo = $9 / $8;
              printf "| %s | %s | %s | %.0f | %.0f | %.2f | %.0f | %.0f | %.2f | %.2f | %s |\n", $1, $2, $3, $5, rb, eb, $8, ro, eo, eo / eb, $10 }' "$results"
echo
awk -F'\t' '{ r = ($9 / $8) / ($6 / $5); k = $1 " " $2; if (!(k in m) || r < m[k]) { m[k] = r; w[k] = $3 } }
            END { for (k in m) printf "smallest ratio, %s: %.2f (%s)\n", k, m[k], w[k] }' "$results" | sort
awk -F'\t' '{ r = ($9 / $8) / ($6 / $5); if (NR == 1 || r < m) { m = r; w = $1 " " $2 " " $3 } }
            END { if (NR > 0) printf "smallest ratio of all: %.2f (%s)\n", m, w }' "$results"
