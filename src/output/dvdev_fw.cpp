/*
 * dvdev_fw.cpp -- the FireWire DV device of current kernels: the dv1394
 * driver's ring (dvdev_ring.cpp) sent onto the bus through firewire-core by
 * libraw1394 and libiec61883's DV transmitter.
 *
 * The name "fw:N[:CHANNEL]" chooses card (port) N and the isochronous
 * channel, 63 (broadcast) by default.  Open takes a libraw1394 handle on the
 * port and sets up a PAL DV transmitter; INIT, GET_STATUS, SUBMIT_FRAMES and
 * the mapping are the ring's.  The first submitted frame starts the
 * transmission: from then on the transmitter asks for one 480-byte DIF block
 * per data packet, and the device feeds the submitted frames in order, each
 * once, from its first block, freeing a buffer once its last block is out.
 * When a frame must start and none is submitted, the last frame goes out
 * again and counts as a dropped frame, which the output thread sees in
 * GET_STATUS.  A bus reset only renews the handle's generation.  A bus that
 * fails (a card gone) makes GET_STATUS and SUBMIT_FRAMES fail, so the output
 * thread restarts the device.
 *
 * Frame starts: libiec61883 marks a frame start (the SYT time stamp) on
 * every 300th data packet it sends, counted over the whole process: its
 * counters survive the end of a transmission.  The device keeps the same
 * count; a transmission that starts in the middle of that count first
 * finishes the frame that the previous one left unfinished, so every frame
 * starts exactly where its time stamp is.  Every frame is copied whole when
 * it starts, which is what the finishing and the repeating send.  Because
 * that count is the process's, one FireWire device may be open at a time.
 *
 * Threads: the device calls run on the caller's thread; an open device has
 * a transmit thread that waits on the handle's descriptor and runs
 * libraw1394's event loop, which calls the transmitter's block callback.
 * The ring and the device's `closing` and `failed` flags are shared under the
 * ring's lock.  No field of the instance record is touched.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <libiec61883/iec61883.h>
#include <libraw1394/raw1394.h>

#include "dvdev.h"
#include "dvdev_ring.h"

#define DIF_BLOCK_BYTES 480
#define BLOCKS_PER_FRAME ((int)(DV_FRAME_SIZE / DIF_BLOCK_BYTES))
/* Packets the kernel holds ahead of the bus: a frame and a half, so the
 * transmitter asks for little more than the frame on the bus and the ring
 * stays the buffer that the output thread keeps filled. */
#define KERNEL_PACKETS 480
#define PREBUFFER_PACKETS 240
#define IRQ_PACKETS 80
/* The transmit thread looks at the device's flags at least this often. */
#define POLL_MS 100

struct fw_dev {
    int id_fd;  /* eventfd: the device's descriptor; wakes the transmit thread */
    int port;
    int channel;
    raw1394handle_t handle;
    iec61883_dv_t dv;
    pthread_t thread;

    dv_ring ring; /* its lock also guards the two flags below */
    int closing;
    int failed; /* the bus refused to go on: calls fail until the device is reopened */

    /* transmit thread only */
    int started;
    int sending; /* a ring buffer is being sent (freed when its last block is out) */
};

static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
static fw_dev* open_device;
/* libiec61883's place in its frame (data packets since its last frame start)
 * and the frame being sent, across transmissions (transmit thread of the
 * open device only). */
static int block_in_frame;
static unsigned char frame_on_bus[DV_FRAME_SIZE];

static fw_dev* find_device(int dev)
{
    pthread_mutex_lock(&table_lock);
    fw_dev* d = open_device && open_device->id_fd == dev ? open_device : nullptr;
    pthread_mutex_unlock(&table_lock);
    return d;
}

int dvdev_fw_is(int dev)
{
    return dev >= 0 && find_device(dev) != nullptr;
}

/* Choose what the next frame on the bus is (ring lock held): the oldest
 * submitted buffer, or the last frame again, counting a dropped frame. */
