/*
 * dvdev_ring.h -- the dv1394 driver's transmit ring, as the devices that
 * emulate the driver keep it: n_frames buffers of one PAL frame each, filled
 * by the user through a mapping and queued with SUBMIT_FRAMES, sent in order
 * by the device's transport, freed once sent.
 *
 * The ring's rules (what INIT refuses, what GET_STATUS reports, what SUBMIT
 * accepts, what may be mapped) live here; a transport (dvdev_soft.cpp,
 * dvdev_fw.cpp) opens the device, runs the transmit side and calls the
 * `_locked` functions with the ring's lock held.  The scaffolding that
 * every transport thread needs (the thread itself, its wake-up, the closing
 * flag and the join) is here too (dv_transport).
 *
 * Threads: the user's calls take the ring's lock; the transport holds the
 * same lock for its own shared fields.  The ring memory of a buffer belongs
 * to the user while it is clear and to the transport while it is queued.
 */
#ifndef KORVANE_DVDEV_RING_H
#define KORVANE_DVDEV_RING_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dvdev.h"

struct dv_ring {
    pthread_mutex_t lock; /* guards the fields below and the transport's shared fields */
    int initialized;
    dv1394_init init;
    unsigned int first_clear; /* buffer the user fills next */
    unsigned int n_clear;     /* buffers the user may fill */
    unsigned int dropped;     /* frame periods without a frame since the last status */
    int active;               /* buffer being sent, -1 when none */
    int transmitting;         /* the first frame was submitted */
    pthread_cond_t cleared;   /* signalled when a buffer is cleared while the user waits for one */
    int user_waiting;         /* the user sleeps in dvring_wait_clear */
    int clear_to_signal;      /* a buffer was cleared while it slept: signal at dvring_unlock */
    std::atomic<long>* user_wakes; /* when set (after dvring_setup), counts those signals */

    int fd;              /* memory file of the ring, -1 before INIT */
    unsigned char* mem;  /* the device's own read-only mapping */
    size_t size;
};

/* Prepare an empty ring (no buffers before INIT). */
void dvring_setup(dv_ring* r);

/* Release the ring's memory and lock. */
void dvring_free(dv_ring* r);

/* DV1394_IOC_INIT: check the record and set up the buffers; again with the
 * same n_frames it is accepted and changes nothing. */
int dvring_init(dv_ring* r, dv1394_init* init);

/* DV1394_IOC_GET_STATUS (resets the dropped-frame count). */
int dvring_get_status(dv_ring* r, dv1394_status* status);

/* DV1394_IOC_SUBMIT_FRAMES: queue the next n_frames filled buffers.
 * `*started` (when given) is set to 1 when these are the first frames, the
 * ones that start the transmission, else to 0. */
int dvring_submit(dv_ring* r, unsigned int n_frames, int* started);

/* A writable shared mapping of the first `length` bytes of the ring. */
void* dvring_mmap(dv_ring* r, size_t length);

/* Sleep until the ring has a clear buffer or the monotonic time `until_ns`
 * has come; at once when one is clear.  1 when one is clear, else 0.  The
 * transport signals the user only while it waits here, so a ring nobody
 * waits on costs nothing per frame. */
int dvring_wait_clear(dv_ring* r, int64_t until_ns);

/* The same, for a transport whose frame times are known: `*frame_time_ns`
 * (read under the ring's lock; 0 while not known) is the transport clock's
 * next frame time.  The user first sleeps on its own timer until a little
 * past it, when a clock on time has freed the buffer it took, and only
 * waits to be woken when it has not.  Woken by its own timer, on its own
 * processor, the user costs the transport nothing; a signal from the
 * transport's thread would wake it across processors at every frame. */
int dvring_wait_clear_after(dv_ring* r, const int64_t* frame_time_ns, int64_t until_ns);

/* ---- Transport side, lock held ---- */

/* Start sending the oldest queued buffer: its index, now the active frame;
 * -1 when none is queued. */
int dvring_start_next_locked(dv_ring* r);

/* 1 when a submitted buffer waits to be sent. */
int dvring_has_queued_locked(const dv_ring* r);

/* A frame period passed with nothing to send. */
void dvring_count_drop_locked(dv_ring* r);

/* The frame in progress was sent whole: its buffer is clear again.  A
 * user asleep in dvring_wait_clear is woken by the dvring_unlock that
 * follows. */
void dvring_release_locked(dv_ring* r);

/* Unlock the ring, then wake the user if a buffer was cleared while it
 * slept.  Woken after the unlock, the user never wakes only to wait again
 * for the lock its waker still holds.  Every transport unlocks the ring
 * with this. */
void dvring_unlock(dv_ring* r);

/* The memory of buffer `frame` (the transport's read-only view). */
const unsigned char* dvring_frame(const dv_ring* r, int frame);

/* ---- The transport thread ----
 *
 * A transport thread sleeps on its wake-up descriptor (and whatever else it
 * waits for) until its next deadline; the device's calls wake it when the
 * first frame is submitted, and close wakes it to end.  The closing flag is
 * guarded by the ring's lock. */
struct dv_transport {
    int wake_fd;   /* eventfd, -1 before dvtransport_setup */
    pthread_t thread;
    int running;   /* the thread was started and not yet joined */
    int closing;   /* under the ring's lock: the thread is to end */
};

/* Prepare the wake-up (no thread yet): 1, or 0 with errno. */
int dvtransport_setup(dv_transport* t);

/* Start `loop(arg)` as the transport thread, named `name`, with every signal
 * blocked, so signals go to the program's own threads and a SIGPIPE of its
 * writes stays with it: 1, or 0 with errno. */
int dvtransport_start(dv_transport* t, const char* name, void* (*loop)(void*), void* arg);

/* Start `loop(arg)` as a further thread of the device, named `name`, with
 * every signal blocked as the transport's: 1, or 0 with errno.  The device
 * joins it itself. */
int dvtransport_start_thread(pthread_t* thread, const char* name, void* (*loop)(void*), void* arg);

/* Wake the thread (from any thread). */
void dvtransport_wake(dv_transport* t);

/* Consume the wake-ups (the thread, after its descriptor was readable). */
void dvtransport_drain(dv_transport* t);

/* 1 when the thread is asked to end (ring lock not held). */
int dvtransport_closing(dv_ring* r, dv_transport* t);

/* Ask the thread to end, wake it and join it; then close the wake-up. */
void dvtransport_stop(dv_ring* r, dv_transport* t);

#endif
