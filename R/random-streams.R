# The session's random number stream, put back after the package's own
# streams (a fit's seed, the landmarks' order, the folds) have been used.

# The stream as it was (`stream`, the saved .Random.seed, or NULL when the
# session had drawn none).
restore_random_stream <- function(stream) {
  if (!is.null(stream)) assign(".Random.seed", stream, envir = globalenv())
  else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    rm(".Random.seed", envir = globalenv())
}

# The value of expr with the random numbers of set.seed(seed), the
# session's stream left as it was; with seed NULL, from the session's.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(restore_random_stream(old))
  set.seed(seed)
  expr
}

# The value of expr with the random numbers of L'Ecuyer-CMRG from
# set.seed(seed), `stream` streams on (streams of one seed that do not
# overlap), the session's kind and stream left as they were; with seed
# NULL, from the session's.
with_stream_seed <- function(seed, expr, stream = 0L) {
  if (is.null(seed)) return(expr)
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    RNGkind(kind[1L], kind[2L], kind[3L])
    restore_random_stream(old)
  })
  set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")
  for (s in seq_len(stream))
    assign(".Random.seed", parallel::nextRNGStream(get(".Random.seed", envir = globalenv())),
           envir = globalenv())
  expr
}
