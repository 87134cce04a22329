/*
 * dvdev.h -- the DV output device: the Linux dv1394 transmit driver (kernels
 * before 2.6.37), the FireWire device that emulates it over firewire-core,
 * libraw1394 and libiec61883 (current kernels), or the software DV device
 * that behaves like it and writes the stream to a file or a pipe.
 *
 * Devices are classes: each is one record of calls (dvdev_class), defined
 * in its own file and listed once in the table of dvdev.cpp, where the
 * device name's prefix chooses the class: "file:PATH" is the software
 * device writing to PATH, "fw:N[:CHANNEL]" the FireWire device on card N,
 * and any other name the path of a dv1394 character device (the last row).
 * dvdev_open returns a handle that carries its class, so every later call
 * goes straight to it.  The calls are shaped after the driver's system
 * calls (open, the three ioctls, mmap, munmap, close), so the output thread
 * runs the same code over any device.  They return what the system calls
 * would: 0 or more on success, -1 with errno on failure; dvdev_open returns
 * null and dvdev_mmap MAP_FAILED on failure.  A call on no device (a null
 * handle) fails with EBADF.
 *
 * Threads: any thread may use a device it opened; one device is used by one
 * thread at a time.  The emulating devices run a transport thread of their
 * own from dvdev_open to dvdev_close (see dvdev_ring.h).
 */
#ifndef KORVANE_DVDEV_H
#define KORVANE_DVDEV_H

#include <sys/ioctl.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pal.h"

/* Ring set-up passed with DV1394_IOC_INIT.  The driver declares cip_n and
 * cip_d as unsigned long, so the record (and with it the request number) is
 * larger on a 64-bit system than on a 32-bit one. */
struct dv1394_init {
    unsigned int api_version; /* DV1394_API_VERSION */
    unsigned int channel;     /* isochronous channel */
    unsigned int n_frames;    /* frame buffers in the driver's ring */
    unsigned int format;      /* DV1394_NTSC or DV1394_PAL */
    unsigned long cip_n;      /* CIP rate numerator, 0 = driver default */
    unsigned long cip_d;      /* CIP rate denominator, 0 = driver default */
    unsigned int syt_offset;  /* SYT offset in cycles, 0 = driver default */
};

/* What DV1394_IOC_GET_STATUS reports. */
struct dv1394_status {
    dv1394_init init;               /* the ring's set-up */
    int active_frame;               /* buffer on the bus now, -1 when none */
    unsigned int first_clear_frame; /* buffer to fill next */
    unsigned int n_clear_frames;    /* buffers that may be filled now */
    unsigned int dropped_frames;    /* frame periods without a submitted frame since the last status */
};

#define DV1394_API_VERSION 0x20011127
#define DV1394_NTSC 0
#define DV1394_PAL 1
#define DV1394_MAX_FRAMES 32


/* Request numbers, computed from the records' sizes as the driver does. */
#define DV1394_IOC_INIT_FOR(record) _IOW('#', 0x06, record)
#define DV1394_IOC_GET_STATUS_FOR(record) _IOR('#', 0x0C, record)
#define DV1394_IOC_INIT DV1394_IOC_INIT_FOR(struct dv1394_init)
#define DV1394_IOC_GET_STATUS DV1394_IOC_GET_STATUS_FOR(struct dv1394_status)
#define DV1394_IOC_SUBMIT_FRAMES _IO('#', 0x08)

/* An open device.  Each class keeps its own state in a record that begins
 * with this one; the handle is that record. */
struct dvdev_class;
struct dvdev {
    const dvdev_class* cls; /* set by dvdev_open */
};

/* What an output keeps of its device from one opening to the next (its
 * restarts), so that the next open goes on where the last close left off.
 * Owned by the output: prepared with dvdev_keep_init before the first
 * open, given to every open, released with dvdev_keep_release when the
 * output ends.  Used by one device at a time, on the thread that opens and
 * closes it and on the device's transport thread. */
#define DVDEV_NAME_MAX 1024
struct dvdev_keep {
    int opened;                   /* a device was opened with this record before */
    int held_fd;                  /* a descriptor a close left for the next open, -1 when none */
    size_t held_room;             /* what the device noted with it */
    char held_name[DVDEV_NAME_MAX]; /* the device name it belongs to */
    int failure_logged;           /* the last transmit failure logged (an errno, or a hash of its text), 0 after a success */
    /* The claim on the output (dvdev_claim): -1 when none.  A device that
     * makes its output anew (a recording renamed away) claims the new one
     * in its place (dvdev_claim_again). */
    int claim_fd;
    char claim_id[DVDEV_NAME_MAX + 64]; /* the identity claimed */
    int claim_lost_logged;              /* a claim again that failed was logged */
    const struct instance_item* instance; /* the instance served, whose options a device may take
                                             (the IP device's encoding); null: the defaults */

