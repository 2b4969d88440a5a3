#!/bin/sh
# Writes src/matrices/exp_table.h, the table of 2^(i/128) that the lanes exp
# (src/matrices/exp_lanes.h) reads, to standard output:
#
#   sh tools/exp-table.sh > src/matrices/exp_table.h
#
# For i = 0 .. 127, with H the double nearest 2^(i/128):
#   tail  = the double nearest 2^(i/128) / H - 1, the part of 2^(i/128)
#           that H misses, relative to H;
#   sbits = the bits of H less i * 2^45, so that adding k * 2^45 for
#           k = 128 q + i gives the bits of 2^q * H.
# Both come from bc at 100 digits (tools/exp-bits.bc rounds them): the
# tails need more than quadruple precision, whose 113 bits round three of
# them to the wrong double.  tests/testthat/test-exp-lanes.R checks that the
# header equals this script's output.
set -e
here=$(dirname "$0")
cat <<'HEAD'
// 2^(i/128) for i = 0 .. 127 as pairs {tail, sbits}: H = the double nearest
// 2^(i/128), tail = the double nearest 2^(i/128) / H - 1, sbits = bits(H) -
// (i << 45).  Written by tools/exp-table.sh (bc at 100 digits); do not edit.
#ifndef QUORVALE_EXP_TABLE_H
#define QUORVALE_EXP_TABLE_H

#include <cstdint>

namespace quorvale {

alignas(16) inline constexpr std::uint64_t exp_table[2 * 128] = {
HEAD
bc -lq "$here/exp-bits.bc" <<'BC'
scale = 100
for (i = 0; i < 128; i++) {
    v = e(i / 128 * l(2))
    b = double_bits(v)
    t = double_bits(v / double_of(b) - 1)
    print "    0x"; z = hex16(t); print ", 0x"; z = hex16(b - i * 2^45); print ",\n"
}
BC
cat <<'TAIL'
};

}  // namespace quorvale

#endif
TAIL
