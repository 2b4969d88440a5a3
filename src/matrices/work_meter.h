// Counts the work a long computation has done, in rough units, and calls
// the host's poll (interrupt_check.h) every few milliseconds of it.
#ifndef QUORVALE_WORK_METER_H
#define QUORVALE_WORK_METER_H

#include <cstdint>

#include "interrupt_check.h"
#include "isa.h"

namespace quorvale {

// Rough costs, in units of one multiply-add on one coordinate of one pair:
// an exp and the stores around it, and one double-double step.
constexpr std::int64_t exp_units = 16;
constexpr std::int64_t dd_units = 16;

}  // namespace quorvale

QUORVALE_BEGIN_ISA

class work_meter {
public:
    explicit work_meter(interrupt_check check) : check_(check) {}

    // Counts units of work just done, and polls once a budget is full.
    void add(std::int64_t units)
    {
        done_ += units;
        if (done_ < budget) return;
        done_ = 0;
        check_.poll(check_.context);
    }

private:
    // 2^24 units: 5-10 ms on a current core, far below what a user at the
    // console notices and far above the cost of one poll (about a
    // microsecond).
    static constexpr std::int64_t budget = std::int64_t(1) << 24;

    interrupt_check check_;
    std::int64_t done_ = 0;
};

QUORVALE_END_ISA

#endif
