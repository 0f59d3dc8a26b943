#!/usr/bin/env bash
# The log-likelihood of a partitioned model, partition by partition and in total, computed by
# IQ-TREE 2 (Debian package iqtree) with the tree, its branch lengths and every model parameter
# fixed, and by R's phangorn partition by partition; the test suite (PartitionPeerTest) holds
# the library's partitioned posterior to the values. Not run by CI.
#
#   validation/iqtree/partition_likelihoods.sh [build directory]      (default: build)
#
# Writes, beside this script:
#   twelve.tre, twelve.phy   a pure-birth tree of 12 taxa and a 12 x 1,500 alignment simulated
#                            along it by quorvanta-simulate under GTR+G4, with gaps, N, ? and IUPAC
#                            codes sprinkled over about 3 % of the cells
#   partitions.nex           IQ-TREE's NEXUS partition file, which quorvanta-mcmc --partitions
#                            reads too: four partitions, one of each model kind (HKY+G4, GTR+I,
#                            TN93+G4 over the first two of every three sites of 1001-1500, F81+I+G4
#                            over the third), every value fixed in the notation
#   partition_likelihoods.tsv  per partition its name, sites, model in IQ-TREE's and in
#                            quorvanta's notation and the values below; then the total
#
# IQ-TREE: iqtree2 -s FASTA -te TREE -q NEXUS -blfix -blmin 1e-300 -keep-ident -redo -nt 1.
# -q links the partitions' branch lengths without rates of their own (every relative rate 1, as
# quorvanta's --fix-partition-rates has it); -blfix keeps the branch lengths; a model with every
# value in braces (HKY{k}+F{a,c,g,t}+G4{alpha}, GTR{...}+F{...}+I{p}) is not optimised, which
# the script checks: IQ-TREE's log reports 0 rounds of optimisation with the initial
# log-likelihood equal to the final one, and its checkpoint keeps the exchangeabilities, the
# Gamma shapes and the proportions of invariable sites as given. The Gamma categories' rates are
# the intervals' means in all three programs (quorvanta's --gamma-rates mean); all scale the
# rate matrix to one expected substitution per unit of time, and with +I+G4 the Gamma classes
# share the weight 1 - p.
#
# Columns: iqtree_lnl is IQ-TREE's value for the partition alone (the same NEXUS file with one
# charset and one charpartition entry, on the whole alignment), and for the total its value for
# all four; iqtree_wpl the run on all four's partition log-likelihoods (-wpl), as a check that
# the lone runs compute the same partitions; iqtree_means_lnl IQ-TREE's value with +G4{alpha}
# written as +R4 (four free-rate classes of weight 1/4) at the exact interval means of the Gamma
# (from R's qgamma and pgamma): it separates IQ-TREE's own Gamma rates from the rest of the
# computation (NA with +I, where IQ-TREE fixes no branch lengths under +I+R); phangorn_lnl
# pml's value on the partition's columns (validation/models/likelihood_peers.R), the total
# their sum.
#
# Digits: IQ-TREE writes -wpl with 6 significant digits and its report with 4 decimals; the
# values here are its checkpoint's scores, 12 significant digits. phangorn's have 17.
#
# The tree: quorvanta reads twelve.tre as a time tree (branch lengths in substitutions at clock
# rate 1); the peers get the same tree with every branch length the difference of the ages
# quorvanta computes, written with 17 significant digits (validation/exact_tree.cpp); IQ-TREE
# unroots it (the models are reversible, so the root does not matter).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
simulate="$build/quorvanta-simulate"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seq 1 12 | sed 's/^/t/' > "$work/names.txt"
"$simulate" tree --birth-rate 2 --seed 301 --taxa-file "$work/names.txt" -o "$here/twelve.tre"
"$simulate" alignment --tree "$here/twelve.tre" --sites 1500 --seed 302 --clock-rate 0.5 \
  --model 'GTR{1.2,4.1,0.7,0.9,5.3}+F{0.3,0.2,0.25,0.25}+G4{0.7}' -o "$here/twelve.phy"
# Gaps, N, ? and IUPAC codes over about 3 % of the cells, reproducibly.
python3 "$here/../sprinkle.py" "$here/twelve.phy" 303 0.03

