# The map over the future framework behind the bootstrap, the permutation
# test and the split composite: one future per chunk of elements (or per
# element), its values in order, whatever the plan.  It holds the futures
# it makes, so that when the map ends early (an error in one of them, an
# interrupt) none is left running where the plan can stop it: a forked
# worker (multicore) still computing is stopped and collected.  The
# workers of multisession and cluster plans are persistent R sessions
# that this version of the future framework cannot interrupt: an
# abandoned future there runs to its end, and the framework collects it
# before that worker takes another (so it delays, never alters, what
# follows).
#
# On those persistent workers each exchange with a worker (sending a
# future's globals, reading a result) must run whole: an interrupt in the
# middle of one leaves a reply unread on the connection, and every later
# future on that worker reads the wrong message ("out of sync").  So there
# the futures are made lazy, and launched, polled and collected one
# exchange at a time; an interrupt during an exchange is resumed and raised
# again after it, so that it lands between exchanges, in the wait.  A
# worker that died (killed, crashed) stays broken in this version of the
# framework: the map says so, and that the plan must be set again.

# The random-number streams of n elements from `seed` (a whole number, or
# TRUE for the session's stream), as future.apply's future.seed makes them:
# L'Ecuyer-CMRG substreams, the same whatever the chunks and the plan.
element_seeds <- function(n, seed) {
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kind <- RNGkind()
  on.exit({
    RNGkind(kind[1L], kind[2L], kind[3L])
    restore_random_stream(old)
  })
  lecuyer <- if (isTRUE(seed) && identical(kind[1L], "L'Ecuyer-CMRG")) old
             else {
               RNGkind("L'Ecuyer-CMRG")
               if (!isTRUE(seed)) set.seed(seed)
               get(".Random.seed", envir = globalenv())
             }
  seeds <- vector("list", n)
  for (i in seq_len(n)) {
    seeds[[i]] <- parallel::nextRNGSubStream(lecuyer)
    lecuyer <- parallel::nextRNGStream(lecuyer)
  }
  seeds
}

# The elements of a chunk, on a worker: each with its stream when it has
# one.  Its environment is the base namespace, so that a future carries
# this function and its arguments, nothing of the caller's.
run_chunk <- function(FUN, elements, seeds, args) {
  lapply(seq_along(elements), function(i) {
    if (!is.null(seeds)) assign(".Random.seed", seeds[[i]], envir = globalenv())
    do.call(FUN, c(list(elements[[i]]), args))
  })
}
environment(run_chunk) <- baseenv()

# lapply(X, FUN, ...) on the current plan.  seed: NULL (no random numbers),
# TRUE or a whole number (see element_seeds(); the caller's stream is
# advanced by one draw, as future.apply advances it, so that two calls
# with TRUE differ).  chunks: the number of futures (by default one per worker, at
# most one per element), each a run of consecutive elements.  label: a
# sprintf() format of the chunk's number, the futures' label.  streams:
# the number of each element's random stream (by default its position);
# elements with the same number start from the same stream, as the tasks
# of one replicate do.
future_map <- function(X, FUN, ..., seed = NULL, chunks = NULL, label = "quorvale-%d",
                       streams = NULL) {
  n <- length(X)
  if (n == 0L) return(list())
  args <- list(...)
  seeds <- NULL
  if (!is.null(seed)) {
    seeds <- if (is.null(streams)) element_seeds(n, seed)
             else element_seeds(max(streams), seed)[streams]
    # Under the sequential plan the elements set this session's stream:
    # afterwards it is the caller's, one draw on.
    sample.int(n = 1L, size = 1L, replace = FALSE)
    after <- get(".Random.seed", envir = globalenv())
    on.exit(restore_random_stream(after), add = TRUE)
  }
  if (is.null(chunks)) chunks <- future::nbrOfWorkers()
  chunks <- max(1L, min(chunks, n))
  runs <- split(seq_len(n), ceiling(seq_len(n) * chunks / n))
  futures <- vector("list", length(runs))
  finished <- FALSE
  on.exit(if (!finished) stop_futures(futures), add = TRUE)
  persistent <- inherits(future::plan("next"), "cluster")
  for (r in seq_along(runs)) {
    i <- runs[[r]]
    make <- function() future::future(
      quote(run_chunk(FUN, elements, seeds, args)), substitute = FALSE,
      globals = list(run_chunk = run_chunk, FUN = FUN, elements = X[i], seeds = seeds[i],
                     args = args),
      packages = NULL, seed = NULL, lazy = persistent, label = sprintf(label, r))
    if (persistent) whole_exchange(futures[[r]] <- make())
    else futures[[r]] <- make()
  }
  values <- if (persistent) persistent_values(futures) else future::value(futures)
  finished <- TRUE
  unlist(values, recursive = FALSE)
}

