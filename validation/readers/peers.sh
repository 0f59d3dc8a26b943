#!/usr/bin/env bash
# Reads alignments that other programs wrote, and compares what the toolkit reads with what
# those programs hold:
#   ape (r-cran-ape)       writes ape's woodmouse (15 x 965 cytochrome b) as NEXUS, sequential
#                          and interleaved (write.nexus.data), FASTA and PHYLIP (write.dna);
#   DendroPy (python3-dendropy) reads ape's FASTA and writes it as NEXUS (TAXA and CHARACTERS
#                          blocks, quoted names) and FASTA;
#   MrBayes (mrbayes)      its example files (/usr/share/doc/mrbayes/examples) are read by MrBayes
#                          and shown with its showmatrix command, and by the toolkit, and the
#                          matrices compared (DNA and RNA files; protein and mixed data are
#                          refused by the toolkit, which this reports).
# Every file of woodmouse must give the rows of ape's PHYLIP file; every MrBayes file the rows
# MrBayes shows. Writes peers.txt beside this script; the woodmouse files written by ape and
# DendroPy are the fixtures of the test suite (tests/data/woodmouse.*). Not run by CI.
#
#   validation/readers/peers.sh [build directory]      (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3
[ -x "$py" ] || py=python3

missing=()
dpkg-query -W -f '${Status}' r-cran-ape 2>/dev/null | grep -q "ok installed" || missing+=(r-cran-ape)
dpkg-query -W -f '${Status}' python3-dendropy 2>/dev/null | grep -q "ok installed" || missing+=(python3-dendropy)
dpkg-query -W -f '${Status}' mrbayes 2>/dev/null | grep -q "ok installed" || missing+=(mrbayes)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

g++ -std=c++17 -O2 -I "$root/src" "$here/dump_alignment.cpp" "$build/libquorvanta_sampling.a" \
  "$build/libquorvanta_models.a" "$build/libquorvanta_output.a" "$build/libquorvanta_core.a" \
  -pthread -o "$work/dump"

Rscript --vanilla - "$work" <<'R'
library(ape)
out <- commandArgs(trailingOnly = TRUE)[1]
data(woodmouse)
write.dna(woodmouse, file.path(out, "woodmouse.phy"), format = "sequential", nbcol = -1, colsep = "")
write.dna(woodmouse, file.path(out, "woodmouse.ape.fa"), format = "fasta")
write.nexus.data(woodmouse, file.path(out, "woodmouse.ape.nex"), format = "dna", interleaved = TRUE)
write.nexus.data(woodmouse, file.path(out, "woodmouse.ape-sequential.nex"), format = "dna",
                 interleaved = FALSE)
R
"$py" - "$work" <<'PY'
import sys, dendropy
out = sys.argv[1]
d = dendropy.DnaCharacterMatrix.get(path=out + "/woodmouse.ape.fa", schema="fasta")
d.write(path=out + "/woodmouse.dendropy.nex", schema="nexus")
d.write(path=out + "/woodmouse.dendropy.fa", schema="fasta", wrap=True)
PY

report="$here/peers.txt"
{
  echo "Alignments written or read by other programs, read by the toolkit ($(date -u +%Y-%m-%d))."
  echo "ape $(Rscript -e 'cat(as.character(packageVersion("ape")))'), DendroPy $(dpkg-query -W -f '${Version}' python3-dendropy), MrBayes $(dpkg-query -W -f '${Version}' mrbayes)"
  echo
  echo "| file | written by | toolkit reads | agrees with |"
  echo "|---|---|---|---|"
} > "$report"
status=0
"$work/dump" "$work/woodmouse.phy" | tr 'a-z' 'A-Z' > "$work/reference.txt"
for f in woodmouse.ape.nex woodmouse.ape-sequential.nex woodmouse.ape.fa woodmouse.dendropy.nex woodmouse.dendropy.fa; do
  writer=$(echo "$f" | cut -d. -f2)
  if "$work/dump" "$work/$f" > "$work/$f.txt" 2> "$work/$f.err"; then
    size=$(awk -F'\t' '{ n++; s = length($2) } END { printf "%d x %d", n, s }' "$work/$f.txt")
    if tr 'a-z' 'A-Z' < "$work/$f.txt" | cmp -s - "$work/reference.txt"; then
      verdict="ape's PHYLIP: the same names and rows"
    else
      verdict="**differs from ape's PHYLIP**"; status=1
    fi
  else
    size="refused: $(cat "$work/$f.err")"; verdict="**refused**"; status=1
  fi
  echo "| $f | $writer | $size | $verdict |" >> "$report"
