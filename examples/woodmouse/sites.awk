# A first look at a sequential PHYLIP alignment of DNA (one row per taxon: name, then the bases):
#
#   awk -f sites.awk woodmouse.phy
#
# prints the sites that vary (two or more of a, c, g, t among the rows; n, ?, - and the other
# ambiguity codes are passed over), how many of them fall on each codon position counting from
# the first site, how many are parsimony-informative (two bases each seen in two rows or more),
# and, among the sites with exactly two bases, how many are transitions (a-g, c-t) and how many
# transversions.
NR == 1 { sites = $2; next }
NF >= 2 { rows++; seq[rows] = tolower($2); unread += gsub(/[^acgt]/, "", $2) }
END {
  for (i = 1; i <= sites; i++) {
    delete count
    bases = ""
    for (r = 1; r <= rows; r++) {
      b = substr(seq[r], i, 1)
      if (b !~ /[acgt]/) continue
      if (!(b in count)) bases = bases b
      count[b]++
    }
    if (length(bases) < 2) continue
    variable++
    position[(i - 1) % 3 + 1]++
    common = 0
    for (b in count) if (count[b] >= 2) common++
    if (common >= 2) informative++
    if (length(bases) == 2) {
      if (bases ~ /^(ag|ga|ct|tc)$/) transitions++
      else transversions++
    }
  }
  printf "%d taxa, %d sites, %d characters not a, c, g or t\n", rows, sites, unread
  printf "%d sites vary (codon positions 1, 2, 3: %d, %d, %d), %d parsimony-informative\n",
         variable, position[1], position[2], position[3], informative
  printf "sites with two bases: %d transitions, %d transversions\n", transitions, transversions
}