# name, sites, IQ-TREE's model, quorvanta's model
cat > "$work/partitions.tsv" <<'TSV'
first	1-500	HKY{4.5}+F{0.3,0.2,0.25,0.25}+G4{0.6}	HKY{4.5}+F{0.3,0.2,0.25,0.25}+G4{0.6}
second	501-1000	GTR{1.2,4.1,0.7,0.9,5.3}+F{0.28,0.22,0.24,0.26}+I{0.2}	GTR{1.2,4.1,0.7,0.9,5.3}+F{0.28,0.22,0.24,0.26}+I{0.2}
codon12	1001-1500\3 1002-1500\3	TN{2.5,6}+F{0.31,0.19,0.23,0.27}+G4{0.8}	TN93{2.5,6}+F{0.31,0.19,0.23,0.27}+G4{0.8}
codon3	1003-1500\3	F81+F{0.25,0.25,0.2,0.3}+I{0.15}+G4{1.3}	F81+F{0.25,0.25,0.2,0.3}+I{0.15}+G4{1.3}
TSV

# nexus TSV NEXUS [NAME]: the NEXUS partition file of the table's partitions (only NAME's if given)
nexus() {
  awk -F '\t' -v only="${3:-}" '
    BEGIN { print "#nexus"; print "begin sets;" }
    only == "" || $1 == only { printf "  charset %s = %s;\n", $1, $2; entry[++k] = $3 ":" $1 }
    END { printf "  charpartition models = "
          for (i = 1; i <= k; ++i) printf "%s%s", entry[i], (i < k ? ", " : ";\n")
          print "end;" }' "$1" > "$2"
}
nexus "$work/partitions.tsv" "$here/partitions.nex"

g++ -std=c++17 -O2 -I "$root/src" "$root/validation/exact_tree.cpp" "$build/libquorvanta_core.a" \
  -o "$work/exact_tree"
"$work/exact_tree" "$here/twelve.tre" 1 > "$work/twelve.tre"
awk 'NR > 1 && NF == 2 { print ">" $1; print $2 }' "$here/twelve.phy" > "$work/twelve.fasta"

# iqtree PREFIX NEXUS [OPTION...]: runs IQ-TREE, checks that it optimised nothing, prints the score
iqtree() {
  iqtree2 -s "$work/twelve.fasta" -te "$work/twelve.tre" -q "$2" -blfix -blmin 1e-300 \
    -keep-ident -redo -nt 1 -seed 1 -quiet -pre "$1" "${@:3}" > /dev/null
  awk '/^Initial log-likelihood:/ { initial = $3 } /^BEST SCORE FOUND/ { best = $5 }
       /^Parameters optimization took/ { rounds = $4 }
       END { if (rounds != 0 || initial != best) { print "IQ-TREE optimised: " FILENAME > "/dev/stderr"; exit 1 } }' "$1.log"
  zcat "$1.ckp.gz" | awk '/^CandidateSet:/ && !seen { getline; print $2; seen = 1 }'
}

# The helpers in Python: "fixed PREFIX" checks that the checkpoint's exchangeabilities, Gamma
# shapes and proportions of invariable sites are the table's; "fields MODEL" writes the model as
# likelihood_peers.R reads it (text, Gamma rates, the six exchangeabilities AC..GT, the
# frequencies, categories, alpha, pinv); "columns NAME" writes the partition's columns as FASTA.
cat > "$work/helpers.py" <<'PY'
import gzip, re, sys

def exchangeabilities(model):
    family = re.match(r"(\w+)(\{([^}]*)\})?", model)
    v = [float(x) for x in family.group(3).split(",")] if family.group(3) else []
    return {"HKY": lambda: [1, v[0], 1, 1, v[0], 1], "TN": lambda: [1, v[0], 1, 1, v[1], 1],
            "GTR": lambda: v + [1], "F81": lambda: [1] * 6}[family.group(1)]()

def table(path):
    return [line.rstrip("\n").split("\t") for line in open(path)]

def fixed(tsv, prefix):
    given = {}
    for name, _, model, _ in table(tsv):
        given[name + "!ModelDNA!rates"] = exchangeabilities(model)
        for key, pattern in (("gamma_shape", r"\+G4\{([^}]*)\}"), ("p_invar", r"\+I\{([^}]*)\}")):
            m = re.search(pattern, model)
            if m:
                given[name + "!" + key] = [float(m.group(1))]
    seen = 0
    for line in gzip.open(prefix + ".ckp.gz", "rt"):
        m = re.match(r"\s*(\w+)!(\w+)!(\w+): (.*)", line)
        if not m or m.group(2).startswith("RateFree"):
            continue
        key = m.group(1) + "!" + (m.group(2) + "!" if m.group(3) == "rates" else "") + m.group(3)
        values = [float(x) for x in m.group(4).split(",")]
        if given.get(key) != values:
            sys.exit("IQ-TREE changed %s to %s" % (key, values))
        seen += 1
    if seen == 0:
        sys.exit("no model parameters in " + prefix + ".ckp.gz")

