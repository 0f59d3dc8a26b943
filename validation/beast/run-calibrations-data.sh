#!/usr/bin/env bash
# Calibrated and constrained ages WITH data: quorvanta-mcmc (two seeds) and BEAST 2 on two
# alignments, each under two nested calibrations (an offset lognormal on the outer clade, an
# offset exponential on a clade inside it) and a monophyly constraint on a third clade, a strict
# clock fixed at 1, under the Yule prior (birth rate ~ Exponential(mean 1)) and the birth-death
# prior (BirthDeathGernhard08Model, unscaled, not conditioned on the root; diversification ~
# Exponential(mean 1), turnover ~ Uniform(0, 1)) at sampling proportions 1 and 0.5:
#
#   thirty     30 taxa x 1,000 Jukes-Cantor sites, simulated by quorvanta-simulate along a
#              birth-death tree (diversification 5, turnover 0.5, root age 0.6, seed 2031); the
#              clades are clades of that tree: outer the largest of 8 to 16 taxa that holds one of
#              3 to 5 (inner, the largest such) and leaves one of 3 to 6 outside (other); each
#              calibration's offset at 0.8 times the clade's true age A and its median (lognormal,
#              sdlog 0.5) or mean (exponential) at A. Model JC.
#   woodmouse  ape's woodmouse (15 x 965, see README.md) under HKY+G4 at BEAST's median rates.
#              Illustrative calibrations, in substitutions per site (the clock is 1): the root
#              (outer = ALL) ~ lognormal(ln 0.003, 0.5, offset 0.01), median 0.013; inner =
#              {No0909S, No0912S, No1007S, No1103S, No1208S} ~ exponential(mean 0.002, offset
#              0.005); other = {No0913S, No304, No306} constrained. Both clades have posterior
#              probabilities above 0.99 without constraints (table-woodmouse-hky.md).
#
# The three chains of a setting start from the same tree (thirty: the true tree; woodmouse: the
# last tree of a short quorvanta-mcmc run under the calibrations) and run side by side, niced.
# compare_ages_data.py compares the root's age, the clades' ages and the rates. Writes
# table-calibrations-data.md. By hand after building; CI does not run it.
#
#   validation/beast/run-calibrations-data.sh [build directory] [thirty: BEAST's length] [thirty:
#       quorvanta-mcmc's length] [woodmouse: BEAST's length] [woodmouse: quorvanta-mcmc's length]
#       (defaults: build, 10000000, 1250000, 10000000, 5000000)
# Each chain logs 100,000 samples. quorvanta-mcmc's chains are shorter: on thirty they mix about
# twenty times faster per state, and an ESS must stay below half the samples for its error to
# hold (compare_ages_data.py checks that).
# SETTINGS (default "yule bd1 bd0.5") chooses the tree priors; SETS (default "thirty woodmouse").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
thirty_length=${2:-10000000}
thirty_ours=${3:-1250000}
wood_length=${4:-10000000}
wood_ours=${5:-5000000}
seeds=(20261226 777)
py=/usr/bin/python3
table="$here/table-calibrations-data.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# quote ARG...: the command line as a shell reads it back, an argument in single quotes where needed.
quote() {
  local out="" a
  for a in "$@"; do
    if [[ "$a" =~ ^[A-Za-z0-9_./=-]+$ ]]; then out+="$a "; else out+="'$a' "; fi
  done
  echo "${out% }"
}

# The thirty-taxon set and its clades.
seq 1 30 | sed 's/^/t/' > "$work/names.txt"
"$build/quorvanta-simulate" tree --diversification 5 --turnover 0.5 --root-age 0.6 --seed 2031 \
  --taxa-file "$work/names.txt" -o "$work/thirty.tre"
