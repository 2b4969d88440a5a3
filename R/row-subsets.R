# Subsets of rows drawn without random numbers, so that a fit that reads
# only some of its rows is the same on every plan and in every process.

# m evenly spaced rows of 1..n, the first and the last among them (all n
# when n <= m).
evenly_spaced <- function(n, m) {
  if (n <= m) return(seq_len(n))
  unique(round(seq(1, n, length.out = m)))
}
