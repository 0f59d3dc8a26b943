"""Five calibrations on clades of a true tree, at evenly spread ranks of their ages among the
clades of 3 to 25 taxa, each with its offset at 0.8 times the clade's age A: lognormal(ln(0.2 A),
0.5, offset=0.8 A) for the first, third and fifth, exponential(0.2 A, offset=0.8 A) for the
others; one --calibration text per line.

    python3 validation/speed/five_calibrations.py TREE.nwk
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tree_clades import inner_clades  # noqa: E402

clades = inner_clades(sys.argv[1])
clades.pop()
chosen = sorted((c for c in clades if 3 <= len(c[1]) <= 25), key=lambda c: c[0])
for i in range(5):
    age, taxa = chosen[round(i * (len(chosen) - 1) / 4)]
    if i % 2 == 0:
        dist = 'lognormal(%r,0.5,offset=%r)' % (math.log(0.2 * age), 0.8 * age)
    else:
        dist = 'exponential(%r,offset=%r)' % (0.2 * age, 0.8 * age)
    print('c%d=%s:%s' % (i + 1, ','.join(taxa), dist))
