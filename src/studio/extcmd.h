/*
 * extcmd.h -- the external command detector: reads play and stop command
 * frames from a serial line, answers them and, after the configured delay,
 * raises f_play or f_stop.
 *
 * The frame parser does no I/O: it is fed bytes with the time each was
 * read and returns what they make (a command, a refusal, a time-out), so it
 * is tested with given times.  Answering, logging, the rate limit of the
 * refusal messages and the command delays sit around it in the thread.
 */
#ifndef KORVANE_EXTCMD_H
#define KORVANE_EXTCMD_H

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "serial_line.h"

struct instance_item;

#define EXTCMD_FRAME_LEN 4
/* A frame's four bytes arrive within this time of its first byte: at
 * 38400 baud they take about 1 ms, through a USB adapter a few ms more. */
#define EXTCMD_FRAME_TIMEOUT_MS 100

/* What the parser makes of the bytes fed to it. */
enum extcmd_event_kind {
    EXTCMD_EV_PLAY,    /* a play frame (02 01 01 FF) */
    EXTCMD_EV_STOP,    /* a stop frame (02 02 01 FF) */
    EXTCMD_EV_UNKNOWN, /* a well-formed frame with any other command */
    EXTCMD_EV_REFUSED, /* bytes that are not a frame */
    EXTCMD_EV_TIMEOUT, /* a frame still incomplete EXTCMD_FRAME_TIMEOUT_MS after its first byte */
};

struct extcmd_event {
    int kind;                               /* extcmd_event_kind */
    unsigned char bytes[EXTCMD_FRAME_LEN]; /* the frame, or the window refused (PLAY..REFUSED) */
    int count;                              /* bytes in `bytes`; TIMEOUT: bytes of the partial frame */
    int dropped;                            /* REFUSED, TIMEOUT: bytes thrown away */
};

/* At most this many events come out of one call. */
#define EXTCMD_EVENTS_MAX 2

/* The frame being gathered and the stray bytes seen while waiting for a
 * start byte.  Value-initialised it is empty. */
struct extcmd_parser {
    unsigned char frame[EXTCMD_FRAME_LEN];
    int frame_len;
    int64_t frame_started_ms; /* when the frame's first byte was read */
    unsigned char stray[EXTCMD_FRAME_LEN];
    int stray_len;
};

/* Feed one byte read at `now_ms` (any monotonic milliseconds).  A frame
 * starts only with 02 and ends with FF; bytes that cannot be part of a frame
 * are refused four at a time, and after four bytes that start with 02 but do
 * not end with FF the bytes up to the next 02 among them are refused and
 * reading goes on from there.  Writes the events in order into `out` and
 * returns how many. */
int extcmd_parse_byte(extcmd_parser* p, unsigned char byte, int64_t now_ms, extcmd_event out[EXTCMD_EVENTS_MAX]);

/* The line was quiet up to `now_ms`: stray bytes are refused, and a frame
 * past its time-out is dropped.  Returns the number of events written. */
int extcmd_parse_quiet(extcmd_parser* p, int64_t now_ms, extcmd_event out[EXTCMD_EVENTS_MAX]);

/* Forget everything gathered (the line was lost). */
void extcmd_parse_reset(extcmd_parser* p);

/* Refusal messages per second; the bytes refused beyond them are counted
 * and reported when the second is over. */
#define EXTCMD_REFUSALS_LOGGED_PER_SECOND 3
#define EXTCMD_REFUSAL_WINDOW_MS 1000

struct extcmd_refusals {
    int64_t window_ms; /* start of the current one-second window */
    int logged;        /* messages in it */
    long unlogged;     /* bytes refused in it without a message */
};

/* The detector of one instance.  The thread is the only writer while it
 * runs; start and stop (main thread) set it up and tear it down, and the
 * stop wakes the thread through wake_fd. */
struct extcmd_item {
    serial_line line;
    extcmd_parser parser;
    extcmd_refusals refusals;
    int wake_fd = -1;          /* eventfd, made by the first start, closed with the record */
    std::atomic<int> stopping; /* stop_extcmd: leave the loop, cut a delay short */

    ~extcmd_item()
    {
        if (wake_fd >= 0)
            close(wake_fd);
    }
};

/* Open and set up cfg_extcmd_dev_name (a device that cannot be opened is
 * logged and the thread runs without it), then start the thread.  Returns 1,
 * or 0 when the thread cannot be created.  Main thread. */
int start_extcmd(instance_item* instance);

/* Stop and join the thread (a command delay in progress is cut short), then
 * restore the line's saved settings and close it.  Safe when the module
 * never started.  Always returns 1. */
int stop_extcmd(instance_item* instance);

#endif
