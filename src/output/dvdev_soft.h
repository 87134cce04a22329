/*
 * dvdev_soft.h -- what the software DV device (dvdev_soft.cpp) offers
 * besides its class: the rule of its transmit clock, a pure function of the
 * time it is given.
 */
#ifndef KORVANE_DVDEV_SOFT_H
#define KORVANE_DVDEV_SOFT_H

#include <cstdint>

/* Its device names: "file:PATH". */
#define DVDEV_SOFT_PREFIX "file:"

/* The software device's transmit clock (monotonic nanoseconds). */
struct dvdev_soft_clock {
    int64_t next_tick_ns; /* the next frame time */
    int64_t last_tick_ns; /* when the last tick ran */
};
enum { DVDEV_SOFT_NO_TICK = 0, DVDEV_SOFT_TICK = 1, DVDEV_SOFT_LATE_TICK = 2 };
#define DVDEV_SOFT_CATCH_UP_NS 1000000000LL
/* The clock at `now_ns`: DVDEV_SOFT_NO_TICK before the next frame time;
 * else a tick, and the next frame time one period on.  A tick of a clock
 * catching up is DVDEV_SOFT_LATE_TICK: one that comes a whole period or
 * more after its time (the clock's own thread ran late), or less than half
 * a period after the tick before it (the user has had no time to refill the
 * ring); an empty ring at such a tick is the clock's doing, not a dropped
 * frame.  After a stop longer than DVDEV_SOFT_CATCH_UP_NS the clock starts
 * afresh from `now_ns` instead. */
int dvdev_soft_clock_tick(dvdev_soft_clock* clock, int64_t now_ns);

#endif
