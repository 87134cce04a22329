/*
 * dvdev.cpp -- the DV output device calls (see dvdev.h): each call goes to
 * the software or the FireWire device when the descriptor is one of theirs,
 * else straight to the dv1394 driver through the system call.
 *
 * A dv1394 device that does not exist while a FireWire card does is a
 * current kernel: the log says once which name to use instead.
 *
 * Thread: the caller's (the DV output thread).  No shared fields.
 */
#include "dvdev.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "log.h"
#include "ts_encoder.h"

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

int dvdev_open(const char* name)
{
    size_t prefix = strlen(DVDEV_SOFT_PREFIX);
    if (strncmp(name, DVDEV_SOFT_PREFIX, prefix) == 0)
        return dvdev_soft_open(name + prefix);
    if (dvdev_fw_name(name, nullptr, nullptr) != 0)
        return dvdev_fw_open(name);
    char why[256];
    if (tsenc_url_parse(name, nullptr, why, sizeof why) != TSENC_URL_NONE)
        return dvdev_ip_open(name);
    int dev = open(name, O_RDWR | O_CLOEXEC);
    if (dev < 0 && errno == ENOENT) {
        hint_fw_device(name);
        errno = ENOENT;
    }
    return dev;
}

int dvdev_init(int dev, dv1394_init* init)
{
    if (dvdev_soft_is(dev))
        return dvdev_soft_init(dev, init);
    if (dvdev_fw_is(dev))
        return dvdev_fw_init(dev, init);
    if (dvdev_ip_is(dev))
        return dvdev_ip_init(dev, init);
    return ioctl(dev, DV1394_IOC_INIT, init);
}

int dvdev_get_status(int dev, dv1394_status* status)
{
    if (dvdev_soft_is(dev))
        return dvdev_soft_get_status(dev, status);
    if (dvdev_fw_is(dev))
        return dvdev_fw_get_status(dev, status);
    if (dvdev_ip_is(dev))
        return dvdev_ip_get_status(dev, status);
    return ioctl(dev, DV1394_IOC_GET_STATUS, status);
}

int dvdev_submit_frames(int dev, unsigned int n_frames)
{
    if (dvdev_soft_is(dev))
        return dvdev_soft_submit_frames(dev, n_frames);
    if (dvdev_fw_is(dev))
        return dvdev_fw_submit_frames(dev, n_frames);
    if (dvdev_ip_is(dev))
        return dvdev_ip_submit_frames(dev, n_frames);
    return ioctl(dev, DV1394_IOC_SUBMIT_FRAMES, (unsigned long)n_frames);
}

void* dvdev_mmap(int dev, size_t length)
{
    if (dvdev_soft_is(dev))
        return dvdev_soft_mmap(dev, length);
    if (dvdev_fw_is(dev))
        return dvdev_fw_mmap(dev, length);
    if (dvdev_ip_is(dev))
        return dvdev_ip_mmap(dev, length);
    return mmap(nullptr, length, PROT_WRITE, MAP_SHARED, dev, 0);
}

int dvdev_munmap(void* addr, size_t length)
{
    return munmap(addr, length);
}

int dvdev_close(int dev)
{
    if (dvdev_soft_is(dev))
        return dvdev_soft_close(dev);
    if (dvdev_fw_is(dev))
        return dvdev_fw_close(dev);
    if (dvdev_ip_is(dev))
        return dvdev_ip_close(dev);
    return close(dev);
}
