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

#' Parallel work: how many futures, batch schedulers, the same doubles
#'
#' How the package's parallel work (a blocked composite of [vecMfcn()] and
#' [vecMfmn()], the bootstrap and the permutation test of [sdr()]) is sent to
#' the [future::plan()] the user sets, what that costs on a batch scheduler,
#' and which results are the same doubles on every plan, BLAS and thread
#' count.
#'
#' @section How many futures:
#' A future costs the calling session some time of its own before its work
#' starts, one future after another: tens of milliseconds on forked or
#' socket workers, a second or more on a batch scheduler (batchtools submits
#' one job per future and then waits its `scheduler.latency`, 1 s by
#' default). With W seconds of work in f futures of s seconds each, the call
#' takes about \eqn{s f + W / f}{s f + W / f}, least at
#' \eqn{f = \sqrt{W / s}}{f = sqrt(W / s)}. So the work goes out in
#' `min(nbrOfWorkers(), items, floor(sqrt(W / s)))` futures (at least one):
#' the tasks of a blocked composite dealt into that many shares by their
#' cost, the `B` bootstrap replicates in that many chunks, each replicate
#' computing its permutation's statistic in the same future. W is estimated
#' from the sizes (some 1 + 0.15 d nanoseconds a pair of rows, measured on
#' an AMD EPYC core). s is `getOption("quorvale.future_overhead")` when set
#' (seconds, at least 0; 0 sends one future per worker), else 0.02 for
#' `multicore`, 0.05 for socket workers and other backends, and for a
#' `future.batchtools` plan its `scheduler.latency` (1 when not given) plus
#' 0.2. The plan's `workers` caps the count: `plan(..., workers = 4)` sends at
#' most four futures at a time.
#'
#' Only where the work runs depends on the count: the parts of a composite
#' are combined in task order, and each bootstrap replicate draws from its
#' own random stream (one L'Ecuyer-CMRG stream per replicate, whatever
#' the chunks), so the results are the same on every plan and count.
#'
#' @section On a batch scheduler:
#' The package ships a batchtools template for Slurm,
#' `system.file("templates", "slurm.tmpl", package = "quorvale")`, to use as
#' it is or to copy and extend:
#' \preformatted{
#' future::plan(future.batchtools::batchtools_slurm,
#'              template = system.file("templates", "slurm.tmpl",
#'                                     package = "quorvale"),
#'              resources = list(ncpus = 1, memory = 2000, walltime = 3600))
#' }
#' Its resources are `ncpus` (1), `memory` (MB per CPU), `walltime`
#' (seconds), `partition` and `blas.threads` (the BLAS threads in the job,
#' `ncpus` by default). A job inherits the session's environment, so the
#' library of `R_LIBS` too. batchtools asks `squeue --user=$USER` for the
#' jobs: with `USER` unset (as in some containers and CI runners) it sees
#' none and takes every running job for expired, so set it. A job that the
#' scheduler cancels or kills ends a blocked composite with an error of
#' class `quorvale_task_error` that names the tasks of its share and gives
#' the scheduler's words ("tasks 1, 2, 3, 5 of 14 (one worker's share)
#' failed: BatchtoolsExpiration: ... CANCELLED ..."), and ends [sdr()] with
#' the future's own error of that kind; the other jobs run on, and the next
#' call is as if nothing happened.
#'
#' @section The same doubles whatever the BLAS:
#' R sends \code{\%*\%} and [crossprod()] to the BLAS, and [eigen()],
#' [qr()] and [det()] to LAPACK, which calls the BLAS; a threaded BLAS such
#' as OpenBLAS splits even a 5 x 5 eigen-problem by its thread count, so
#' the same data give results that differ in the last bits when only
#' `OPENBLAS_NUM_THREADS` differs, and another BLAS gives others again. The
#' fit of [sdr()] and [sdr_fit()] does none of that: the whitening, the
#' products with the predictors, every p x p eigen-decomposition (of the
#' covariance, of M, of each replicate and permutation), the replicates'
#' bases and the ladle's determinants are computed in R's own arithmetic
#' (cyclic Jacobi rotations; R's internal matrix product, which sums in long
#' double). So are the refined fit's local fits (`method = "refined"`: a
#' Cholesky factorisation vectorised over the anchors), its
#' eigen-decompositions, bases and solves, and the leave-one-out scores of
#' the tuning. The refined fit's main cost, the products of its kernel
#' weights with the moment rows of the local fits (and its cross-fitted
#' scores), does go to the BLAS, in a form whose sums are exact: the
#' weights on a grid of 2^-20, the other operand cut into three slices of
#' 21 bits, so that every product and partial sum is a whole multiple of
#' one unit below 2^53 and the order of the sums, the threads' split and the
#' fused multiply-adds cannot change the result (the three slices' products
#' added in a fixed order; some five to twenty times faster than R's own
#' product on those shapes, and within 5e-7 of the exact kernel weights).
#' OpenBLAS 0.3.21 gives products of those shapes that differ in the last
#' bits at one and four threads when they are formed the usual way
#' (`bench/blas_threads.R`). So the directions, eigenvalues, M, the ladle
#' criterion, the permutation test, the bootstrap replicates, the tuning
#' scores and the refinement's table are the same doubles whatever the
#' BLAS, its threads and the plan, in the session and in the workers. A
#' BLAS that is not IEEE arithmetic, or that adds blocks of the operands
#' before it multiplies (Strassen's algorithm) over more than one level, may
#' change the last bits of the refined fit. It costs about 0.35 ms per decomposition at p = 5 and 3.4 ms at
#' p = 20 (LAPACK: 0.02 and 0.3 ms), two for each candidate matrix of a
#' replicate or a permutation: `sdr(B = 100)` took 1.1 times as long at
#' n = 2000, p = 5, 1.4 times at p = 20 and 2.5 times at n = 400, p = 10
#' (where the kernel costs well under a millisecond); from n of some 10000
#' it is a few percent.
#'
#' Still computed by the BLAS, and so free to differ in the last bits with
#' it: the landmark approximation of M (`landmarks` of [sdr_control()],
#' by default beyond 10000 rows: its passes over the rows are BLAS products
#' and its Cholesky factor LAPACK's; a threaded BLAS moved its M by a few
#' units of 1e-15 between one and four OpenBLAS threads, measured; the same
#' on every plan for session and workers at the same threads),
#' [predict()], [directions()] on a given matrix, and
#' the user's own products. Across platforms (x86-64 against ARM) R's long double and
#' the C library's `exp` may differ. The recipe for a cluster run identical
#' to a local one: a `seed`, the same version of the package and of R on
#' the same platform on the nodes (one software stack, as a module or a
#' container gives).
#'
#' The package's futures call no BLAS but for the landmark passes, so a
#' threaded BLAS competes with the workers for the cores only there; the
#' template sets
#' `OPENBLAS_NUM_THREADS`, `OMP_NUM_THREADS` and `MKL_NUM_THREADS` to the
#' job's CPUs, for whatever else a job runs. On local workers that run code
#' of their own with a threaded BLAS, set `OPENBLAS_NUM_THREADS=1` before
#' they start.
#'
#' @section Interrupts and workers that die:
#' Ctrl-C stops the package's parallel work at once in this session. On a
#' `multicore` plan the forked workers still computing are stopped too; the
#' workers of `multisession` and `cluster` plans are R sessions that this
#' version of the future framework cannot interrupt, so an interrupted
#' call's futures run to their end there, and the next call waits for them
#' (it can be interrupted while it waits). An interrupt never lands in the
#' middle of an exchange with such a worker (which would leave a reply
#' unread, and every later call reading the wrong one): it is held until
#' the exchange is over. A worker that was killed or crashed cannot be
#' used again by the framework: the call stops and says to set the plan
#' again (`future::plan(future::multisession, workers = 4)`, say), which
#' starts new workers. The package never sets a plan itself.
#'
#' @name quorvale-parallel
#' @seealso [vecMfcn()] ("Blocks and plans"), [sdr()], [sdr_control()],
#'   `bench/README.md` in the sources ("On a cluster") for measurements.
NULL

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
# coordinates: about a nanosecond a pair for the kernel and 0.15 ns a pair
# and coordinate for the sums (measured on an AMD EPYC core at n = 20000:
# 1.1, 1.7, 2.7 and 5.3 ns a pair at d = 1, 3, 10, 30; a faster or slower
# machine moves the count of futures only by the square root of the ratio).
composite_seconds <- function(n, d) as.double(n)^2 * (1 + 0.15 * d) * 1e-9
