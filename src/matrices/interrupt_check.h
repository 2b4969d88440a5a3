// What the numerical code asks of its host while it runs: a poll for an
// interrupt, every few milliseconds of work (work_meter.h).
//
// The contract: a poll may return, and the work goes on; or it may not
// return at all, when the host abandons the call there (R long-jumps out of
// an interrupted call).  So no frame between a poll and the entry point holds
// an object whose destructor would have to run, and everything the call took
// from the host is the host glue's to release.  The host implements the poll
// (boundary/host_call.cpp); this folder never sees the host itself.
#ifndef QUORVALE_INTERRUPT_CHECK_H
#define QUORVALE_INTERRUPT_CHECK_H

namespace quorvale {

// The host's poll and its context.
struct interrupt_check {
    void (*poll)(void* context);
    void* context;
};

}  // namespace quorvale

#endif
