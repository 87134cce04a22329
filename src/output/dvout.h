/*
 * dvout.h -- the DV output: the 'dv_out' thread that keeps an unbroken PAL
 * DV stream going out of the output device (dvdev.h), stamping timecode into
 * every frame and silencing frames that are sent again, and restarting the
 * device by itself when it fails or stalls.
 */
#ifndef KORVANE_DVOUT_H
#define KORVANE_DVOUT_H

#include <sys/time.h>

#include <cstdint>

struct instance_item;

/* Claim the output of `instance` (its --dv-dev-name) for it until its
 * output ends, before anything is sent (dvdev_claim): 1; 0 after a refusal
 * on standard error and in the log when another instance has it.  An
 * output that cannot be claimed for another reason is logged and used. */
int dvout_claim(instance_item* instance);

/* Create the 'dv_out' thread: 1, or 0 after logging at LOG_ERR. */
int start_dvout(instance_item* instance);

/* Ask the thread to end and join it; always 1.  The thread winds the
 * device down first, so this takes a little more than one second. */
int stop_dvout(instance_item* instance);

/* The thread body; its argument is the instance record. */
void* loop_dvout(void* arg);

/* ---- The state machine, one step at a time (the thread's own pass) ----- */

/* Names of the ten states, as the console shows them. */
extern const char* const dvout_states_txt[10];

/* Prepare a run of the state machine as the thread does when it begins:
 * silence record, driver set-up record, state OPENDEV.  The run flag is
 * not touched: start_dvout raises it before the thread exists, so a stop
 * that comes at once is never undone by the thread. */
void dvout_begin(instance_item* instance, int64_t now_ms);

/* Run one step.  `now` is the time of day printed in the messages and
 * `now_ms` a monotonic reading in milliseconds, which the 80 ms watchdog
 * measures (so a step of the system clock can neither fire nor hide it).
 * Returns 0 when the machine is in OPENDEV and asked to end, else 1. */
int dvout_step(instance_item* instance, const timeval& now, int64_t now_ms);

/* End a run: lower the run flag, log "loop_dvout: finished". */
void dvout_end(instance_item* instance);

/* ---- The watchdog: what the device's status says, read at a given time --
 *
 * The device is watched, not the thread.  A device stalls when it holds
 * submitted frames and takes none of them (its active frame and its clear
 * count stay the same) for more than 80 ms.  A frame it reports as dropped
 * (it ran dry and repeated one) is logged and counted; only drops that go
 * on for more than 200 ms while the thread keeps the ring filled restart it.
 * Time is counted between status reads, and a gap between two reads counts
 * as one frame period at most: a thread that ran late, or a machine that
 * stood still, did not watch the device meanwhile, and a device that took
 * its frames while nobody looked shows it at the next read. */
struct dv1394_status;

struct dvout_watch {
    int64_t last_read_ms;     /* monotonic time of the previous status read */
    int64_t taken_ms;         /* when a frame was last seen taken (or none was queued) */
    int seen_active;          /* active frame at the previous read */
    unsigned int seen_clear;  /* clear count at the previous read, less the frames submitted since */
    int64_t still_ms;         /* watched time without a frame taken while frames were queued */
    int64_t dropping_ms;      /* watched length of the current run of dropped frames; -1: no run */
    int64_t quiet_ms;         /* watched time since the last dropped frame of the run */
    int took_any;             /* the device was seen taking a frame since it was opened */
};

enum {
    DVOUT_WATCH_OK = 0,
    DVOUT_WATCH_DROPPED = 1,  /* frames were dropped: log and count them, go on */
    DVOUT_WATCH_DROPPING = 2, /* frames keep being dropped: restart the device */
    DVOUT_WATCH_STALLED = 3,  /* the device takes no frames: restart it */
};

/* A freshly opened device of `ring_buffers` buffers, nothing submitted yet. */
void dvout_watch_start(dvout_watch* w, unsigned int ring_buffers, int64_t now_ms);
/* One status read at `now_ms`: the verdict (DVOUT_WATCH_*). */
int dvout_watch_status(dvout_watch* w, const dv1394_status* status, unsigned int ring_buffers, int64_t now_ms);
/* One frame submitted to the device. */
void dvout_watch_submitted(dvout_watch* w);

/* ---- Retrying the device: when to open it again ----
 *
 * A device given up after it ran (it was seen taking frames) is opened
 * again at once: a restart costs a few frames, not a second.  A device that
 * could not be opened or set up, or failed before it took a frame, or
 * failed again within DVOUT_RETRY_SETTLE_MS of a restart at once, is tried
 * again after DVOUT_RETRY_FIRST_MS (a device being plugged in, a viewer
 * about to open the FIFO); once the failures have gone on for
 * DVOUT_RETRY_STEADY_MS the wait doubles at each failure, up to
 * DVOUT_RETRY_MAX_MS. */
#define DVOUT_RETRY_FIRST_MS 1000
#define DVOUT_RETRY_STEADY_MS 10000
#define DVOUT_RETRY_MAX_MS 8000
#define DVOUT_RETRY_SETTLE_MS 1000
struct dvout_retry {
    int64_t delay_ms;     /* the last wait chosen; 0: at once */
    int64_t failing_ms;   /* when the failures began (delay_ms > 0) */
    int64_t at_once_ms;   /* when the device was last reopened at once */
    int reopened_at_once; /* at_once_ms holds a time */
};
/* The wait (ms) before the next open, for a device given up or failed at
 * `now_ms`; `ran`: it was seen taking frames since its open. */
int64_t dvout_retry_delay(dvout_retry* r, int ran, int64_t now_ms);

/* The monotonic time (ms) until which the thread of `instance` sleeps
 * before its next step, as the last step planned it; 0 when it goes on at
 * once. */
int64_t dvout_wake_at_ms(instance_item* instance);

#endif
