# The counts of blocks a composite can be cut into: 1 (no cut) or
# q^2 + q + 1 for a prime q, the size of a projective plane of order q.

# Rows per block below which "auto" does not cut further.
auto_block_rows <- 3000

primes_upto <- function(m) {
  if (m < 2) return(integer(0))
  sieve <- rep(TRUE, m)
  sieve[1] <- FALSE
  for (p in seq_len(floor(sqrt(m)))) if (sieve[p] && p > 1) sieve[seq(p * p, m, by = p)] <- FALSE
  which(sieve)
}

# The allowed counts up to m (doubles: m may exceed the integer range).
allowed_blocks_upto <- function(m) {
  q <- primes_upto(floor((sqrt(4 * max(m, 1) - 3) - 1) / 2))
  c(1, q^2 + q + 1)
}

# The prime q of an allowed count k > 1.
plane_order <- function(k) as.integer(round((sqrt(4 * k - 3) - 1) / 2))

is_allowed_blocks <- function(k) {
  if (k == 1) return(TRUE)
  if (k < 7) return(FALSE)
  q <- plane_order(k)
  q^2 + q + 1 == k && q %in% primes_upto(q)
}

# "auto": the largest allowed count whose blocks hold at least
# auto_block_rows rows each, so 1 below n = 7 * auto_block_rows.
auto_blocks <- function(n) {
  allowed <- allowed_blocks_upto(n / auto_block_rows)
  max(allowed[n / allowed >= auto_block_rows], 1)
}

# blocks: 1, "auto" or an allowed count no larger than n -> the count, an
# integer.
check_blocks <- function(blocks, n, arg = "blocks") {
  if (is.character(blocks) && length(blocks) == 1L && identical(blocks, "auto"))
    return(as.integer(auto_blocks(n)))
  form <- "1, \"auto\" or q^2 + q + 1 for a prime q (7, 13, 31, 57, 133, ...)"
  if (!is.numeric(blocks) || length(blocks) != 1L || is.object(blocks) || is.na(blocks))
    stop(sprintf("%s must be %s, not %s", arg, form, describe(blocks)), call. = FALSE)
  if (blocks > max(n, 1)) {
    fits <- allowed_blocks_upto(n)
    stop(sprintf("%s = %s exceeds the %d rows of X; the largest allowed %s up to %d: %s",
                 arg, format(blocks), n, if (length(fits) > 1) "values" else "value", n,
                 paste(fits[max(1, length(fits) - 2):length(fits)], collapse = ", ")), call. = FALSE)
  }
  if (blocks != round(blocks) || !is_allowed_blocks(blocks)) {
    allowed <- allowed_blocks_upto(max(4 * blocks, 7))
    below <- allowed[allowed < blocks]
    above <- allowed[allowed > blocks]
    nearest <- c(below[length(below)], above[1])
    stop(sprintf("%s must be %s; %s is not: the nearest allowed %s %s",
                 arg, form, format(blocks, digits = 15), if (length(nearest) > 1) "values are" else "value is",
                 paste(nearest, collapse = " and ")), call. = FALSE)
  }
  as.integer(blocks)
}
