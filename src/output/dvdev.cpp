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
#include <stddef.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "log.h"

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
    keep->claim_fd = -1;
    keep->claim_id[0] = '\0';
    keep->claim_lost_logged = 0;
    keep->instance = nullptr;
    keep->held = nullptr;
    keep->held_cap = keep->held_first = keep->held_count = 0;
    keep->late_since_ns = 0;
    keep->held_most = 0;
    keep->late_episodes = 0;
    keep->late_ms = 0;
    keep->user_wakes = 0;
}

void dvdev_keep_release(dvdev_keep* keep)
{
    if (keep->held_fd >= 0)
        close(keep->held_fd);
    keep->held_fd = -1;
    if (keep->claim_fd >= 0)
        close(keep->claim_fd);
    keep->claim_fd = -1;
    free(keep->held);
    keep->held = nullptr;
    keep->held_cap = keep->held_first = keep->held_count = 0;
}

/* The abstract socket address of the output `id` (a leading zero byte
 * puts it outside the file system): a prefix and the identity, or a hash of
 * one too long for it.  The identity names the output itself (an inode, a
 * device number), so claims of different outputs never meet, whichever
 * process or test run makes them. */
static socklen_t claim_address(const char* id, sockaddr_un* addr)
{
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    char* name = addr->sun_path + 1;
    size_t room = sizeof addr->sun_path - 1;
    int n = snprintf(name, room, "korvane-output %s", id);
    if (n < 0 || (size_t)n >= room) {
        uint64_t hash = 1469598103934665603ULL; /* FNV-1a */
        for (const char* p = id; *p; p++)
            hash = (hash ^ (unsigned char)*p) * 1099511628211ULL;
        n = snprintf(name, room, "korvane-output #%016llx", (unsigned long long)hash);
    }
    return (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + (size_t)n);
}

/* The claim on the output `id`: its descriptor, or -1 and errno. */
static int claim_id(const char* id)
{
    sockaddr_un addr;
    socklen_t len = claim_address(id, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, (const sockaddr*)&addr, len) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

/* Hold the claim `fd` on the output `id` in `keep`, in place of the one
 * it held. */
static void keep_claim(dvdev_keep* keep, int fd, const char* id)
{
    if (keep->claim_fd >= 0)
        close(keep->claim_fd);
    keep->claim_fd = fd;
    snprintf(keep->claim_id, sizeof keep->claim_id, "%s", id);
}

int dvdev_claim(const char* name, dvdev_keep* keep)
{
    const dvdev_class* c = name ? class_of(name) : nullptr;
    char id[sizeof keep->claim_id];
    if (!c || !c->identity(name, id, sizeof id)) {
        errno = 0;
        return 0;
    }
    int fd = claim_id(id);
    if (fd < 0)
        return 0;
    keep_claim(keep, fd, id);
    return 1;
}

void dvdev_claim_again(dvdev_keep* keep, const char* id, const char* name)
{
    if (keep->claim_fd < 0 || strcmp(id, keep->claim_id) == 0)
        return;
    int fd = claim_id(id);
    if (fd < 0) {
        if (!keep->claim_lost_logged) {
            char text[128];
            log_msg(LOG_ERR, "dvdev: '%s' was made anew and cannot be claimed for this instance: %s", name,
                    errno == EADDRINUSE ? "another korvane instance has it" : strerror_r(errno, text, sizeof text));
            keep->claim_lost_logged = 1;
        }
        return;
    }
    keep_claim(keep, fd, id);
    keep->claim_lost_logged = 0;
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

int dvdev_can_wait(const dvdev* dev)
{
    return dev && dev->cls->wait_clear != nullptr;
}

int dvdev_wait_clear(dvdev* dev, int64_t until_ns)
{
    if (!dvdev_can_wait(dev)) {
        errno = EBADF;
        return -1;
    }
    return dev->cls->wait_clear(dev, until_ns);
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
