/*
 * dvdev_dv1394.cpp -- the dv1394 transmit driver of kernels before 2.6.37:
 * the device is the character device at the name's path, and every call is
 * the driver's system call on its descriptor.
 *
 * A dv1394 device that does not exist while a FireWire card does is a
 * current kernel: the log says once which name to use instead.
 *
 * Thread: the caller's (the DV output thread).  No shared fields.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "dvdev.h"
#include "dvdev_fw.h"
#include "log.h"

struct dv1394_dev {
    dvdev base;
    int fd;
};

static dv1394_dev* of(dvdev* dev)
{
    return reinterpret_cast<dv1394_dev*>(dev);
}

/* The hint is given once per process: it is about the machine's kernel. */
static std::atomic<int> fw_hint_given{0};

/* Name the FireWire device when the dv1394 device `name` is missing. */
static void hint_fw_device(const char* name)
{
    if (fw_hint_given.load() || !dvdev_fw_card_present(0))
        return;
    fw_hint_given = 1;
    log_msg(LOG_NOTICE,
            "dvdev: '%s' does not exist: this kernel has no dv1394 driver; its FireWire card 0 is device "
            "'fw:0' (--dv-dev-name=fw:0)",
            name);
}

static dvdev* dv1394_open(const char* name, dvdev_keep* keep)
{
    (void)keep; /* the driver keeps nothing of ours between opens */
    int fd = open(name, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            hint_fw_device(name);
            errno = ENOENT;
        }
        return nullptr;
    }
    dv1394_dev* d = new (std::nothrow) dv1394_dev{};
    if (!d) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    d->fd = fd;
    return &d->base;
}

static int dv1394_init_ring(dvdev* dev, dv1394_init* init)
{
    return ioctl(of(dev)->fd, DV1394_IOC_INIT, init);
}

static int dv1394_status_of(dvdev* dev, dv1394_status* status)
{
    return ioctl(of(dev)->fd, DV1394_IOC_GET_STATUS, status);
}

static int dv1394_submit(dvdev* dev, unsigned int n_frames)
{
    return ioctl(of(dev)->fd, DV1394_IOC_SUBMIT_FRAMES, (unsigned long)n_frames);
}

static void* dv1394_map(dvdev* dev, size_t length)
{
    return mmap(nullptr, length, PROT_WRITE, MAP_SHARED, of(dev)->fd, 0);
}

static int dv1394_close(dvdev* dev)
{
    int rc = close(of(dev)->fd);
    delete of(dev);
    return rc;
}

extern const dvdev_class dvdev_dv1394_class;
/* The driver's node, by its device number (whatever path names it). */
static int dv1394_identity(const char* name, char* id, size_t len)
{
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    snprintf(id, len, "char %u:%u", major(st.st_rdev), minor(st.st_rdev));
    return 1;
}

const dvdev_class dvdev_dv1394_class = {
    "",           nullptr,      dv1394_open, dv1394_init_ring, dv1394_status_of, dv1394_submit,
    dv1394_map,   dv1394_close, dv1394_identity, nullptr,
};