def fields(model):
    gamma = re.search(r"\+G4\{([^}]*)\}", model)
    pinv = re.search(r"\+I\{([^}]*)\}", model)
    print("\t".join([model, "mean" if gamma else "-",
                     ",".join("%r" % x for x in exchangeabilities(model)),
                     re.search(r"\+F\{([^}]*)\}", model).group(1), "4" if gamma else "1",
                     gamma.group(1) if gamma else "1", pinv.group(1) if pinv else "0"]))

def columns(tsv, phylip, name):
    sites = []
    for row in table(tsv):
        if row[0] != name:
            continue
        for item in row[1].split():
            span, _, stride = item.partition("\\")
            first, _, last = span.partition("-")
            sites += range(int(first) - 1, int(last or first), int(stride or 1))
    for line in open(phylip).read().split("\n")[1:]:
        if line.strip():
            taxon, row = line.split()
            print(">" + taxon + "\n" + "".join(row[s] for s in sorted(sites)))

command = sys.argv[1]
if command == "fixed": fixed(sys.argv[2], sys.argv[3])
if command == "fields": fields(sys.argv[2])
if command == "columns": columns(sys.argv[2], sys.argv[3], sys.argv[4])
PY
helper() { python3 "$work/helpers.py" "$@"; }

iq_version=$(iqtree2 --version 2>&1 | head -n 1 | sed 's/.*version \([0-9.]*\).*/\1/')
ph_version=$(Rscript -e 'cat(as.character(packageVersion("phangorn")))')
total=$(iqtree "$work/all" "$here/partitions.nex" -wpl)
helper fixed "$work/partitions.tsv" "$work/all"
read -r -a partlh < <(awk '/^Part_Lh/ { $1 = ""; print }' "$work/all.partlh")

table="$here/partition_likelihoods.tsv"
printf 'partition\tsites\tiqtree_model\tquorvanta_model\tiqtree_lnl\tiqtree_wpl\tiqtree_means_model\tiqtree_means_lnl\tphangorn_lnl\tiqtree_version\tphangorn_version\n' > "$table"
i=0
phangorn_total=0
while IFS=$'\t' read -r name sites iq_model q_model; do
  nexus "$work/partitions.tsv" "$work/$name.nex" "$name"
  value=$(iqtree "$work/$name" "$work/$name.nex")
  helper fixed "$work/partitions.tsv" "$work/$name"

  alpha=$(sed -n 's/.*+G4{\([^}]*\)}.*/\1/p' <<< "$iq_model")
  means_model=NA
  means=NA
  if [ -z "$alpha" ]; then
    means_model=$iq_model
    means=$value
  elif [[ $iq_model != *+I* ]]; then
    rates=$(Rscript -e "a <- $alpha; q <- qgamma((0:4) / 4, a, a)" \
      -e "cat(sprintf('0.25,%.17g', 4 * diff(pgamma(q * a, a + 1))), sep = ',')")
    means_model=${iq_model/+G4\{$alpha\}/+R4\{$rates\}}
    printf '%s\t%s\t%s\t%s\n' "$name" "$sites" "$means_model" "$q_model" > "$work/$name.means.tsv"
    nexus "$work/$name.means.tsv" "$work/$name.means.nex"
    means=$(iqtree "$work/$name.means" "$work/$name.means.nex")
  fi

  helper columns "$work/partitions.tsv" "$here/twelve.phy" "$name" > "$work/$name.fasta"
  helper fields "$iq_model" > "$work/$name.model"
  ph=$(Rscript "$root/validation/models/likelihood_peers.R" "$work/twelve.tre" "$work/$name.fasta" "$work/$name.model")
  phangorn_total=$(awk -v a="$phangorn_total" -v b="$ph" 'BEGIN { printf "%.17g", a + b }')

  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$sites" "$iq_model" "$q_model" \
    "$value" "${partlh[$i]}" "$means_model" "$means" "$ph" "$iq_version" "$ph_version" >> "$table"
  i=$((i + 1))
done < "$work/partitions.tsv"
printf 'total\t1-1500\t-\t-\t%s\t-\tNA\tNA\t%s\t%s\t%s\n' "$total" "$phangorn_total" \
  "$iq_version" "$ph_version" >> "$table"

# The same total from quorvanta-mcmc, its first state on the fixed tree (clock rate 1, rates 1).
"$build/quorvanta-mcmc" "$here/twelve.phy" --partitions "$here/partitions.nex" --tree "$here/twelve.tre" \
  --fix-tree --fix-partition-rates --gamma-rates mean --iterations 1 --sample-every 1 --seed 1 \
  --out "$work/q" --quiet 2> /dev/null
ours=$(awk -F '\t' 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i == "likelihood") c = i } NR == 2 { print $c }' "$work/q.log")
cut -f 1,5,6,8,9 "$table" | column -t -s $'\t'
echo "quorvanta-mcmc, first state: $ours"
