#!/usr/bin/env bash
# Writes NEXUS tree logs with the project's writer (nexus_readers.cpp) and checks what two
# independent readers, R's ape::read.nexus (r-cran-ape) and DendroPy (python3-dendropy), find in
# them: the taxa in order, the trees with their labels, and on every branch the tips below it
# and its length. BEAST 2's TreeAnnotator (beast2-mcmc) summarises the primates log: its
# summary tree must hold its taxa and, at its root, the mean of the 5 root ages and clade
# support 1. Two sets of names:
#   primates  the names of the bundled example (plain words): both readers must read all
#             exactly;
#   quoted    names that must be quoted (blanks, quotes, brackets, punctuation, a number):
#             DendroPy must read all exactly; what ape makes of each is reported.
# Then the parameter log: R's read.table(header = TRUE) and BEAST 2's LogAnalyser (the trace
# reader of Tracer's lineage) read a log whose numbers include a subnormal, the largest
# double, -0, -Infinity and NaN.
# Writes nexus_readers.txt beside this script. Not run by CI.
#
#   validation/nexus_readers.sh [build directory]      (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# DendroPy is Debian's package, for Debian's Python (another python3 may come first in PATH).
py=/usr/bin/python3
[ -x "$py" ] || py=python3

g++ -std=c++17 -O2 -I "$here/../src" "$here/nexus_readers.cpp" \
  "$build/libquorvanta_output.a" "$build/libquorvanta_core.a" -o "$work/nexus_readers"

cp "$here/../examples/primates/taxa.txt" "$work/primates.names"
cat > "$work/quoted.names" <<'NAMES'
Homo_sapiens
Pan troglodytes
O'Brien's gibbon
Gorilla-gorilla.3
Pongo(abelii)
Macaca,mulatta
Papio;anubis
Colobus:guereza
42
[Callithrix]
Saimiri=sciureus
Tarsius"syrichta"
Lemur catta
Nycticebus
NAMES

# Each reader prints the names it found ("name" lines) and then a table like the expected one:
# tree label, the tips below each branch (numbers in the names' order), length.
cat > "$work/ape.R" <<'R'
suppressMessages(library(ape))
suppressMessages(library(phangorn))
args <- commandArgs(trailingOnly = TRUE)
names0 <- readLines(args[2])
lines <- tryCatch({
  trees <- read.nexus(args[1])
  if (inherits(trees, "phylo")) trees <- structure(list(trees), class = "multiPhylo")
  taxa <- attr(trees, "TipLabel")
  if (is.null(taxa)) taxa <- trees[[1]]$tip.label
  out <- c(paste0("name\t", taxa), "tree\ttips\tlength")
  for (i in seq_along(trees)) {
    tr <- trees[[i]]
    if (!is.rooted(tr)) stop("tree ", i, " is not rooted")
    tips <- sum(!(tr$edge[, 2] %in% tr$edge[, 1]))
    if (tips != length(tr$tip.label))
      stop("tree ", i, " has ", tips, " tips but ", length(tr$tip.label), " tip labels")
    for (e in seq_len(nrow(tr$edge))) {
      below <- sort(match(tr$tip.label[Descendants(tr, tr$edge[e, 2], "tips")[[1]]], names0))
      out <- c(out, sprintf("%s\t%s\t%.17g", names(trees)[i], paste(below, collapse = ","),
                            tr$edge.length[e]))
    }
  }
  out
}, error = function(e) c(paste0("name\t", attr(try(read.nexus(args[1]), silent = TRUE),
                                                  "TipLabel")),
                         paste0("error\t", conditionMessage(e))))
writeLines(lines, args[3])
R

