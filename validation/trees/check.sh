#!/usr/bin/env bash
# Summarises sample.trees with quorvanta-summarize (burn-in 0.1) and checks the result against
# ape (R) and DendroPy (Python); writes summary.txt, summary.tre, summary.svg, ape.tsv and check.out. Run from
# the repository after building (build/); needs r-cran-ape and python3-dendropy. CI does not run it.
set -euo pipefail
cd "$(dirname "$0")"
../../build/quorvanta-summarize --burnin 0.1 --trees sample.trees --summary-tree summary.tre \
  --tree-plot summary.svg > summary.txt
Rscript check.R > check.out
/usr/bin/python3 check.py >> check.out
cat check.out
