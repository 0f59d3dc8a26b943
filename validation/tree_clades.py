"""The clades of the first Newick tree in a file, read as ages (heights above the tips): every
inner node's (age, sorted taxa), children before parents, the root last.

    from tree_clades import inner_clades          # of a file
    from tree_clades import inner_clades_of_text  # of a Newick text
"""
import re


def inner_clades(path):
    return inner_clades_of_text(open(path).read())


def inner_clades_of_text(newick):
    text = newick.strip().rstrip(';')
    pos = 0
    clades = []

    def length():
        nonlocal pos
        m = re.match(r':([-+0-9.eE]+)', text[pos:])
        if not m:
            return 0.0
        pos += m.end()
        return float(m.group(1))

    def subtree():
        """The subtree at pos: its taxa and its age."""
        nonlocal pos
        if text[pos] != '(':
            m = re.match(r'[^:,()]+', text[pos:])
            pos += m.end()
            return [m.group(0)], 0.0
        pos += 1
        taxa, age = [], 0.0
        while True:
            t, a = subtree()
            taxa += t
            age = max(age, a + length())
            pos += 1  # ',' or ')'
            if text[pos - 1] == ')':
                break
        clades.append((age, sorted(taxa)))
        return taxa, age

    subtree()
    return clades
