#!/usr/bin/python3
"""Compares the posterior of quorvanta-mcmc with BEAST 2's on the same data and model.

  compare.py QUORVANTA_PREFIX BEAST_PREFIX VALUES.tsv TABLE.md [--hky]

Reads PREFIX.log and PREFIX.trees of both runs, drops the first 10 % of the samples as burn-in,
and per quantity (root age, birth rate, tree length; with --hky also the posterior, the
likelihood, kappa, the Gamma shape alpha and the four base frequencies) gives the mean and the standard deviation
with their Monte Carlo standard errors; per clade with a probability above 0.05 in either run
its frequency with its error. The effective sample size is Tracer's (autocovariances summed in
adjacent pairs while positive, up to lag 2000), for frequencies that of the indicator trace. The
error of a standard deviation s is taken as s / sqrt(2 ESS). A difference is within Monte Carlo
error when it is below four times the root of the two squared errors. Clades are counted by
DendroPy (python3-dendropy), which reads both tree files.
"""
import math
import operator
import sys

import dendropy


def read_log(path):
    header, rows = None, []
    for line in open(path):
        if line.startswith("#") or not line.strip():
            continue
        fields = line.rstrip("\n").split("\t")
        if header is None:
            header = fields
            continue
        rows.append([float(x) for x in fields])
    return {name: [r[i] for r in rows] for i, name in enumerate(header)}


def ess(x):
    n = len(x)
    mean = sum(x) / n
    d = [v - mean for v in x]

    def gamma(lag):
        # map walks the pairs several times faster than indexing, on hundreds of thousands
        return sum(map(operator.mul, d[: n - lag], d[lag:])) / (n - lag)

    g0 = gamma(0)
    if g0 <= 0:
        return float(n)  # a constant trace: no error is excused
    var, prev = g0, 0.0
    for lag in range(1, min(n - 1, 2000)):
        g = gamma(lag)
        if lag % 2 == 1:
            prev = g
            continue
        if prev + g > 0:
            var += 2 * (prev + g)
        else:
            break
    return n * g0 / var


def summary(x):
    n = len(x)
    mean = sum(x) / n
    sd = math.sqrt(sum((v - mean) ** 2 for v in x) / (n - 1))
    e = ess(x)
    return mean, sd, e, sd / math.sqrt(e), sd / math.sqrt(2 * e)


def clade_indicators(path, namespace):
    trees = dendropy.TreeList.get(path=path, schema="nexus", taxon_namespace=namespace,
                                  rooting="force-rooted", preserve_underscores=True)
    trees = trees[len(trees) // 10 :]
    per_tree = []
    for tree in trees:
        clades = set()
        for node in tree.preorder_internal_node_iter():
            if node is tree.seed_node:
                continue
            clades.add(frozenset(leaf.taxon.label for leaf in node.leaf_nodes()))
        per_tree.append(clades)
    return per_tree


def main():
    ours_prefix, beast_prefix, values_path, table_path = sys.argv[1:5]
    hky = "--hky" in sys.argv[5:]
    ours = read_log(ours_prefix + ".log")
    beast = read_log(beast_prefix + ".log")
    columns = [
        ("root age", "tree_height", "Tree.height"),
        ("birth rate", "birth_rate", "birthRate"),
        ("tree length", "tree_length", "Tree.treeLength"),
    ]
    if hky:
        columns = [
            ("posterior", "posterior", "posterior"),
            ("likelihood", "likelihood", "likelihood"),
            *columns,
            ("kappa", "kappa", "kappa"),
            ("alpha", "alpha", "gammaShape"),
            *((f"freq_{b}", f"freq_{b}", f"freqParameter.{i + 1}") for i, b in enumerate("ACGT")),
        ]
    out = ["quantity\tstatistic\tquorvanta\tquorvanta_mcse\tbeast\tbeast_mcse\tz"]
    table = [
        "| quantity | quorvanta-mcmc | BEAST 2.7.3 | difference / error |",
        "|---|---|---|---|",
    ]
    worst = 0.0
    for label, ours_col, beast_col in columns:
        a = ours[ours_col][len(ours[ours_col]) // 10 :]
        b = beast[beast_col][len(beast[beast_col]) // 10 :]
        ma, sa, ea, mse_a, sse_a = summary(a)
        mb, sb, eb, mse_b, sse_b = summary(b)
        for stat, x, y, ex, ey in (("mean", ma, mb, mse_a, mse_b), ("sd", sa, sb, sse_a, sse_b)):
            z = (x - y) / math.sqrt(ex * ex + ey * ey)
            worst = max(worst, abs(z))
            out.append(f"{label}\t{stat}\t{x:.6g}\t{ex:.2g}\t{y:.6g}\t{ey:.2g}\t{z:.2f}")
            table.append(f"| {label}, {stat} | {x:.4f} ± {ex:.4f} | {y:.4f} ± {ey:.4f} | {z:+.2f} |")
        out.append(f"{label}\tess\t{ea:.0f}\t\t{eb:.0f}\t\t")

    namespace = dendropy.TaxonNamespace()
    ours_trees = clade_indicators(ours_prefix + ".trees", namespace)
    beast_trees = clade_indicators(beast_prefix + ".trees", namespace)
    clades = set().union(*ours_trees, *beast_trees)
    rows = []
    for clade in clades:
        ia = [1.0 if clade in t else 0.0 for t in ours_trees]
        ib = [1.0 if clade in t else 0.0 for t in beast_trees]
        pa, pb = sum(ia) / len(ia), sum(ib) / len(ib)
        if max(pa, pb) <= 0.05:
            continue
        ea = ess(ia) if 0 < pa < 1 else float(len(ia))
        eb = ess(ib) if 0 < pb < 1 else float(len(ib))
        # The error from the indicator's ESS, with the pooled frequency so that a clade one run
        # never saw still gets an honest error.
        p = (pa + pb) / 2
        se_a, se_b = math.sqrt(p * (1 - p) / ea), math.sqrt(p * (1 - p) / eb)
        z = (pa - pb) / math.sqrt(se_a ** 2 + se_b ** 2) if se_a + se_b > 0 else 0.0
        rows.append((pa, ",".join(sorted(clade)), pa, se_a, pb, se_b, z))
    rows.sort(key=lambda r: (-r[0], r[1]))
    for _, name, pa, se_a, pb, se_b, z in rows:
        worst = max(worst, abs(z))
        out.append(f"clade {{{name}}}\tprobability\t{pa:.4f}\t{se_a:.2g}\t{pb:.4f}\t{se_b:.2g}\t{z:.2f}")
        table.append(f"| clade {{{name}}} | {pa:.4f} ± {se_a:.4f} | {pb:.4f} ± {se_b:.4f} | {z:+.2f} |")
    open(values_path, "w").write("\n".join(out) + "\n")
    open(table_path, "w").write("\n".join(table) + "\n")
    print("\n".join(table))
    print(f"largest difference: {worst:.2f} Monte Carlo standard errors "
          f"({'within' if worst < 4 else 'OUTSIDE'} four)")
    return 0 if worst < 4 else 1


if __name__ == "__main__":
    sys.exit(main())
