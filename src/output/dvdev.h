/*
 * dvdev.h -- the DV output device: the Linux dv1394 transmit driver (kernels
 * before 2.6.37), the FireWire device that emulates it over firewire-core,
 * libraw1394 and libiec61883 (current kernels), or the software DV device
 * that behaves like it and writes the stream to a file or a pipe.
 *
 * The device name chooses the device: "fw:N[:CHANNEL]" is the FireWire
 * device on card N, "file:PATH" is the software device writing to PATH, any
 * other name is the path of a dv1394 character device.  All offer the same
 * calls, shaped after the driver's system calls (open,
 * the three ioctls, mmap, munmap, close), so the output thread runs the same
 * code over either.  The calls return what the system calls would: a
 * descriptor or a result of 0 or more on success, -1 with errno on failure;
 * dvdev_mmap returns MAP_FAILED on failure.
 *
 * Threads: any thread may use a device it opened; one device is used by one
 * thread at a time.  The software device runs a transmit-clock thread of its
 * own from dvdev_open to dvdev_close (see dvdev_soft.cpp), the FireWire
 * device a transmit thread (see dvdev_fw.cpp).
 */
#ifndef KORVANE_DVDEV_H
#define KORVANE_DVDEV_H

#include <sys/ioctl.h>
#include <sys/mman.h>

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

/* Prefixes of the device names that select the software DV device and the
 * FireWire device. */
#define DVDEV_SOFT_PREFIX "file:"
#define DVDEV_FW_PREFIX "fw:"
#define DVDEV_FW_MAX_PORT 1023

/* Open the device read-write. */
int dvdev_open(const char* name);

/* DV1394_IOC_INIT: set up the transmit ring. */
int dvdev_init(int dev, dv1394_init* init);

/* DV1394_IOC_GET_STATUS: fill `status` (resets the dropped-frame count). */
int dvdev_get_status(int dev, dv1394_status* status);

/* DV1394_IOC_SUBMIT_FRAMES: queue the next `n_frames` filled buffers. */
int dvdev_submit_frames(int dev, unsigned int n_frames);

/* Map `length` bytes of the ring from offset 0 for writing (shared). */
void* dvdev_mmap(int dev, size_t length);

/* Undo a dvdev_mmap. */
int dvdev_munmap(void* addr, size_t length);

/* Close the device; a software device stops its clock first. */
int dvdev_close(int dev);

/* ---- Software DV device (dvdev_soft.cpp), used through the calls above --- */

int dvdev_soft_open(const char* path);
/* 1 when `dev` is an open software device. */
int dvdev_soft_is(int dev);
int dvdev_soft_init(int dev, dv1394_init* init);
int dvdev_soft_get_status(int dev, dv1394_status* status);
int dvdev_soft_submit_frames(int dev, unsigned int n_frames);
void* dvdev_soft_mmap(int dev, size_t length);
int dvdev_soft_close(int dev);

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

/* ---- FireWire device (dvdev_fw.cpp), used through the calls above ---- */

/* 0 when `name` is no FireWire device name, 1 when it is a valid one (its
 * card and channel stored when the pointers are given), -1 when it starts
 * like one but is not valid.  Inline: the start checks use it too. */
inline int dvdev_fw_name(const char* name, int* port, int* channel)
{
    if (strncmp(name, DVDEV_FW_PREFIX, strlen(DVDEV_FW_PREFIX)) != 0)
        return 0;
    long number[2] = {0, 63}; /* card, channel */
    const long most[2] = {DVDEV_FW_MAX_PORT, 63};
    const char* p = name + strlen(DVDEV_FW_PREFIX);
    for (int i = 0; i < 2; i++) {
        if (*p < '0' || *p > '9')
            return -1;
        char* end = nullptr;
        number[i] = strtol(p, &end, 10);
        if (number[i] > most[i])
            return -1;
        p = end;
        if (*p != ':')
            break;
        p++;
    }
    if (*p != '\0')
        return -1;
    if (port)
        *port = (int)number[0];
    if (channel)
        *channel = (int)number[1];
    return 1;
}
int dvdev_fw_open(const char* name);
int dvdev_fw_is(int dev);
int dvdev_fw_init(int dev, dv1394_init* init);
int dvdev_fw_get_status(int dev, dv1394_status* status);
int dvdev_fw_submit_frames(int dev, unsigned int n_frames);
void* dvdev_fw_mmap(int dev, size_t length);
int dvdev_fw_close(int dev);
/* 1 when FireWire card `port` can be opened. */
int dvdev_fw_card_present(int port);

/* ---- IP output device (dvdev_ip.cpp), used through the calls above ----
 * Names with a scheme: "udp://HOST:PORT[?options]", "srt://...". */
struct instance_item;
/* Take the encoding settings from the command line of `instance`, once,
 * before any output thread runs. */
void dvdev_ip_configure(const instance_item* instance);
int dvdev_ip_open(const char* name);
int dvdev_ip_is(int dev);
int dvdev_ip_init(int dev, dv1394_init* init);
int dvdev_ip_get_status(int dev, dv1394_status* status);
int dvdev_ip_submit_frames(int dev, unsigned int n_frames);
void* dvdev_ip_mmap(int dev, size_t length);
int dvdev_ip_close(int dev);

#endif