    /* Frames a device holds beyond its ring while its viewer is late, in
     * order: they go out first after a restart too.  Allocated by the
     * device on the first open that needs them. */
    unsigned char* held;          /* held_cap frames, null when none */
    unsigned int held_cap;
    unsigned int held_first;      /* the oldest held frame */
    unsigned int held_count;
    int64_t late_since_ns;        /* monotonic start of the viewer's lateness, 0 when on time */
    unsigned int held_most;       /* most frames the viewer was behind in this lateness */
    /* Read by the output thread for the metrics (written by the device). */
    std::atomic<long> late_episodes; /* times the viewer fell behind and caught up */
    std::atomic<long> late_ms;       /* their total length */
    /* Times the device had to wake its user, asleep for a cleared buffer,
     * because the buffer was not clear by the time the user woke by
     * itself (a device late to its frame time): counted by the ring of the
     * devices whose user wakes by itself (software, IP). */
    std::atomic<long> user_wakes;
};

/* Prepare `keep` for the first open. */
void dvdev_keep_init(dvdev_keep* keep);

/* Close what `keep` still holds. */
void dvdev_keep_release(dvdev_keep* keep);

/* Open the device `name` read-write, going on from `keep` (null: from
 * nothing): a handle, or null with errno. */
dvdev* dvdev_open(const char* name, dvdev_keep* keep);

/* DV1394_IOC_INIT: set up the transmit ring. */
int dvdev_init(dvdev* dev, dv1394_init* init);

/* DV1394_IOC_GET_STATUS: fill `status` (resets the dropped-frame count). */
int dvdev_get_status(dvdev* dev, dv1394_status* status);

/* DV1394_IOC_SUBMIT_FRAMES: queue the next `n_frames` filled buffers. */
int dvdev_submit_frames(dvdev* dev, unsigned int n_frames);

/* Map `length` bytes of the ring from offset 0 for writing (shared). */
void* dvdev_mmap(dvdev* dev, size_t length);

/* 1 when the device can wake its user as soon as it clears a buffer
 * (dvdev_wait_clear); 0 for one whose user must look at its status. */
int dvdev_can_wait(const dvdev* dev);

/* Sleep until the device has a clear buffer or the monotonic time
 * `until_ns` has come, at once when one is clear (only for a device that
 * can wait): 1 when one is clear, else 0. */
int dvdev_wait_clear(dvdev* dev, int64_t until_ns);

/* Undo a dvdev_mmap. */
int dvdev_munmap(void* addr, size_t length);

/* Close the device and free the handle; a device with a transport thread
 * stops and joins it first. */
int dvdev_close(dvdev* dev);

/* ---- Device classes (for the devices' own files) ----
 *
 * A class is one record of calls on the handle its open returns; each call
 * does what the dvdev_ call of the same name promises.  `open` gets the
 * whole device name and the output's keep record (null: keep nothing
 * beyond this opening), and returns its own record
 * (beginning with a dvdev), allocated, or null with errno; `close` frees
 * it. */
struct dvdev_class {
    const char* prefix;                /* device names beginning with it; "" matches any */
    int (*takes)(const char* name);    /* or, without a prefix: 1 for the names it takes */
    dvdev* (*open)(const char* name, dvdev_keep* keep);
    int (*init)(dvdev* dev, dv1394_init* init);
    int (*status)(dvdev* dev, dv1394_status* status);
    int (*submit)(dvdev* dev, unsigned int n_frames);
    void* (*map)(dvdev* dev, size_t length);
    int (*close)(dvdev* dev);
    /* What the name sends to, as one instance's output alone: 1 with a text
     * naming it (a file's device and inode, a device node's number), 0 for
     * an output that is not claimed (a sink like /dev/null, or one whose
     * own protocol refuses a second user: a FireWire channel, a port). */
    int (*identity)(const char* name, char* id, size_t len);
    /* Sleep until a buffer is clear or the time (dvdev_wait_clear); null
     * for a device that cannot tell. */
    int (*wait_clear)(dvdev* dev, int64_t until_ns);
};

/* Claim the output the device name `name` sends to for this instance, for
 * as long as `keep` holds it (an abstract socket named by the output's
 * identity, so another process's claim of the same output fails whatever
 * name it uses, and a claim ends with its process): 1 when claimed; 0 with
 * errno 0 when the output is not claimed, EADDRINUSE when another process
 * has it, else the failure's errno. */
int dvdev_claim(const char* name, dvdev_keep* keep);
/* A device whose output was made anew (`id`: its identity, as the class's
 * identity gives it) moves the claim in `keep` to it, when the output was
 * claimed and is now another; the old claim is kept, and the failure logged
 * once, when the new one cannot be had. */
void dvdev_claim_again(dvdev_keep* keep, const char* id, const char* name);

#endif
