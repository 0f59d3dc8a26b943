#!/usr/bin/env bash
# Makes the pictures of docs/tutorial.md: runs the tutorial's analysis of examples/woodmouse
# (its analysis file, shortened to 500,000 states per chain), its prior run, and the two reports
# of quorvanta-summarize, then draws parts of the reports with headless Chromium into PNGs:
#
#   parameters.png     the parameter table with ESS and R-hat, and the verdict under it
#   trace.png          the traces of the four chains and the histogram of kappa
#   prior.png          the prior run beside the posterior: histograms of the root's age and kappa
#   summary-tree.png   the maximum clade credibility tree as the report draws it
#
#   docs/make-pictures.sh [PROGRAM_DIR [OUT_DIR [RUN_DIR]]]
#
# PROGRAM_DIR holds quorvanta-mcmc and quorvanta-summarize (default: build), OUT_DIR gets the
# PNGs (default: docs/images), RUN_DIR the runs, the reports and the pages cut from them
# (default: PROGRAM_DIR/tutorial-run; emptied first). Each part of a report is cut out into a
# page of its own that keeps the report's style sheet, and the page is drawn at a window the size
# of that part, so the PNGs need no cropping. About ten seconds of sampling on two cores. Exit
# status 0 when every PNG was written, 77 when Chromium is missing or cannot draw here (said on
# standard error), another status when a run or a report failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
programs=$(cd "${1:-$source_dir/build}" && pwd)
out=${2:-$here/images}
mkdir -p "$out"
out=$(cd "$out" && pwd)
run=${3:-$programs/tutorial-run}

rm -rf "$run" && mkdir -p "$run"
run=$(cd "$run" && pwd)
cp "$source_dir/examples/woodmouse/woodmouse.phy" "$source_dir/examples/woodmouse/analysis.toml" "$run/"
cd "$run"
"$programs/quorvanta-mcmc" --analysis analysis.toml --iterations 500000 --sample-every 250 \
  --quiet 2> mcmc.txt
"$programs/quorvanta-mcmc" --analysis analysis.toml --iterations 500000 --sample-every 250 \
  --sample-prior --out woodmouse-prior --quiet 2> prior.txt
"$programs/quorvanta-summarize" woodmouse.chain*.log --trees woodmouse.chain*.trees \
  --report report.html > summary.txt
"$programs/quorvanta-summarize" woodmouse.chain*.log --prior-run woodmouse-prior \
  --report report-prior.html > summary-prior.txt

# Cuts the parts out of the reports: the parameter table and the verdict; kappa's trace and
# histogram; the histograms of age(root) and kappa from the report with the prior run; the
# drawing of the summary tree.
python3 - report.html report-prior.html <<'EOF'
import re
import sys

posterior = open(sys.argv[1], encoding="utf-8").read()
prior = open(sys.argv[2], encoding="utf-8").read()
style = re.search(r"<style>.*?</style>", posterior, re.S).group(0)


def between(html, start, end):
    at = html.index(start)
    return html[at:html.index(end, at)]


def image(html, alt):
    return re.search(r'<img alt="%s" [^>]*>' % re.escape(alt), html).group(0)


parts = {
    "parameters": between(posterior, '<table class="parameters">', "<h2>"),
    "trace": '<div class="plots">' + image(posterior, "Trace of kappa")
             + image(posterior, "Histogram of kappa") + "</div>",
    "prior": '<div class="plots">' + image(prior, "Histogram of age(root)")
             + image(prior, "Histogram of kappa") + "</div>",
    "summary-tree": image(posterior, "Trees: the maximum clade credibility tree"),
}
for name, body in parts.items():
    with open(name + ".html", "w", encoding="utf-8") as page:
        page.write('<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n' + style
                   + "\n<style>body{margin:8px;max-width:none}table{margin:0}"
                   + "p.verdict{margin:8px 0 0}img{border:0}div.plots{flex-wrap:nowrap}</style>\n</head>\n<body>\n"
                   + body + "\n</body>\n</html>\n")
EOF

if ! command -v chromium > /dev/null 2>&1; then
  echo "make-pictures.sh: Chromium is not installed (Debian: chromium); no pictures drawn" >&2
  exit 77
fi
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
sandbox=()
[ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)
# name and window size (width,height) of each picture
for picture in parameters:1100,372 trace:1032,296 prior:832,296 summary-tree:1016,362; do
  name=${picture%%:*}
  rm -f "$out/$name.png"
  if ! timeout 180 chromium --headless --disable-gpu --no-first-run --disable-background-networking \
      --disable-component-update --disable-sync --user-data-dir="$profile" "${sandbox[@]}" \
      --hide-scrollbars --window-size="${picture#*:}" --screenshot="$out/$name.png" \
      "file://$run/$name.html" >> chromium.txt 2>&1 || [ ! -s "$out/$name.png" ]; then
    echo "make-pictures.sh: Chromium could not draw $name.png here (see $run/chromium.txt)" >&2
    exit 77
  fi
done
echo "pictures in $out: parameters.png trace.png prior.png summary-tree.png"
