/*
 * dvdev.cpp -- the DV output device calls (see dvdev.h): each call goes to
 * the software device when the descriptor is one of its own, else straight
 * to the dv1394 driver through the system call.
 *
 * Thread: the caller's (the DV output thread).  No shared fields.
 */
#include "dvdev.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

int dvdev_open(const char* name)
{
    size_t prefix = strlen(DVDEV_SOFT_PREFIX);
    if (strncmp(name, DVDEV_SOFT_PREFIX, prefix) == 0)
        return dvdev_soft_open(name + prefix);
    return open(name, O_RDWR | O_CLOEXEC);
}

int dvdev_init(int dev, dv1394_init* init)
{
    if (dvdev_soft_is(dev))
        return dvdev_soft_init(dev, init);
    return ioctl(dev, DV1394_IOC_INIT, init);
}

int dvdev_get_status(int dev, dv1394_status* status)
{
    if (dvdev_soft_is(dev))
        return dvdev_soft_get_status(dev, status);
    return ioctl(dev, DV1394_IOC_GET_STATUS, status);
}

int dvdev_submit_frames(int dev, unsigned int n_frames)
{
    if (dvdev_soft_is(dev))
        return dvdev_soft_submit_frames(dev, n_frames);
    return ioctl(dev, DV1394_IOC_SUBMIT_FRAMES, (unsigned long)n_frames);
}

void* dvdev_mmap(int dev, size_t length)
{
    if (dvdev_soft_is(dev))
        return dvdev_soft_mmap(dev, length);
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
    return close(dev);
}