"$build/quorvanta-simulate" alignment --tree "$work/thirty.tre" --sites 1000 --seed 2032 -o "$work/thirty.phy"
PYTHONPATH="$here/.." "$py" - "$work/thirty.tre" > "$work/thirty.clades" <<'PY'
import math, sys
from tree_clades import inner_clades
clades = inner_clades(sys.argv[1])
root_age = clades.pop()[0]
by_size = sorted(clades, key=lambda c: (-len(c[1]), c[0]))
for age, taxa in by_size:
    if not 8 <= len(taxa) <= 16:
        continue
    inside = [c for c in by_size if 3 <= len(c[1]) <= 5 and set(c[1]) < set(taxa)]
    outside = [c for c in by_size if 3 <= len(c[1]) <= 6 and not set(c[1]) & set(taxa)]
    if inside and outside:
        inner, other = inside[0], outside[0]
        break
else:
    sys.exit('no clades of the sizes asked for')
print('--calibration\nouter=%s:lognormal(%r,0.5,offset=%r)' % (','.join(taxa), math.log(0.2 * age), 0.8 * age))
print('--calibration\ninner=%s:exponential(%r,offset=%r)' % (','.join(inner[1]), 0.2 * inner[0], 0.8 * inner[0]))
print('--constraint\nother=%s' % ','.join(other[1]))
print('# true ages: outer %.6g, inner %.6g, other %.6g, root %.6g' % (age, inner[0], other[0], root_age), file=sys.stderr)
PY
cp "$work/thirty.tre" "$work/thirty.start"

# woodmouse: its clades and a start tree inside them.
cp "$here/woodmouse.phy" "$work/woodmouse.phy"
printf '%s\n' --calibration 'outer=ALL:lognormal(-5.809142990314028,0.5,offset=0.01)' \
  --calibration 'inner=No0909S,No0912S,No1007S,No1103S,No1208S:exponential(0.002,offset=0.005)' \
  --constraint 'other=No0913S,No304,No306' > "$work/woodmouse.clades"

clade_args() { mapfile -t _clades < "$work/$1.clades"; }
clade_args woodmouse
"$build/quorvanta-mcmc" --model HKY+G4 --gamma-rates median "${_clades[@]}" --iterations 20000 \
  --sample-every 1000 --seed 3 --out "$work/woodmouse-start" --quiet "$work/woodmouse.phy" 2> /dev/null
"$py" - "$work/woodmouse-start.trees" > "$work/woodmouse.start" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
names = dict(re.findall(r'^\s*(\d+) ([^,;\s]+)[,;]?\s*$', text.split('Translate')[1].split(';')[0], re.M))
last = [l for l in text.splitlines() if l.startswith('tree ')][-1].split('=', 1)[1].replace('[&R]', '').strip()
print(re.sub(r'(?<=[(,])(\d+)(?=:)', lambda m: names[m.group(1)], last))
PY

{
  echo "# Calibrated and constrained ages with data: quorvanta-mcmc and BEAST 2"
  echo
  echo "Made by \`validation/beast/run-calibrations-data.sh $(quote "$@")\` on $(date -u +%Y-%m-%d), on a busy"
  echo "$(nproc)-core AMD EPYC virtual machine shared with other work, the three chains of a setting side by side."
  echo
  echo "- $(dpkg-query -W -f '${Package} ${Version}' beast2-mcmc), $(dpkg-query -W -f '${Package} ${Version}' openjdk-17-jre-headless)"
  source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  echo "- quorvanta-mcmc built in $build from $source_dir at $(git -C "${source_dir:-$here}" describe --always 2>/dev/null || echo '(no git)') ($(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null) build)"
  echo "- quorvanta-mcmc A and B: seeds ${seeds[0]} and ${seeds[1]}; BEAST: seed ${seeds[0]}, classic operators (calibration_data_xml.py)"
  echo "- every chain logs 100,000 samples; the first 10 % of them dropped"
  echo
  echo "Errors as in table-calibrations.md (compare_ages.py): the mean's sd / sqrt(ESS), the sd's by"
  echo "the delta method, a quantile's ESS-scaled binomial; ESS is Tracer's. A difference column is"
  echo "the difference over the root of the two squared errors. The woodmouse calibrations are"
  echo "illustrative (chosen to sit on the data's own ages), not a dating of the woodmouse."
} > "$table"

