// The sizes of the blocks the loops work in, chosen for the caches.  The
// reduction's scratch is laid out from them (reduction.h), so they live
// outside the builds' namespaces (isa.h): one value for both builds.
#ifndef QUORVALE_BLOCK_SIZES_H
#define QUORVALE_BLOCK_SIZES_H

#include "points.h"

namespace quorvale {

// Edge of the square tiles in which the pairs of points are visited.  A tile
// of kernel values (64 x 64 doubles, 32 KiB) and the matching rows of X stay
// in the first two cache levels, and a row of a tile is long enough for the
// vector loops to run at full speed.
constexpr index_t tile_edge = 64;

// Coordinates a tile of the pair phase works through at a time (pair_tile.h):
// their rows of B, its low parts and X for one side of a tile (12 KiB) stay
// in the first-level cache with the kernel values of a run (8 KiB) while the
// tile's runs go by; the rows of all d coordinates (0.5 MiB a side at
// d = 500) would not stay even in the second-level cache.  packed_rows_size
// doubles hold them packed, where their columns would crowd a few cache sets.
constexpr index_t coordinate_block = 8;
constexpr index_t packed_rows_size = 3 * tile_edge * coordinate_block;

// The product X'C of the reduction's last stage (cross_product.h) packs
// panel_width columns of C side by side, chunk_rows rows at a time.
constexpr index_t panel_width = 8;
constexpr index_t chunk_rows = 256;

}  // namespace quorvale

#endif
