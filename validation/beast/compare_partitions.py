#!/usr/bin/python3
"""Compares a partitioned posterior of quorvanta-mcmc with BEAST 2's (partition_xml.py's input).

  compare_partitions.py QUORVANTA_PREFIX BEAST_PREFIX VALUES.tsv TABLE.md NAME:MODEL ...

NAME:MODEL as given to partition_xml.py (HKY+G4 or GTR). Reads PREFIX.log and PREFIX.trees of
both runs and drops the first 10 % of the samples, as compare.py does, with its ESS (Tracer's),
its errors and its clade counting (DendroPy). Per quantity (the posterior, the likelihood, the
root age, the tree length, the birth rate and per partition its relative rate, its frequencies,
under HKY+G4 kappa and the Gamma shape, under GTR the six exchangeabilities) the mean and the
standard deviation with their Monte Carlo errors, and per clade of probability above 0.05 in
either run its frequency. BEAST's posterior column lacks the constant ln 5! = ln 120 that the
Dirichlet(1, ..., 1) of each GTR partition's six rates adds to quorvanta-mcmc's (BEAST has no
prior on them: flat on the same simplex); it is added to BEAST's values before the comparison.

The comparison holds when every difference is below four Monte Carlo errors and every compared
quantity (not the clades) has in both runs an ESS above 500 and below half its samples (a log
dense enough that its samples are correlated, so that the ESS measures the chain and not the
thinning). Exit status 1 otherwise.
"""
import math
import sys

import dendropy

from compare import clade_indicators, ess, read_log, summary


BASES = "ACGT"
PAIRS = ("AC", "AG", "AT", "CG", "CT", "GT")


def columns(partitions):
    """(label, quorvanta column, BEAST column) per compared quantity."""
    out = [
        ("posterior", "posterior", "posterior"),
        ("likelihood", "likelihood", "likelihood"),
        ("root age", "tree_height", "Tree.height"),
        ("tree length", "tree_length", "Tree.treeLength"),
        ("birth rate", "birth_rate", "birthRate"),
    ]
    for name, model in partitions:
        out.append((f"{name}.rate", f"{name}.rate", f"{name}.rate"))
        if model == "HKY+G4":
            out += [(f"{name}.kappa",) * 3, (f"{name}.alpha",) * 3]
        else:
            out += [(f"{name}.rate_{p}",) * 3 for p in PAIRS]
        out += [(f"{name}.freq_{b}", f"{name}.freq_{b}", f"{name}.freq.{i + 1}") for i, b in enumerate(BASES)]
    return out


def main():
    ours_prefix, beast_prefix, values_path, table_path = sys.argv[1:5]
    partitions = [tuple(a.split(":", 1)) for a in sys.argv[5:]]
    ours = read_log(ours_prefix + ".log")
    beast = read_log(beast_prefix + ".log")
    offset = math.log(120.0) * sum(1 for _, model in partitions if model == "GTR")
    beast["posterior"] = [v + offset for v in beast["posterior"]]

    out = ["quantity\tstatistic\tquorvanta\tquorvanta_mcse\tbeast\tbeast_mcse\tz"]
    table = [
        "| quantity | quorvanta-mcmc | ESS | BEAST 2.7.3 | ESS | difference / error |",
        "|---|---|---|---|---|---|",
    ]
    worst, ess_problems = 0.0, []
    for label, ours_col, beast_col in columns(partitions):
        a = ours[ours_col][len(ours[ours_col]) // 10 :]
        b = beast[beast_col][len(beast[beast_col]) // 10 :]
        ma, sa, ea, mse_a, sse_a = summary(a)
        mb, sb, eb, mse_b, sse_b = summary(b)
        for program, e, n in (("quorvanta-mcmc", ea, len(a)), ("BEAST", eb, len(b))):
            if not 500 < e < n / 2:
                ess_problems.append(f"{label}: {program}'s ESS {e:.0f} of {n} samples")
        for stat, x, y, ex, ey in (("mean", ma, mb, mse_a, mse_b), ("sd", sa, sb, sse_a, sse_b)):
            z = (x - y) / math.sqrt(ex * ex + ey * ey)
            worst = max(worst, abs(z))
            out.append(f"{label}\t{stat}\t{x:.6g}\t{ex:.2g}\t{y:.6g}\t{ey:.2g}\t{z:.2f}")
            table.append(
                f"| {label}, {stat} | {x:.4f} ± {ex:.4f} | {ea:.0f} | {y:.4f} ± {ey:.4f} | {eb:.0f} | {z:+.2f} |"
            )
        out.append(f"{label}\tess\t{ea:.0f}\t\t{eb:.0f}\t\t")

    namespace = dendropy.TaxonNamespace()
    ours_trees = clade_indicators(ours_prefix + ".trees", namespace)
    beast_trees = clade_indicators(beast_prefix + ".trees", namespace)
    rows = []
    for clade in set().union(*ours_trees, *beast_trees):
        ia = [1.0 if clade in t else 0.0 for t in ours_trees]
        ib = [1.0 if clade in t else 0.0 for t in beast_trees]
        pa, pb = sum(ia) / len(ia), sum(ib) / len(ib)
        if max(pa, pb) <= 0.05:
            continue
        ea = ess(ia) if 0 < pa < 1 else float(len(ia))
        eb = ess(ib) if 0 < pb < 1 else float(len(ib))
        p = (pa + pb) / 2  # the pooled frequency, as in compare.py
        se_a, se_b = math.sqrt(p * (1 - p) / ea), math.sqrt(p * (1 - p) / eb)
        z = (pa - pb) / math.sqrt(se_a ** 2 + se_b ** 2) if se_a + se_b > 0 else 0.0
        rows.append((pa, ",".join(sorted(clade)), pa, se_a, ea, pb, se_b, eb, z))
    rows.sort(key=lambda r: (-r[0], r[1]))
    for _, name, pa, se_a, ea, pb, se_b, eb, z in rows:
        worst = max(worst, abs(z))
        out.append(f"clade {{{name}}}\tprobability\t{pa:.4f}\t{se_a:.2g}\t{pb:.4f}\t{se_b:.2g}\t{z:.2f}")
        table.append(
            f"| clade {{{name}}} | {pa:.4f} ± {se_a:.4f} | {ea:.0f} | {pb:.4f} ± {se_b:.4f} | {eb:.0f} | {z:+.2f} |"
        )
    open(values_path, "w").write("\n".join(out) + "\n")
    open(table_path, "w").write("\n".join(table) + "\n")
    print("\n".join(table))
    print(f"largest difference: {worst:.2f} Monte Carlo standard errors "
          f"({'within' if worst < 4 else 'OUTSIDE'} four)")
    for problem in ess_problems:
        print(f"ESS outside (500, samples / 2): {problem}")
    return 0 if worst < 4 and not ess_problems else 1


if __name__ == "__main__":
    sys.exit(main())