status=0
for set in ${SETS:-thirty woodmouse}; do
  clade_args "$set"
  length=$thirty_length ours_length=$thirty_ours model=() xml_model=() hky=() label_model="JC"
  if [ "$set" = woodmouse ]; then
    length=$wood_length ours_length=$wood_ours model=(--model HKY+G4 --gamma-rates median) xml_model=(--hky-g4) hky=(--hky)
    label_model="HKY+G4 (median rates)"
  fi
  every=$((length / 100000)) ours_every=$((ours_length / 100000))
  start=$(cat "$work/$set.start")
  {
    echo
    echo "## $set"
    echo
    echo "Model $label_model, strict clock 1. Clades (the same strings for both programs):"
    echo
    for ((i = 0; i < ${#_clades[@]}; i += 2)); do echo "    ${_clades[i]} '${_clades[i + 1]}'"; done
    echo
    echo "Start tree: \`$start\`"
    [ "$set" = thirty ] && echo && echo "(the tree the alignment was simulated along)"
  } >> "$table"
  for setting in ${SETTINGS:-yule bd1 bd0.5}; do
    case "$setting" in
      yule) tree_prior=yule options=() xml_rho=() label="Yule" ;;
      bd*) rho=${setting#bd} tree_prior=birth-death options=(--tree-prior birth-death --sampling-proportion "$rho")
           xml_rho=(--rho "$rho") label="birth-death, sampling proportion $rho" ;;
    esac
    dir="$work/$set-$setting"
    mkdir -p "$dir"
    echo "$start" > "$dir/start.tre"
    cp "$work/$set.phy" "$dir/data.phy"
    "$py" "$here/calibration_data_xml.py" "$dir/data.phy" "$dir/beast.xml" beast "$length" "$every" "$start" \
      "$tree_prior" ${xml_rho[@]+"${xml_rho[@]}"} ${xml_model[@]+"${xml_model[@]}"} "${_clades[@]}"
    echo "$set, $label: BEAST ($length states) and quorvanta-mcmc (two seeds, $ours_length states)"
    t0=$(date +%s)
    (cd "$dir" && nice -n 10 beast2-mcmc -overwrite -seed "${seeds[0]}" beast.xml > beast.out 2>&1; echo $(( $(date +%s) - t0 )) > beast.seconds) &
    beast=$!
    ours=()
    for k in 0 1; do
      cmd=(quorvanta-mcmc ${model[@]+"${model[@]}"} --tree start.tre "${_clades[@]}" ${options[@]+"${options[@]}"}
           --iterations "$ours_length" --sample-every "$ours_every" --trees-every "$ours_length" --seed "${seeds[k]}"
           --out "ours$k" --overwrite --quiet data.phy)
      [ "$k" = 0 ] && ours=("${cmd[@]}")
      (cd "$dir" && nice -n 10 "$build/${cmd[@]}" 2> "ours$k.err"; echo $(( $(date +%s) - t0 )) > "ours$k.seconds") &
      pids[k]=$!
    done
    wait "${pids[0]}" "${pids[1]}" || { cat "$dir"/ours*.err; exit 1; }
    wait "$beast" || true
    if [ ! -s "$dir/beast.log" ]; then tail -20 "$dir/beast.out" >&2; exit 1; fi
    {
      echo
      echo "### $set, $label"
      echo
      echo "    $(quote "${ours[@]}")    # $(cat "$dir/ours0.seconds") s; B: --seed ${seeds[1]}, $(cat "$dir/ours1.seconds") s"
      echo "    beast2-mcmc -overwrite -seed ${seeds[0]} beast.xml    # $(cat "$dir/beast.seconds") s; beast.xml by calibration_data_xml.py data.phy beast.xml beast $length $every START $tree_prior ${xml_rho[*]-} ${xml_model[*]-} CLADES"
      echo
      "$py" "$here/compare_ages_data.py" "$dir/ours0.log" "$dir/ours1.log" "$dir/beast.log" "$tree_prior" \
        outer,inner,other ${hky[@]+"${hky[@]}"}
    } > "$dir/section.md" || status=1
    cat "$dir/section.md" >> "$table"
    cat "$dir/section.md"
  done
done
exit "$status"  # 1 when a difference reached four errors or an ESS was out of its range
