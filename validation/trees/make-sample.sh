#!/usr/bin/env bash
# Makes sample.trees: 400 pure-birth trees of six primates (birth rate 1, seeds 1 to 400) from
# quorvanta-simulate, written as a NEXUS tree log with a taxa block and a Translate table, the
# way quorvanta-mcmc writes one. Run from the repository after building (build/).
set -euo pipefail
cd "$(dirname "$0")"
simulate=../../build/quorvanta-simulate
taxa=(Homo Pan Gorilla Pongo Macaca Papio)
{
  printf '#NEXUS\nBegin taxa;\n\tDimensions ntax=%d;\n\tTaxlabels\n' "${#taxa[@]}"
  for t in "${taxa[@]}"; do printf '\t\t%s\n' "$t"; done
  printf '\t\t;\nEnd;\nBegin trees;\n\tTranslate\n'
  for i in "${!taxa[@]}"; do
    sep=","; [ "$i" -eq $((${#taxa[@]} - 1)) ] && sep=""
    printf '\t\t%d %s%s\n' $((i + 1)) "${taxa[$i]}" "$sep"
  done
  printf '\t\t;\n'
  for seed in $(seq 1 400); do
    tree=$("$simulate" tree --birth-rate 1 --seed "$seed" "${taxa[@]}")
    for i in "${!taxa[@]}"; do tree=$(sed -E "s/([(,])${taxa[$i]}:/\1$((i + 1)):/" <<<"$tree"); done
    printf 'tree STATE_%d = [&R] %s\n' $(((seed - 1) * 1000)) "$tree"
  done
  printf 'End;\n'
} > sample.trees