cat > "$work/dendropy_read.py" <<'PY'
import sys
import dendropy
# Underscores stay: NEXUS readers turn an unquoted "_" into a blank unless told otherwise.
trees = dendropy.TreeList.get(path=sys.argv[1], schema="nexus", preserve_underscores=True)
names0 = open(sys.argv[2], encoding="utf-8").read().split("\n")[:-1]
with open(sys.argv[3], "w", encoding="utf-8") as out:
    for taxon in trees.taxon_namespace:
        out.write("name\t%s\n" % taxon.label)
    out.write("tree\ttips\tlength\n")
    for tree in trees:
        if not tree.is_rooted:
            sys.exit("tree %s is not rooted" % tree.label)
        for node in tree.postorder_node_iter():
            if node.parent_node is None:
                continue
            tips = sorted(names0.index(l.taxon.label) + 1 if l.taxon.label in names0 else 0
                          for l in node.leaf_iter())
            out.write("%s\t%s\t%r\n" % (tree.label, ",".join(map(str, tips)), node.edge.length))
PY

# Compares a reader's table with the expected one: names exactly, the set of (tree, tips)
# exactly, lengths by value (equal to the last bit, or the largest relative difference).
cat > "$work/compare.py" <<'PY'
import sys
reader, names_file, expected_file, got_file = sys.argv[1:5]
failure = []
def table(path):
    names, rows = [], {}
    for line in open(path, encoding="utf-8").read().split("\n"):
        if line.startswith("error\t"):
            rows = None
            failure.append(line[6:])
        elif line.startswith("name\t"):
            names.append(line[5:])
        elif line and line != "tree\ttips\tlength":
            tree, tips, length = line.split("\t")
            if rows is not None:
                rows[(tree, tips)] = float(length)
    return names, rows
expected_names = open(names_file, encoding="utf-8").read().split("\n")[:-1]
_, expected = table(expected_file)
names, got = table(got_file)
problems = ["the reader fails: " + f for f in failure]
got = got or {}
for i, want in enumerate(expected_names):
    have = names[i] if i < len(names) else "(missing)"
    if have != want:
        problems.append("taxon %d %r read as %r" % (i + 1, want, have))
if len(names) > len(expected_names):
    problems.append("%d taxa more than written" % (len(names) - len(expected_names)))
trees_expected = sorted({t for t, _ in expected}, key=lambda t: int(t.split("_")[1]))
trees_got = {t for t, _ in got}
if trees_got != set(trees_expected):
    problems.append("trees read: %s" % sorted(trees_got))
missing = set(expected) - set(got)
if missing:
    problems.append("%d of %d branches not found with the same tips" % (len(missing), len(expected)))
common = [k for k in expected if k in got]
exact = sum(1 for k in common if got[k] == expected[k])
worst = max((abs(got[k] - expected[k]) / expected[k] for k in common if expected[k] != 0),
            default=0.0)
if worst > 1e-15:
    problems.append("a length differs by %.3g relative" % worst)
print("  %-9s %d taxa, %d of the %d trees (%s), %d branches; lengths equal to the last bit: "
      "%d of %d -> %s" % (reader, len(names), len(trees_got & set(trees_expected)),
                          len(trees_expected), " ".join(trees_expected), len(got), exact,
                          len(expected), "PASS" if not problems else "FAIL"))
for p in problems:
    print("            " + p)
sys.exit(1 if problems else 0)
PY

echo "Readers: R $(Rscript -e 'cat(as.character(getRversion()))') with ape" \
  "$(Rscript -e 'cat(as.character(packageVersion("ape")))'), DendroPy" \
  "$($py -c 'import dendropy; print(dendropy.__version__)') (Python $($py -c 'import platform; print(platform.python_version())'))" \
  > "$work/report.txt"
