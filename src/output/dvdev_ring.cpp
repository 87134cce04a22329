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
 * The transport thread's scaffolding (start with signals blocked, wake-up,
 * closing flag, join) is shared by every emulating device.
 *
 * Threads: every ring call here runs under the ring's lock (the `_locked`
 * ones under the caller's).
 */
#include "dvdev_ring.h"

#include <errno.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "mono.h"

/* How long after its frame time a transport clock on time has freed the
 * buffer it took (a write of 144000 bytes takes a fraction of a
 * millisecond): its user sleeps that much past the frame time. */
#define CLOCK_SETTLE_NS 2000000LL

void dvring_setup(dv_ring* r)
{
    *r = dv_ring{};
    pthread_mutex_init(&r->lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&r->cleared, &attr);
    pthread_condattr_destroy(&attr);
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
    pthread_cond_destroy(&r->cleared);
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

int dvring_wait_clear(dv_ring* r, int64_t until_ns)
{
    timespec until = {(time_t)(until_ns / 1000000000LL), (long)(until_ns % 1000000000LL)};
    pthread_mutex_lock(&r->lock);
    r->user_waiting = 1;
    int rc = 0;
    while (r->n_clear == 0 && rc == 0)
        rc = pthread_cond_timedwait(&r->cleared, &r->lock, &until);
    r->user_waiting = 0;
    int clear = r->n_clear != 0;
    pthread_mutex_unlock(&r->lock);
    return clear;
}

int dvring_wait_clear_after(dv_ring* r, const int64_t* frame_time_ns, int64_t until_ns)
{
    pthread_mutex_lock(&r->lock);
    int clear = r->n_clear != 0;
    int64_t frame_time = *frame_time_ns;
    pthread_mutex_unlock(&r->lock);
    if (clear)
        return 1;
    if (frame_time > 0) {
        int64_t settled = frame_time + CLOCK_SETTLE_NS;
        timespec at = mono_deadline(settled < until_ns ? settled : until_ns);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    return dvring_wait_clear(r, until_ns);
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
    if (r->user_waiting)
        r->clear_to_signal = 1;
}

void dvring_unlock(dv_ring* r)
{
    int signal = r->clear_to_signal;
    r->clear_to_signal = 0;
    pthread_mutex_unlock(&r->lock);
    if (signal) {
        pthread_cond_signal(&r->cleared);
        if (r->user_wakes)
            (*r->user_wakes)++;
    }
}

const unsigned char* dvring_frame(const dv_ring* r, int frame)
{
    return r->mem + (size_t)frame * DV_FRAME_SIZE;
}

/* ---- the transport thread ---- */

int dvtransport_setup(dv_transport* t)
{
    t->running = 0;
    t->closing = 0;
    t->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return t->wake_fd >= 0;
}

int dvtransport_start_thread(pthread_t* thread, const char* name, void* (*loop)(void*), void* arg)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(thread, nullptr, loop, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        errno = rc;
        return 0;
    }
    pthread_setname_np(*thread, name);
    return 1;
}

int dvtransport_start(dv_transport* t, const char* name, void* (*loop)(void*), void* arg)
{
    if (!dvtransport_start_thread(&t->thread, name, loop, arg))
        return 0;
    t->running = 1;
    return 1;
}

void dvtransport_wake(dv_transport* t)
{
    uint64_t one = 1;
    if (write(t->wake_fd, &one, sizeof one) < 0) {
        /* the counter is already non-zero: the thread wakes anyway */
    }
}

void dvtransport_drain(dv_transport* t)
{
    uint64_t count;
    if (read(t->wake_fd, &count, sizeof count) < 0) {
        /* nothing to do: the counter was already read */
    }
}

int dvtransport_closing(dv_ring* r, dv_transport* t)
{
    pthread_mutex_lock(&r->lock);
    int closing = t->closing;
    pthread_mutex_unlock(&r->lock);
    return closing;
}

void dvtransport_stop(dv_ring* r, dv_transport* t)
{
    if (t->running) {
        pthread_mutex_lock(&r->lock);
        t->closing = 1;
        pthread_mutex_unlock(&r->lock);
        dvtransport_wake(t);
        pthread_join(t->thread, nullptr);
        t->running = 0;
    }
    if (t->wake_fd >= 0)
        close(t->wake_fd);
    t->wake_fd = -1;
}
