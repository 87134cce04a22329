/*
 * dvdev_ring.cpp -- the transmit ring of the devices that emulate the dv1394
 * driver (see dvdev_ring.h).  INIT checks the record and sets up a ring of
 * n_frames buffers of 144000 bytes; the ring lives in a memory file, mapped
 * once for the device and once more for every mapping the user asks for, so
 * unmapping the user's view leaves the device's own intact, as with the
 * driver.  GET_STATUS reports the buffer to fill next, the free buffers and
 * the frames dropped since the last status; SUBMIT_FRAMES queues filled
 * buffers.
 *
 * Threads: every call here runs under the ring's lock (the `_locked` ones
 * under the caller's).
 */
#include "dvdev_ring.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

void dvring_setup(dv_ring* r)
{
    *r = dv_ring{};
    pthread_mutex_init(&r->lock, nullptr);
    r->active = -1;
    r->fd = -1;
}

void dvring_free(dv_ring* r)
{
    if (r->mem)
        munmap(r->mem, r->size);
    if (r->fd >= 0)
        close(r->fd);
    r->mem = nullptr;
    r->fd = -1;
    pthread_mutex_destroy(&r->lock);
}

/* Set up the ring in a memory file (lock held); 1 or 0 with errno. */
static int make_ring(dv_ring* r, unsigned int n_frames)
{
    size_t size = (size_t)n_frames * DV_FRAME_SIZE;
    int fd = memfd_create("korvane-dv-ring", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    void* ring = MAP_FAILED;
    if (ftruncate(fd, (off_t)size) == 0)
        ring = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (ring == MAP_FAILED) {
        int saved = errno;
        close(fd);
        errno = saved;
        return 0;
    }
    r->fd = fd;
    r->mem = (unsigned char*)ring;
    r->size = size;
    return 1;
}

int dvring_init(dv_ring* r, dv1394_init* init)
{
    if (!init) {
        errno = EFAULT;
        return -1;
    }
    /* What the driver refuses: another API, a ring it cannot hold; and,
     * these devices being PAL devices, any other format. */
    if (init->api_version != DV1394_API_VERSION || init->n_frames < 2 || init->n_frames > DV1394_MAX_FRAMES ||
        init->format != DV1394_PAL) {
        errno = EINVAL;
        return -1;
    }
    int rc = 0;
    pthread_mutex_lock(&r->lock);
    if (r->initialized) {
        if (init->n_frames != r->init.n_frames) {
            errno = EBUSY;
            rc = -1;
        }
    } else if (!make_ring(r, init->n_frames)) {
        rc = -1;
    } else {
        r->init = *init;
        r->initialized = 1;
        r->first_clear = 0;
        r->n_clear = init->n_frames;
        r->dropped = 0;
        r->active = -1;
    }
    pthread_mutex_unlock(&r->lock);
    return rc;
}

int dvring_get_status(dv_ring* r, dv1394_status* status)
{
    if (!status) {
        errno = EFAULT;
        return -1;
    }
    int rc = 0;
    pthread_mutex_lock(&r->lock);
    if (!r->initialized) {
        errno = EINVAL;
        rc = -1;
    } else {
        status->init = r->init;
        status->active_frame = r->active;
        status->first_clear_frame = r->first_clear;
        status->n_clear_frames = r->n_clear;
        status->dropped_frames = r->dropped;
        r->dropped = 0;
    }
    pthread_mutex_unlock(&r->lock);
    return rc;
}

int dvring_submit(dv_ring* r, unsigned int n_frames, int* started)
{
    int rc = 0;
    int first = 0;
    pthread_mutex_lock(&r->lock);
    if (!r->initialized || n_frames == 0 || n_frames > r->n_clear) {
        errno = EINVAL;
        rc = -1;
    } else {
        r->first_clear = (r->first_clear + n_frames) % r->init.n_frames;
        r->n_clear -= n_frames;
        first = !r->transmitting;
        r->transmitting = 1;
    }
    pthread_mutex_unlock(&r->lock);
    if (started)
        *started = first;
    return rc;
}

void* dvring_mmap(dv_ring* r, size_t length)
{
    pthread_mutex_lock(&r->lock);
    int ok = r->initialized && length > 0 && length <= r->size;
    int fd = r->fd;
    pthread_mutex_unlock(&r->lock);
    if (!ok) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return mmap(nullptr, length, PROT_WRITE, MAP_SHARED, fd, 0);
}

int dvring_has_queued_locked(const dv_ring* r)
{
    return r->initialized && r->n_clear < r->init.n_frames;
}

int dvring_start_next_locked(dv_ring* r)
{
    if (!dvring_has_queued_locked(r))
        return -1;
    r->active = (int)((r->first_clear + r->n_clear) % r->init.n_frames);
    return r->active;
}

void dvring_count_drop_locked(dv_ring* r)
{
    r->dropped++;
    r->active = -1;
}

void dvring_release_locked(dv_ring* r)
{
    r->n_clear++;
}

const unsigned char* dvring_frame(const dv_ring* r, int frame)
{
    return r->mem + (size_t)frame * DV_FRAME_SIZE;
}