status=0
for set in primates quoted; do
  "$work/nexus_readers" "$work/$set.names" "$work/$set.trees" "$work/$set.expected" \
    "$work/$set.heights"
  {
    echo
    echo "$set: $(grep -c '^tree ' "$work/$set.trees") trees of $(wc -l < "$work/$set.names") taxa"
  } >> "$work/report.txt"
  Rscript "$work/ape.R" "$work/$set.trees" "$work/$set.names" "$work/$set.ape"
  $py "$work/dendropy_read.py" "$work/$set.trees" "$work/$set.names" "$work/$set.dendropy"
  python3 "$work/compare.py" ape "$work/$set.names" "$work/$set.expected" "$work/$set.ape" \
    >> "$work/report.txt" || { [ "$set" = quoted ] || status=1; }
  python3 "$work/compare.py" DendroPy "$work/$set.names" "$work/$set.expected" \
    "$work/$set.dendropy" >> "$work/report.txt" || status=1
done

# TreeAnnotator: the maximum-clade-credibility tree of the primates log, all trees kept.
cat > "$work/annotated.py" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
names = open(sys.argv[2], encoding="utf-8").read().split("\n")[:-1]
heights = [float(x) for x in open(sys.argv[3]).read().split()]
block = text[text.index("Taxlabels"):text.index(";", text.index("Taxlabels"))].split()[1:]
tree = [l for l in text.split("\n") if l.lstrip().lower().startswith("tree ")][0]
root = re.findall(r"\[&([^\]]*)\]", tree)[-1]
# The mean of the root's height over the trees: "CAheight_mean" (common-ancestor heights, the
# default since 2.7), else "height_mean".
found = re.search(r"(?:^|,)(?:CA)?height_mean=([^,]+)", root)
mean = float(found.group(1)) if found else float("nan")
support = float(re.search(r"(?:^|,)posterior=([^,]+)", root).group(1))
want = sum(heights) / len(heights)
ok = sorted(block) == sorted(names) and abs(mean - want) <= 1e-12 * want and support == 1.0
print("  %-9s %d taxa (%s), root height_mean %r (mean of the written root ages %r), "
      "root posterior %r -> %s" % ("TreeAnnotator", len(block),
      "the same" if sorted(block) == sorted(names) else "DIFFERENT", mean, want, support,
      "PASS" if ok else "FAIL"))
sys.exit(0 if ok else 1)
PY
if command -v treeannotator2 >/dev/null 2>&1; then
  version=$(treeannotator2 -help 2>&1 | grep -o 'TreeAnnotator v[^,]*' | head -1 || true)
  printf '\nprimates, summarised by BEAST 2 %s (-burnin 0):\n' "$version" >> "$work/report.txt"
  treeannotator2 -burnin 0 "$work/primates.trees" "$work/primates.mcc" >/dev/null 2>&1
  python3 "$work/annotated.py" "$work/primates.mcc" "$work/primates.names" \
    "$work/primates.heights" >> "$work/report.txt" || status=1
else
  echo "  TreeAnnotator: treeannotator2 is not installed, not checked" >> "$work/report.txt"
fi

