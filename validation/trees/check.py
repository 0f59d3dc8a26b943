"""Compares quorvanta-summarize's tree summary of sample.trees with DendroPy and with ape.

DendroPy reads the sample, drops the same burn-in (the first floor(0.1 n) trees) and counts every
clade and its ages. Checked: the posterior and height_mean of every node of summary.tre (read by
DendroPy with its annotations) and ape::prop.clades' fractions (ape.tsv) against DendroPy's
counts, and every row of the clade table (summary.txt) against them. Probabilities are quotients
of the same counts and mean ages sums of the same ages in the same order (DendroPy's ages from
the tips up, the oldest way, as quorvanta reads trees whose tips are at the present): both must
agree to the last bit, the text table to its six digits. The node ages ape reads from the summary
tree's branch lengths must agree with its annotations within 1e-12 of the root's age.
"""
import math
import sys

import dendropy

trees = dendropy.TreeList.get(path="sample.trees", schema="nexus", rooting="force-rooted",
                              preserve_underscores=True)
burnin = int(math.floor(0.1 * len(trees)))
kept = trees[burnin:]
counts, ages = {}, {}
for tree in kept:
    tree.calc_node_ages(is_force_max_age=True)
    for node in tree.internal_nodes():
        clade = ",".join(sorted(leaf.taxon.label for leaf in node.leaf_iter()))
        counts[clade] = counts.get(clade, 0) + 1
        ages.setdefault(clade, []).append(node.age)
n = len(kept)
failures = []
out = ["DendroPy %s, %d trees read, %d kept, %d distinct clades" %
       (dendropy.__version__, len(trees), n, len(counts)), ""]

summary = dendropy.Tree.get(path="summary.tre", schema="nexus", rooting="force-rooted",
                            preserve_underscores=True, extract_comment_metadata=True)
ape = {}
with open("ape.tsv") as f:
    next(f)
    for line in f:
        clade, probability, age = line.rstrip("\n").split("\t")
        ape[clade] = (float(probability), float(age))
# The node ages of the summary tree: the means, a parent raised to its oldest child where lower.
max_age = {}
for node in summary.postorder_node_iter():
    if node.is_leaf():
        continue
    clade = ",".join(sorted(leaf.taxon.label for leaf in node.leaf_iter()))
    own = float(node.annotations.get_value("height_mean"))
    children = [max_age[",".join(sorted(l.taxon.label for l in ch.leaf_iter()))]
                for ch in node.child_node_iter() if not ch.is_leaf()]
    max_age[clade] = max([own] + children)
root_age = max(max_age.values())
out.append("summary tree (maximum clade credibility), per inner node:")
out.append("clade\tquorvanta_posterior\tdendropy\tape_prop_clades\tquorvanta_height_mean\tdendropy_mean_age")
for node in summary.internal_nodes():
    clade = ",".join(sorted(leaf.taxon.label for leaf in node.leaf_iter()))
    posterior = float(node.annotations.get_value("posterior"))
    height = float(node.annotations.get_value("height_mean"))
    reference = counts[clade] / n
    mean_age = sum(ages[clade]) / len(ages[clade])
    out.append("%s\t%r\t%r\t%r\t%r\t%r" % (clade, posterior, reference, ape[clade][0], height, mean_age))
    if posterior != reference or ape[clade][0] != reference:
        failures.append("posterior of " + clade)
    if height != mean_age:
        failures.append("height_mean of " + clade)
    if abs(ape[clade][1] - max_age[clade]) > 1e-12 * root_age:
        failures.append("ape's age of " + clade)

rows = 0
with open("summary.txt") as f:
    lines = f.read().split("\n")
start = lines.index(next(l for l in lines if l.startswith("probability  age mean"))) + 1
for line in lines[start:]:
    if not line.strip():
        break
    fields = line.split()
    probability, mean, clade = float(fields[0]), float(fields[1]), fields[-1]
    rows += 1
    if "%.6g" % (counts[clade] / n) != fields[0]:
        failures.append("table probability of " + clade)
    if "%.6g" % (sum(ages[clade]) / len(ages[clade])) != fields[1]:
        failures.append("table age of " + clade)
expected_rows = sum(1 for c in counts if counts[c] / n >= 0.05)
if rows != expected_rows:
    failures.append("the table lists %d clades, DendroPy finds %d of probability >= 0.05" %
                    (rows, expected_rows))
out.append("")
out.append("clade table: %d rows, each probability and mean age equal to DendroPy's to six digits"
           % rows if not failures else "clade table: %d rows" % rows)
out.append("all agree" if not failures else "DISAGREE: " + "; ".join(failures))
print("\n".join(out))
sys.exit(1 if failures else 0)