# The values of lazy futures on a cluster plan's workers.  resolved()
# launches a future when a worker is free (after collecting an abandoned
# one that has finished) and reads what its worker sent, without waiting
# on the worker's socket (timeout = 0: the wait is the sleep, where an
# interrupt may land); each call of it, and each value(), is one whole
# exchange.  A failure of the framework
# itself (a FutureError: a dead worker, a connection out of sync) becomes
# a message that says what to do.
persistent_values <- function(futures) {
  values <- vector("list", length(futures))
  pending <- rep(TRUE, length(futures))
  withCallingHandlers({
    repeat {
      for (r in which(pending)) {
        if (whole_exchange(future::resolved(futures[[r]], timeout = 0))) {
          whole_exchange(values[r] <- list(future::value(futures[[r]])))
          pending[r] <- FALSE
        }
      }
      if (!any(pending)) break
      Sys.sleep(0.005)
    }
  }, FutureError = function(e) broken_workers(e))
  values
}

# expr, run to its end through an interrupt: R offers a "resume" restart
# when it raises one at a check (a socket read is one), which continues the
# evaluation where it was; the interrupt is raised again once expr is done
# (SIGINT to this process; on Windows, which has none, the condition is
# signalled and R returns to the top level, as an interrupt does).
# suspendInterrupts() would not do: R's waits on a socket and Sys.sleep()
# still let an interrupt through.
whole_exchange <- function(expr) {
  held <- NULL
  value <- withCallingHandlers(expr, interrupt = function(condition) {
    if (is.null(findRestart("resume"))) return()
    held <<- condition
    invokeRestart("resume")
  })
  if (!is.null(held)) {
    if (.Platform$OS.type == "unix") tools::pskill(Sys.getpid(), tools::SIGINT)
    else {
      signalCondition(held)
      invokeRestart("abort")
    }
  }
  value
}

# A failure of the exchange with a worker (the framework then gives a
# post-mortem of the worker, says the connection broke, or read a reply
# that was not a result) is a broken worker; other errors of the framework
# go on as they are.
broken_workers <- function(e) {
  if (!inherits(e, "UnexpectedFutureResultError") &&
      !grepl("Post-mortem|connection", conditionMessage(e))) return()
  strategy <- future::plan("next")
  kind <- if (inherits(strategy, "multisession")) "multisession" else "cluster"
  stop(sprintf(paste0("a worker of the future plan (%s, %d workers) cannot run the fit's ",
                      "tasks: it was stopped, or its connection broke. The future framework ",
                      "does not recover it, and every later call on this plan would fail the ",
                      "same way: set the plan again, e.g. future::plan(future::%s, workers = %d) ",
                      "(that also ends the old workers). The framework said: %s"),
               kind, future::nbrOfWorkers(), kind, future::nbrOfWorkers(),
               strsplit(conditionMessage(e), "\\. Post-mortem")[[1L]][1L]), call. = FALSE)
}

# The futures of a map that ended early: those on forked workers that are
# still running are stopped, and every one the plan could run is
# collected, its error (if any) dropped.
stop_futures <- function(futures) {
  for (f in futures) {
    if (is.null(f)) next
    if (inherits(f, "MulticoreFuture") && !future::resolved(f)) {
      pid <- f$job$pid
      if (is.numeric(pid)) tools::pskill(pid, tools::SIGKILL)
      suppressWarnings(try(future::value(f), silent = TRUE))
    }
  }
  invisible()
}

# Stands for the progressor where the caller reports the steps itself
# (defined here, so that shipping it ships no caller's data).
no_progress <- function(...) invisible(NULL)