# Name by name: a log of three taxa, the name between two plain ones, and what each reader
# makes of it (its second taxon label, and whether it found three taxa).
{
  echo
  echo "Name by name (three taxa, the name second): written as / ape reads / DendroPy reads"
} >> "$work/report.txt"
while IFS= read -r name; do
  printf 'Aa\n%s\nBb\n' "$name" > "$work/one.names"
  "$work/nexus_readers" "$work/one.names" "$work/one.trees" "$work/one.expected"
  written=$(sed -n '/Taxlabels/,/^\t\t;$/p' "$work/one.trees" | sed -n 3p | sed 's/^\t\t//')
  ape=$(Rscript -e 'suppressMessages(library(ape))
    t <- tryCatch(read.nexus(commandArgs(TRUE)[1]), error = function(e) NULL)
    l <- if (is.null(t)) character(0) else attr(t, "TipLabel")
    cat(if (length(l) == 3 && l[1] == "Aa" && l[3] == "Bb") l[2]
        else paste0("(broken: ", length(l), " labels)"))' "$work/one.trees")
  dendropy=$($py -c 'import sys, dendropy
t = dendropy.TreeList.get(path=sys.argv[1], schema="nexus", preserve_underscores=True)
l = [x.label for x in t.taxon_namespace]
print(l[1] if len(l) == 3 and l[0] == "Aa" and l[2] == "Bb" else "(broken: %d labels)" % len(l))' "$work/one.trees")
  mark() { [ "$1" = "$name" ] && echo "$1 (right)" || echo "$1 (WRONG)"; }
  printf '  %-22s / %-28s / %s\n' "$written" "$(mark "$ape")" "$(mark "$dendropy")" >> "$work/report.txt"
done < "$work/quoted.names"
# The parameter log.
"$work/nexus_readers" --parameter-log "$work/run.log"
cat > "$work/log.R" <<'R'
args <- commandArgs(trailingOnly = TRUE)
x <- read.table(args[1], header = TRUE)
for (n in names(x)) for (v in x[[n]]) cat(n, "\t", sprintf("%.17g", v), "\n", sep = "")
R
cat > "$work/log_compare.py" <<'PY'
import math, sys
lines = open(sys.argv[1]).read().split("\n")
header = lines[0].split("\t")
rows = [l.split("\t") for l in lines[1:] if l]
want = [(header[c], float(r[c])) for c in range(len(header)) for r in rows]
got = [l.split("\t") for l in open(sys.argv[2]).read().split("\n") if l]
got = [(n, float(v)) for n, v in got]
same = lambda a, b: (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
ok = len(got) == len(want) and all(g[0] == w[0] and same(g[1], w[1]) for g, w in zip(got, want))
print("  %-13s %d columns (%s), %d rows, every value equal to the last bit (-0 and NaN "
      "included): %s -> %s" % ("R read.table", len(header), " ".join(header), len(rows),
      "yes" if ok else "NO", "PASS" if ok else "FAIL"))
sys.exit(0 if ok else 1)
PY
printf '\nparameter log: %s rows, the last two with -Infinity, NaN, 5e-324, 2.225073858507201e-308, 1.7976931348623157e+308, -0\n' \
  "$(($(wc -l < "$work/run.log") - 1))" >> "$work/report.txt"
Rscript "$work/log.R" "$work/run.log" > "$work/run.R.tsv"
python3 "$work/log_compare.py" "$work/run.log" "$work/run.R.tsv" >> "$work/report.txt" || status=1
app=/usr/share/beast2-mcmc
if [ -f "$app/BEAST.app.jar" ]; then
  java -cp "$app/BEAST.app.jar:$app/BEAST.base.jar:$app/launcher.jar" beastfx.app.tools.LogAnalyser \
    -b 0 "$work/run.log" > "$work/run.analysed" 2>&1 || true
  python3 - "$work/run.analysed" >> "$work/report.txt" <<'PY' || status=1
import sys
rows = {}
for line in open(sys.argv[1], encoding="utf-8"):
    f = line.split()
    if len(f) >= 9 and f[0] in ("posterior", "likelihood", "prior", "birth_rate", "clock_rate",
                                "tree_height", "tree_length"):
        rows[f[0]] = f[1:]
# -Infinity read as minus infinity (the posterior's mean is "-∞"), NaN as NaN (the clock
# rate's mean), the rest as numbers (the clock rate's median, 1).
ok = (len(rows) == 7 and rows["posterior"][0] == "-\u221e" and rows["clock_rate"][0] == "NaN"
      and rows["clock_rate"][3] == "1")
print("  %-13s %d columns, posterior mean %s, clock_rate mean %s and median %s -> %s"
      % ("LogAnalyser", len(rows), rows.get("posterior", ["?"])[0],
         rows.get("clock_rate", ["?"])[0], rows.get("clock_rate", ["?"] * 4)[3],
         "PASS" if ok else "FAIL"))
sys.exit(0 if ok else 1)
PY
else
  echo "  LogAnalyser: BEAST 2 is not installed, not checked" >> "$work/report.txt"
fi

cp "$work/report.txt" "$here/nexus_readers.txt"
cat "$here/nexus_readers.txt"
exit $status