done
for f in /usr/share/doc/mrbayes/examples/*.nex; do
  name=$(basename "$f")
  if ! "$work/dump" "$f" > "$work/$name.txt" 2> "$work/$name.err"; then
    echo "| $name | MrBayes's examples | refused: $(cut -c1-120 "$work/$name.err") | – |" >> "$report"
    continue
  fi
  size=$(awk -F'\t' '$1 != "charset" { n++; s = length($2) } END { printf "%d x %d", n, s }' "$work/$name.txt")
  sets=$(grep -c '^charset' "$work/$name.txt" || true)
  # MrBayes's own reading of the matrix, block by block as showmatrix prints it, from a copy
  # without the file's mrbayes block (which may start an analysis).
  "$py" -c 'import re, sys; t = open(sys.argv[1], errors="replace").read(); open(sys.argv[2], "w").write(re.sub(r"(?is)begin\s+mrbayes\s*;.*?\bend\s*;", "", t))' "$f" "$work/$name"
  (cd "$work" && printf 'set autoclose=yes nowarn=yes\nexecute %s\nshowmatrix\nquit\n' "$name" | timeout 60 mb > "$work/$name.mb" 2>&1) || true
  "$py" - "$work/$name.mb" "$work/$name.txt" > "$work/$name.cmp" <<'PY' || true
import re, sys
mb, ours = sys.argv[1], sys.argv[2]
lines = open(mb, errors="replace").read().split("\n")
start = max(i for i, l in enumerate(lines) if "showmatrix" in l)
rows, order = {}, []
for l in lines[start + 1:]:
    m = re.match(r"^\s+(\S+)\s+([A-Za-z?\-{}(),*]+)\s*$", l)
    if m and not re.match(r"^\s+\d+\s*$", l):
        name, chunk = m.group(1), m.group(2)
        if name not in rows:
            rows[name] = ""; order.append(name)
        rows[name] += chunk
    if "quit" in l.lower() and "MrBayes >" in l:
        break
theirs = {n: r.upper() for n, r in rows.items()}
mine = {}
for l in open(ours):
    n, r = l.rstrip("\n").split("\t", 1)
    if n != "charset":
        mine[n] = r.upper()
print("same" if theirs == mine else "differs: %d rows there, %d here, %d alike" % (
    len(theirs), len(mine), sum(1 for n in mine if theirs.get(n) == mine[n])))
PY
  if [ "$(cat "$work/$name.cmp")" = same ]; then
    verdict="MrBayes's showmatrix: the same names and rows"
  else
    verdict="**MrBayes's showmatrix: $(cat "$work/$name.cmp")**"; status=1
  fi
  echo "| $name | MrBayes's examples | $size, $sets character sets | $verdict |" >> "$report"
done
mkdir -p "$root/tests/data"
cp "$work/woodmouse.phy" "$root/tests/data/woodmouse.phy"
cp "$work/woodmouse.ape.nex" "$root/tests/data/woodmouse.ape.nex"
cp "$work/woodmouse.dendropy.nex" "$root/tests/data/woodmouse.dendropy.nex"
cp "$work/woodmouse.dendropy.fa" "$root/tests/data/woodmouse.dendropy.fa"
cat "$report"
exit $status
