/*
 * dvdev.cpp -- the table of DV output device classes (see dvdev.h) and the
 * calls that go through a handle to its class.  The first row whose prefix
 * begins the device name (or whose own test takes the name, for a class
 * without a prefix) is the device's class; the dv1394 driver, with
 * the empty prefix, is the last row and takes every other name.
 *
 * A new kind of output is one file defining its class and one row here.
 *
 * Thread: the caller's (the DV output thread).  No shared fields.
 */
#include "dvdev.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern const dvdev_class dvdev_soft_class;
extern const dvdev_class dvdev_fw_class;
extern const dvdev_class dvdev_ip_class;
extern const dvdev_class dvdev_dv1394_class;

static const dvdev_class* const device_classes[] = {
    &dvdev_soft_class,   /* file:PATH */
    &dvdev_fw_class,     /* fw:CARD[:CHANNEL] */
    &dvdev_ip_class,     /* udp://HOST:PORT[?options], srt://... */
    &dvdev_dv1394_class, /* any other name: a dv1394 device path */
};

static const dvdev_class* class_of(const char* name)
{
    for (const dvdev_class* c : device_classes)
        if (c->prefix ? strncmp(name, c->prefix, strlen(c->prefix)) == 0 : c->takes(name))
            return c;
    return nullptr;
}

void dvdev_keep_init(dvdev_keep* keep)
{
    keep->opened = 0;
    keep->held_fd = -1;
    keep->held_room = 0;
    keep->held_name[0] = '\0';
    keep->failure_logged = 0;
    keep->instance = nullptr;
    keep->held = nullptr;
    keep->held_cap = keep->held_first = keep->held_count = 0;
    keep->late_since_ns = 0;
    keep->held_most = 0;
    keep->late_episodes = 0;
    keep->late_ms = 0;
}

void dvdev_keep_release(dvdev_keep* keep)
{
    if (keep->held_fd >= 0)
        close(keep->held_fd);
    keep->held_fd = -1;
    free(keep->held);
    keep->held = nullptr;
    keep->held_cap = keep->held_first = keep->held_count = 0;
}

dvdev* dvdev_open(const char* name, dvdev_keep* keep)
{
    const dvdev_class* c = name ? class_of(name) : nullptr;
    if (!c) {
        errno = ENODEV;
        return nullptr;
    }
    dvdev* dev = c->open(name, keep);
    if (dev)
        dev->cls = c;
    return dev;
}

int dvdev_init(dvdev* dev, dv1394_init* init)
{
    if (!dev) {
        errno = EBADF;
        return -1;
    }
    return dev->cls->init(dev, init);
}

int dvdev_get_status(dvdev* dev, dv1394_status* status)
{
    if (!dev) {
        errno = EBADF;
        return -1;
    }
    return dev->cls->status(dev, status);
}

int dvdev_submit_frames(dvdev* dev, unsigned int n_frames)
{
    if (!dev) {
        errno = EBADF;
        return -1;
    }
    return dev->cls->submit(dev, n_frames);
}

void* dvdev_mmap(dvdev* dev, size_t length)
{
    if (!dev) {
        errno = EBADF;
        return MAP_FAILED;
    }
    return dev->cls->map(dev, length);
}

int dvdev_munmap(void* addr, size_t length)
{
    return munmap(addr, length);
}

int dvdev_close(dvdev* dev)
{
    if (!dev) {
        errno = EBADF;
        return -1;
    }
    return dev->cls->close(dev);
}
