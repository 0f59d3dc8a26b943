"""Sprinkles gaps, N, ? and IUPAC codes over a fraction of the cells of a sequential PHYLIP file,
in place and reproducibly: a linear congruential generator from SEED decides, cell by cell,
whether the cell is replaced (a draw below FRACTION) and by which code (a second draw).

    python3 validation/sprinkle.py FILE SEED FRACTION
"""
import sys

path, state, fraction = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
lines = open(path).read().split("\n")


def draw():
    global state
    state = (1103515245 * state + 12345) % 2**31
    return state / 2**31


codes = "-N?RYKMSWBDHV"
out = [lines[0]]
for line in lines[1:]:
    if not line:
        out.append(line)
        continue
    name, row = line.split()
    row = "".join(codes[int(draw() * len(codes))] if draw() < fraction else c for c in row)
    out.append(name + "  " + row)
open(path, "w").write("\n".join(out))
