/*
 * mono.cpp -- the program's clocks (see mono.h).
 */
#include "mono.h"

int64_t mono_now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t mono_now_ms()
{
    return mono_now_ns() / 1000000;
}

timespec mono_deadline(int64_t ns)
{
    timespec ts;
    ts.tv_sec = (time_t)(ns / 1000000000LL);
    // `ns` must not be negative: the remainder would be negative too, and clock_nanosleep rejects
    // a tv_nsec outside 0..999999999. 2500000000 gives 2 s and 500000000 ns.
    ts.tv_nsec = (long)(ns % 1000000000LL);
    return ts;
}

clock_reading clock_now()
{
    clock_reading now;
    gettimeofday(&now.wall, nullptr);
    now.mono_ms = mono_now_ms();
    return now;
}
