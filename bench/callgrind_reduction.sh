#!/bin/sh
# Instructions of the reductions under callgrind, the O(n d^2) finish apart
# from the pair phase: IplusMnorm on a stored Afc matrix and vecMfcn, on
# rnorm points with theta = 1/d, theta_y = 1.  Repeatable where timings are
# not (valgrind counts instructions, whatever else runs on the machine).
#
#   sh bench/callgrind_reduction.sh [library] [n:d ...]
#
# library: where quorvale is installed (default ./lib, as make install
# leaves it); the sizes default to those below.  Prints, per size, the
# instructions of one IplusMnorm call, of one vecMfcn call, and of
# finish_reduction (per call: the two calls run the same finish).  Takes a
# few minutes (n = 1000, d = 500 is the longest).
#
# Measured with this script (AVX2 build; millions of instructions per call):
#
#   n     d    IplusMnorm       vecMfcn          finish_reduction
#              before  after    before  after    before   after
#   2000  10       77     73       226    222       7.6     2.9
#   2000  50      424    302       666    544       141      18
#   2000  100    1093    597      1450    954       543      45
#   1000  200    1350    353      1504    508      1064      66
#   1000  500    7274   1050      7612   1391      6565     339
#
# Before: the finish in scalar double-double, about 50 instructions per
# multiply-add of X'C.  After: blocks of X'C in vector registers (four or two
# lanes across the columns of C), products joined to hi + lo by pairs: about
# 2.7 instructions per multiply-add at n > 128.  What is left at d = 500 is
# the pair phase (about 700 of the 1050).
#
# Then the pair phase's work per pair of points (the row totals of a stored
# matrix read down its columns in one sweep per block of rows, a tile's
# column totals in registers, no second pass over a tile for the last two
# coordinates at d = 10, and those coordinates in one register block with
# the four before them); same doubles:
#
#   n     d    IplusMnorm       vecMfcn          finish_reduction
#              before  after    before  after
#   2000  10     70.2   65.4     213.1  208.3       2.8 (unchanged)
#   2000  50    281.7  277.9     502.5  498.6      17.4
#   1000  500  1000.2 1002.4    1307.5 1309.7     343.7
#
# Few instructions go: what it saves at d = 10 (own time of IplusMnorm 0.211
# -> 0.177 ns per n^2 d, bench/wide.R) is mostly waiting on memory and on
# the adder's latency.  At d = 500 the finish's X'C runs at about two vector
# additions per cycle, the adder's throughput (ten additions per pair of
# terms and four lanes: 1.6e8 in 29 ms at n = 1000), so it takes the same
# time whatever the pair phase does.
#
# Own time per n^2 d, ns (AVX2, min of 9 calls, one run on a loaded machine;
# the finish as the difference from a build that stops before it):
#
#   n     d    IplusMnorm        vecMfcn          finish alone
#              before  after     before  after    after
#   2000  50    0.27    0.17      0.36    0.26     0.010
#   2000  100   0.34    0.18      0.42    0.24     0.013
#   1000  200   0.91    0.20      1.00    0.29     0.035
#   1000  500   2.08    0.28      2.18    0.38     0.076
set -e
lib=${1:-lib}
[ $# -gt 0 ] && shift
sizes=${*:-"2000:10 2000:50 2000:100 1000:200 1000:500"}
out=$(mktemp -d)
driver=$out/drive.R
cat > "$driver" <<'EOF'
a <- commandArgs(TRUE)
suppressPackageStartupMessages(library(quorvale, lib.loc = a[1]))
n <- as.integer(a[2]); d <- as.integer(a[3])
set.seed(1)
X <- matrix(rnorm(n * d), n); y <- rnorm(n)
A <- Afc(X, y, 1 / d, 1)
invisible(IplusMnorm(X, A, 1 / d))
invisible(vecMfcn(X, y, 1 / d, 1))
EOF
printf '%6s %5s %14s %14s %16s\n' n d IplusMnorm vecMfcn finish/call
for nd in $sizes; do
    n=${nd%:*}; d=${nd#*:}
    valgrind --tool=callgrind --trace-children=yes --collect-atstart=no \
        --toggle-collect=IplusMnorm --toggle-collect=vecMfcn \
        --callgrind-out-file="$out/cg.$n.$d.%p" \
        Rscript "$driver" "$lib" "$n" "$d" > "$out/log" 2>&1
    # The R process is the one whose profile is largest.
    f=$(ls -S "$out"/cg.$n.$d.* | head -1)
    callgrind_annotate --inclusive=yes --threshold=100 "$f" > "$out/annotated" 2>/dev/null
    # Inclusive counts: a function's total is the largest of its lines.
    count() {
        grep -E "^ *[0-9,]+ .*$1" "$out/annotated" |
            awk '{gsub(",", "", $1); if ($1 + 0 > m) m = $1 + 0} END {print m + 0}'
    }
    ip=$(count 'entry_points.cpp:IplusMnorm ')
    fc=$(count 'entry_points.cpp:vecMfcn ')
    fin=$(count ':quorvale::isa_[a-z]*::finish_reduction\(')
    printf '%6s %5s %14s %14s %16s\n' "$n" "$d" "$ip" "$fc" $((fin / 2))
done
rm -rf "$out"