static void start_frame(fw_dev* d)
{
    int frame = dvring_start_next_locked(&d->ring);
    if (frame < 0) {
        dvring_count_drop_locked(&d->ring);
        return;
    }
    memcpy(frame_on_bus, dvring_frame(&d->ring, frame), DV_FRAME_SIZE);
    d->sending = 1;
}

/* The transmitter's callback: the next `n_blocks` DIF blocks. */
static int feed_blocks(unsigned char* data, int n_blocks, unsigned int dropped, void* arg)
{
    (void)dropped; /* always 0 on firewire-core: the device counts its own */
    fw_dev* d = (fw_dev*)arg;
    for (int i = 0; i < n_blocks; i++) {
        if (block_in_frame == 0) {
            pthread_mutex_lock(&d->ring.lock);
            start_frame(d);
            pthread_mutex_unlock(&d->ring.lock);
        }
        memcpy(data + (size_t)i * DIF_BLOCK_BYTES, frame_on_bus + (size_t)block_in_frame * DIF_BLOCK_BYTES,
               DIF_BLOCK_BYTES);
        if (++block_in_frame == BLOCKS_PER_FRAME) {
            block_in_frame = 0;
            if (d->sending) {
                d->sending = 0;
                pthread_mutex_lock(&d->ring.lock);
                dvring_release_locked(&d->ring);
                pthread_mutex_unlock(&d->ring.lock);
            }
        }
    }
    return 0;
}

static int on_bus_reset(raw1394handle_t handle, unsigned int generation)
{
    raw1394_update_generation(handle, generation);
    return 0;
}

static void set_failed(fw_dev* d)
{
    pthread_mutex_lock(&d->ring.lock);
    d->failed = 1;
    pthread_mutex_unlock(&d->ring.lock);
}

static void drain_wake(fw_dev* d)
{
    uint64_t count;
    if (read(d->id_fd, &count, sizeof count) < 0) {
        /* nothing to do: the counter was already read */
    }
}

static void* transmit_loop(void* arg)
{
    fw_dev* d = (fw_dev*)arg;
    pthread_setname_np(pthread_self(), "dv_fw");
    int bus_fd = raw1394_get_fd(d->handle);
    for (;;) {
        pthread_mutex_lock(&d->ring.lock);
        int closing = d->closing;
        int failed = d->failed;
        int start = d->ring.transmitting && !d->started;
        pthread_mutex_unlock(&d->ring.lock);
        if (closing)
            break;
        if (start && !failed) {
            if (iec61883_dv_xmit_start(d->dv, d->channel) != 0)
                set_failed(d);
            d->started = 1;
            continue;
        }
        int on_bus = d->started && !failed;
        pollfd fds[2] = {{d->id_fd, POLLIN, 0}, {bus_fd, POLLIN, 0}};
        if (poll(fds, on_bus ? 2 : 1, POLL_MS) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            drain_wake(d);
        if (on_bus && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) && raw1394_loop_iterate(d->handle) < 0)
            set_failed(d);
    }
    return nullptr;
}

static void wake(fw_dev* d)
{
    uint64_t one = 1;
    if (write(d->id_fd, &one, sizeof one) < 0) {
        /* the counter is already non-zero: the thread wakes anyway */
    }
}

static void free_device(fw_dev* d)
{
    if (d->dv)
        iec61883_dv_close(d->dv);
    if (d->handle)
        raw1394_destroy_handle(d->handle);
    if (d->id_fd >= 0)
        close(d->id_fd);
    dvring_free(&d->ring);
    free(d);
}

/* Start the transmit thread with every signal blocked, so signals go to the
 * program's own threads. */
static int start_thread(fw_dev* d)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&d->thread, nullptr, transmit_loop, d);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc == 0;
}

/* The handle and transmitter of a new device; 0 with errno on failure. */
static int attach_bus(fw_dev* d)
{
    d->handle = raw1394_new_handle_on_port(d->port);
    if (!d->handle) {
        if (errno == 0)
            errno = ENODEV;
        return 0;
    }
    raw1394_set_bus_reset_handler(d->handle, on_bus_reset);
    d->dv = iec61883_dv_xmit_init(d->handle, 1, feed_blocks, d);
    if (!d->dv) {
        if (errno == 0)
            errno = ENOMEM;
        return 0;
    }
    iec61883_dv_set_buffers(d->dv, KERNEL_PACKETS);
    iec61883_dv_set_prebuffers(d->dv, PREBUFFER_PACKETS);
    iec61883_dv_set_irq_interval(d->dv, IRQ_PACKETS);
    return 1;
}

