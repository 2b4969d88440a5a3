# How many futures a piece of parallel work is worth.
#
# A future costs the caller some time of its own before the work starts:
# tens of milliseconds to fork or message a local worker, about a second on
# a batch scheduler, where batchtools submits one job per future and waits
# its `scheduler.latency` (1 s by default) after each submission.  Those
# costs add up one after the other, while the work of the futures runs side
# by side.  With W seconds of work cut into f equal futures of overhead s
# each, the call takes about s f + W / f, least at f = sqrt(W / s): each
# future then carries as much work as all the submissions cost together.
# The count is also at most the plan's workers (the user's cap:
# `plan(..., workers = )`) and the number of items.  Only where the items run
# depends on it: every result is combined in the items' order, and every
# random stream belongs to its item, so no result depends on the count.

# The caller's seconds per future on the current plan:
# getOption("quorvale.future_overhead") when set, else a figure for the
# plan's kind (0 for sequential, where a future is a function call).
future_overhead <- function() {
  set <- getOption("quorvale.future_overhead")
  if (!is.null(set)) {
    if (!is.numeric(set) || length(set) != 1L || !is.finite(set) || set < 0)
      stop(sprintf("option quorvale.future_overhead must be a single number of seconds >= 0, not %s",
                   shown(set)), call. = FALSE)
    return(as.double(set))
  }
  strategy <- future::plan("next")
  if (inherits(strategy, "sequential")) return(0)
  if (inherits(strategy, "batchtools")) {
    latency <- formals(strategy)$scheduler.latency
    return(0.2 + if (is.numeric(latency) && length(latency) == 1L) latency else 1)
  }
  if (inherits(strategy, "multicore")) return(0.02)
  0.05   # socket workers (multisession, cluster) and other backends
}

# The number of futures for `items` items of `work` seconds in all.
future_count <- function(work, items) {
  overhead <- future_overhead()
  by_cost <- if (overhead > 0) floor(sqrt(work / overhead)) else Inf
  as.integer(max(1, min(nbrOfWorkers(), items, by_cost)))
}

# An estimate of the seconds of one composite call on n rows in d
# coordinates: a few nanoseconds a pair for the kernel and a fraction of a
# nanosecond a pair and coordinate for the sums (measured on an AMD EPYC
# core; a faster or slower machine moves the count of futures only by the
# square root of the ratio).
composite_seconds <- function(n, d) as.double(n)^2 * (2 + 0.4 * d) * 1e-9
