#!/usr/bin/env bash
# The prior that two nested calibrations and a monophyly constraint induce on twelve taxa,
# sampled by quorvanta-mcmc --sample-prior and by BEAST 2 (no alignment, no likelihood):
#   outer = t1..t6, age ~ lognormal(meanlog 1, sdlog 0.5, offset 2), a clade of its own;
#   inner = t1..t3, age ~ exponential(mean 0.5, offset 1), a clade of its own;
#   other = t7, t8, t9, a clade of its own, no date;
# under the Yule prior with the birth rate ~ Exponential(mean 1) (yule), or under the
# birth-death prior (BEAST's BirthDeathGernhard08Model, unscaled, not conditioned on the root)
# with the diversification rate ~ Exponential(mean 1) and the turnover ~ Uniform(0, 1), at a
# sampling proportion of 1 and of 0.1 (birth-death). compare_ages.py compares the marginals of
# the root's age, the three clades' ages and the rates. Both programs start from the same tree
# and run one after the other, niced. Writes table-calibrations.md (yule) or
# table-calibrations-birth-death.md (birth-death). By hand after building; CI does not run it.
#
#   validation/beast/run-calibrations.sh yule|birth-death [build directory] [chain length]
#                                                      (default: build, 20000000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree_prior=${1:?usage: run-calibrations.sh yule|birth-death [build directory] [chain length]}
build=$(cd "${2:-$here/../../build}" && pwd)
length=${3:-20000000}
every=$((length / 300000))  # 300,000 samples: both programs' ESS of every age stay below half
seed=20261226
py=/usr/bin/python3
case "$tree_prior" in
  yule) rhos="-"; table="$here/table-calibrations.md" ;;
  birth-death) rhos="1 0.1"; table="$here/table-calibrations-birth-death.md" ;;
  *) echo "run-calibrations.sh: the tree prior is yule or birth-death, not $tree_prior" >&2; exit 2 ;;
esac
if [ "$tree_prior" = birth-death ] && ! "$build/quorvanta-mcmc" --help | grep -q 'birth-death'; then
  echo "run-calibrations.sh: $build/quorvanta-mcmc has no birth-death tree prior" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# No data: twelve rows of '?' (quorvanta-mcmc still reads an alignment; BEAST gets none).
{
  echo "12 10"
  for i in $(seq 1 12); do echo "t$i ??????????"; done
} > "$work/empty.phy"
# Inner 2 > 1, outer 3 > 2, other a clade: inside every support.
start='((((t1:1.5,t2:1.5):0.5,t3:2.0):1.0,((t4:1.0,t5:1.0):1.0,t6:2.0):1.0):1.0,(((t7:1.0,t8:1.0):1.0,t9:2.0):1.5,((t10:1.0,t11:1.0):1.0,t12:2.0):1.5):0.5);'
echo "$start" > "$work/start.tre"
calibrations=(--calibration "outer=t1,t2,t3,t4,t5,t6:lognormal(1.0,0.5,offset=2)"
              --calibration "inner=t1,t2,t3:exponential(0.5,offset=1)"
              --constraint "other=t7,t8,t9")

# quote ARG...: the command line as a shell reads it back, an argument in single quotes where needed.
quote() {
  local out="" a
  for a in "$@"; do
    if [[ "$a" =~ ^[A-Za-z0-9_./=-]+$ ]]; then out+="$a "; else out+="'$a' "; fi
  done
  echo "${out% }"
}

status=0
{
  echo "# Calibrated and constrained ages sampled without data: quorvanta-mcmc and BEAST 2"
  echo
  echo "Made by \`validation/beast/run-calibrations.sh $tree_prior\` on $(date -u +%Y-%m-%d), on a"
  echo "busy 2-core share of an AMD EPYC virtual machine, both programs one after the other."
  echo
  echo "- $(dpkg-query -W -f '${Package} ${Version}' beast2-mcmc), $(dpkg-query -W -f '${Package} ${Version}' openjdk-17-jre-headless)"
  source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  echo "- quorvanta-mcmc built in $build from $source_dir at $(git -C "${source_dir:-$here}" describe --always --dirty 2>/dev/null || echo '(no git)') ($(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null) build)"
  echo "- twelve taxa t1..t12, start tree \`$start\`"
  echo "- chain length $length, a sample every $every states, the first 10 % of the samples dropped"
  echo
  echo "The prior is the tree prior times the calibrations' densities (outer = t1..t6: lognormal"
  echo "with meanlog 1, sdlog 0.5, offset 2, BEAST's LogNormalDistributionModel M 1, S 0.5,"
  echo "meanInRealSpace false, offset 2; inner = t1..t3: exponential of mean 0.5, offset 1), each"
  echo "clade and other = {t7, t8, t9} monophyletic (BEAST's MRCAPrior monophyletic=\"true\"). Errors"
  echo "(see compare_ages.py): the mean's sd / sqrt(ESS); the sd's by the delta method on the squared"
  echo "deviations and their ESS; a quantile's ESS-scaled binomial, sqrt(p (1 - p) / ESS) of the"
  echo "indicator x <= q_p, carried to ages by the run's empirical quantile function. ESS is Tracer's."
  echo "The last column is the difference over the root of the two squared errors."
} > "$table"

for rho in $rhos; do
  if [ "$tree_prior" = yule ]; then
    options=()
    label="Yule, birth rate ~ Exponential(mean 1)"
  else
    options=(--tree-prior birth-death --sampling-proportion "$rho")
    label="birth-death, diversification ~ Exponential(mean 1), turnover ~ Uniform(0, 1), sampling proportion $rho"
  fi
  xml_args=(beast.xml beast "$length" "$every" START "$tree_prior")
  [ "$tree_prior" = yule ] || xml_args+=("$rho")
  "$py" "$here/calibration_xml.py" "$work/${xml_args[0]}" "${xml_args[@]:1:3}" "$start" "${xml_args[@]:5}"
  ours=(quorvanta-mcmc --sample-prior --tree start.tre "${calibrations[@]}" ${options[@]+"${options[@]}"}
        --iterations "$length" --sample-every "$every" --trees-every "$length" --seed "$seed"
        --out quorvanta --overwrite --quiet empty.phy)
  echo "$label: quorvanta-mcmc"
  start_s=$(date +%s)
  (cd "$work" && nice -n 10 "$build/${ours[@]}" 2> quorvanta.err) || { cat "$work/quorvanta.err"; exit 1; }
  ours_s=$(( $(date +%s) - start_s ))
  echo "$label: BEAST"
  start_s=$(date +%s)
  (cd "$work" && nice -n 10 beast2-mcmc -overwrite -seed "$seed" beast.xml > beast.out 2>&1) || true
  beast_s=$(( $(date +%s) - start_s ))
  if [ ! -s "$work/beast.log" ]; then tail -20 "$work/beast.out" >&2; exit 1; fi
  {
    echo
    echo "## $label"
    echo
    echo "    $(quote "${ours[@]}")    # ${ours_s} s"
    echo "    beast2-mcmc -overwrite -seed $seed beast.xml    # ${beast_s} s; made by calibration_xml.py ${xml_args[*]}"
    echo
    "$py" "$here/compare_ages.py" "$work/quorvanta.log" "$work/beast.log" "$tree_prior"
  } > "$work/section.md" || status=1
  cat "$work/section.md" >> "$table"
  cat "$work/section.md"
done
exit "$status"  # 1 when a difference reached four errors or an ESS was out of its range