int dvdev_fw_open(const char* name)
{
    int port = 0, channel = 0;
    if (dvdev_fw_name(name, &port, &channel) != 1) {
        errno = ENODEV;
        return -1;
    }
    fw_dev* d = (fw_dev*)calloc(1, sizeof *d);
    if (!d) {
        errno = ENOMEM;
        return -1;
    }
    d->port = port;
    d->channel = channel;
    dvring_setup(&d->ring);
    d->id_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    errno = 0;
    if (d->id_fd < 0 || !attach_bus(d)) {
        int saved = errno;
        free_device(d);
        errno = saved;
        return -1;
    }
    pthread_mutex_lock(&table_lock);
    int busy = open_device != nullptr;
    if (!busy)
        open_device = d;
    pthread_mutex_unlock(&table_lock);
    if (busy) {
        free_device(d);
        errno = EBUSY;
        return -1;
    }
    if (!start_thread(d)) {
        pthread_mutex_lock(&table_lock);
        open_device = nullptr;
        pthread_mutex_unlock(&table_lock);
        free_device(d);
        errno = EAGAIN;
        return -1;
    }
    return d->id_fd;
}

/* -1 with EIO when the bus failed (ring lock not held). */
static int check_bus(fw_dev* d)
{
    pthread_mutex_lock(&d->ring.lock);
    int failed = d->failed;
    pthread_mutex_unlock(&d->ring.lock);
    if (failed) {
        errno = EIO;
        return -1;
    }
    return 0;
}

/* The open device `dev`, or null with errno EBADF. */
static fw_dev* device_or_ebadf(int dev)
{
    fw_dev* d = find_device(dev);
    if (!d)
        errno = EBADF;
    return d;
}

/* The open device `dev` whose bus still works, or null with errno set
 * (EBADF: no such device; EIO: its bus failed). */
static fw_dev* working_device(int dev)
{
    fw_dev* d = device_or_ebadf(dev);
    return d && check_bus(d) == 0 ? d : nullptr;
}

int dvdev_fw_init(int dev, dv1394_init* init)
{
    fw_dev* d = working_device(dev);
    return d ? dvring_init(&d->ring, init) : -1;
}

int dvdev_fw_get_status(int dev, dv1394_status* status)
{
    fw_dev* d = working_device(dev);
    return d ? dvring_get_status(&d->ring, status) : -1;
}

int dvdev_fw_submit_frames(int dev, unsigned int n_frames)
{
    fw_dev* d = working_device(dev);
    if (!d)
        return -1;
    int started = 0;
    int rc = dvring_submit(&d->ring, n_frames, &started);
    if (started)
        wake(d);
    return rc;
}

void* dvdev_fw_mmap(int dev, size_t length)
{
    fw_dev* d = device_or_ebadf(dev);
    return d ? dvring_mmap(&d->ring, length) : MAP_FAILED;
}

int dvdev_fw_close(int dev)
{
    pthread_mutex_lock(&table_lock);
    fw_dev* d = open_device && open_device->id_fd == dev ? open_device : nullptr;
    pthread_mutex_unlock(&table_lock);
    if (!d) {
        errno = EBADF;
        return -1;
    }
    pthread_mutex_lock(&d->ring.lock);
    d->closing = 1;
    pthread_mutex_unlock(&d->ring.lock);
    wake(d);
    pthread_join(d->thread, nullptr);
    free_device(d);
    pthread_mutex_lock(&table_lock);
    open_device = nullptr;
    pthread_mutex_unlock(&table_lock);
    return 0;
}

int dvdev_fw_card_present(int port)
{
    raw1394handle_t handle = raw1394_new_handle_on_port(port);
    if (!handle)
        return 0;
    raw1394_destroy_handle(handle);
    return 1;
}
