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
 * again, silenced, and counts as a dropped frame, which the output thread
 * sees in GET_STATUS.  A bus reset only renews the handle's generation.  A bus that
 * fails (a card gone) makes GET_STATUS and SUBMIT_FRAMES fail, so the output
 * thread restarts the device.
 *
 * Frame starts: libiec61883 marks a frame start (the SYT time stamp) on
 * every 300th data packet it sends, counted over the whole process: its
 * counters survive the end of a transmission.  The device keeps the same
 * count; a transmission that starts in the middle of that count first
 * finishes the frame that the previous one left unfinished, so every frame
 * starts exactly where its time stamp is.  Every frame is copied whole when
 * it starts, which is what the finishing and the repeating send; both are
 * sent silenced, as every frame that goes out a second time is (the frame
 * a new transmission finishes was given up with the device, so the output
 * sends it again whole).  Because
 * that count is the process's, one FireWire device may be open at a time.
 *
 * Threads: the device calls run on the caller's thread; an open device has
 * a transmit thread (its transport, dvdev_ring.h) that waits on the
 * handle's descriptor and runs libraw1394's event loop, which calls the
 * transmitter's block callback.  The ring, the transport's closing flag and
 * the device's `failed` flag are shared under the ring's lock.  No field of the instance record is touched.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <libiec61883/iec61883.h>
#include <libraw1394/raw1394.h>

#include "dvdev.h"
#include "dvdev_fw.h"
#include "dvdev_ring.h"
#include "dvframe.h"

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
    dvdev base;
    int port;
    int channel;
    raw1394handle_t handle;
    iec61883_dv_t dv;

    dv_ring ring;           /* its lock also guards `failed` and the transport's closing flag */
    dv_transport transport; /* the transmit thread */
    int failed; /* the bus refused to go on: calls fail until the device is reopened */

    /* transmit thread only */
    int started;
    int sending; /* a ring buffer is being sent (freed when its last block is out) */
};

/* The one open FireWire device (see the frame starts above): process-wide,
 * as libiec61883's packet count is. */
static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
static fw_dev* open_device;
/* What is on the bus, across transmissions and device opens: process-wide,
 * as libiec61883's packet count that it follows is (transmit thread of the
 * open device only). */
#define FRAME_HEAD_BYTES (6 * DIF_BLOCK_BYTES)
struct bus_frame {
    int block_in_frame;                    /* data packets since the last frame start */
    unsigned char frame[DV_FRAME_SIZE];    /* the frame being sent */
    int silenced;                          /* its sound was silenced for a repeat */
    /* The head (header, subcode with the timecode, VAUX) of a frame that a
     * new transmission finished: the same frame submitted first after it
     * airs again, so it goes out silenced too. */
    unsigned char finished_head[FRAME_HEAD_BYTES];
    int finished_pending;
};
static bus_frame bus;

/* The frame on the bus goes out (again) as a repeat: without its sound. */
static void silence_frame_on_bus()
{
    if (!bus.silenced)
        dvframe_silence(bus.frame);
    bus.silenced = 1;
}

static fw_dev* of(dvdev* dev)
{
    return reinterpret_cast<fw_dev*>(dev);
}

/* Choose what the next frame on the bus is (ring lock held): the oldest
 * submitted buffer, or the last frame again, counting a dropped frame. */
static void start_frame(fw_dev* d)
{
    int frame = dvring_start_next_locked(&d->ring);
    if (frame < 0) {
        dvring_count_drop_locked(&d->ring);
        silence_frame_on_bus();
        return;
    }
    memcpy(bus.frame, dvring_frame(&d->ring, frame), DV_FRAME_SIZE);
    bus.silenced = 0;
    if (bus.finished_pending && memcmp(bus.frame, bus.finished_head, FRAME_HEAD_BYTES) == 0)
        silence_frame_on_bus();
    bus.finished_pending = 0;
    d->sending = 1;
}

/* The transmitter's callback: the next `n_blocks` DIF blocks. */
static int feed_blocks(unsigned char* data, int n_blocks, unsigned int dropped, void* arg)
{
    (void)dropped; /* always 0 on firewire-core: the device counts its own */
    fw_dev* d = (fw_dev*)arg;
    for (int i = 0; i < n_blocks; i++) {
        if (bus.block_in_frame == 0) {
            pthread_mutex_lock(&d->ring.lock);
            start_frame(d);
            dvring_unlock(&d->ring);
        }
        memcpy(data + (size_t)i * DIF_BLOCK_BYTES, bus.frame + (size_t)bus.block_in_frame * DIF_BLOCK_BYTES,
               DIF_BLOCK_BYTES);
        if (++bus.block_in_frame == BLOCKS_PER_FRAME) {
            bus.block_in_frame = 0;
            if (d->sending) {
                d->sending = 0;
                pthread_mutex_lock(&d->ring.lock);
                dvring_release_locked(&d->ring);
                dvring_unlock(&d->ring);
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
    dvring_unlock(&d->ring);
}

static void* transmit_loop(void* arg)
{
    fw_dev* d = (fw_dev*)arg;
    int bus_fd = raw1394_get_fd(d->handle);
    for (;;) {
        pthread_mutex_lock(&d->ring.lock);
        int closing = d->transport.closing;
        int failed = d->failed;
        int start = d->ring.transmitting && !d->started;
        dvring_unlock(&d->ring);
        if (closing)
            break;
        if (start && !failed) {
            if (bus.block_in_frame != 0) {
                /* The rest of a frame given up: it airs again whole. */
                memcpy(bus.finished_head, bus.frame, FRAME_HEAD_BYTES);
                bus.finished_pending = 1;
                silence_frame_on_bus();
            }
            if (iec61883_dv_xmit_start(d->dv, d->channel) != 0)
                set_failed(d);
            d->started = 1;
            continue;
        }
        int on_bus = d->started && !failed;
        pollfd fds[2] = {{d->transport.wake_fd, POLLIN, 0}, {bus_fd, POLLIN, 0}};
        if (poll(fds, on_bus ? 2 : 1, POLL_MS) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            dvtransport_drain(&d->transport);
        if (on_bus && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) && raw1394_loop_iterate(d->handle) < 0)
            set_failed(d);
    }
    return nullptr;
}

static void free_device(fw_dev* d)
{
    dvtransport_stop(&d->ring, &d->transport);
    if (d->dv)
        iec61883_dv_close(d->dv);
    if (d->handle)
        raw1394_destroy_handle(d->handle);
    dvring_free(&d->ring);
    free(d);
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

static dvdev* fw_open(const char* name, dvdev_keep* keep)
{
    (void)keep; /* the bus keeps nothing of ours between opens */
    int port = 0, channel = 0;
    if (dvdev_fw_name(name, &port, &channel) != 1) {
        errno = ENODEV;
        return nullptr;
    }
    fw_dev* d = (fw_dev*)calloc(1, sizeof *d);
    if (!d) {
        errno = ENOMEM;
        return nullptr;
    }
    d->port = port;
    d->channel = channel;
    dvring_setup(&d->ring);
    errno = 0;
    if (!dvtransport_setup(&d->transport) || !attach_bus(d)) {
        int saved = errno;
        free_device(d);
        errno = saved;
        return nullptr;
    }
    pthread_mutex_lock(&table_lock);
    int busy = open_device != nullptr;
    if (!busy)
        open_device = d;
    pthread_mutex_unlock(&table_lock);
    if (busy) {
        free_device(d);
        errno = EBUSY;
        return nullptr;
    }
    if (!dvtransport_start(&d->transport, "dv_fw", transmit_loop, d)) {
        pthread_mutex_lock(&table_lock);
        open_device = nullptr;
        pthread_mutex_unlock(&table_lock);
        free_device(d);
        errno = EAGAIN;
        return nullptr;
    }
    return &d->base;
}

/* -1 with EIO when the bus failed (ring lock not held). */
static int check_bus(fw_dev* d)
{
    pthread_mutex_lock(&d->ring.lock);
    int failed = d->failed;
    dvring_unlock(&d->ring);
    if (failed) {
        errno = EIO;
        return -1;
    }
    return 0;
}

/* The device, or null with errno EIO when its bus failed. */
static fw_dev* working_device(dvdev* dev)
{
    fw_dev* d = of(dev);
    return check_bus(d) == 0 ? d : nullptr;
}

static int fw_init(dvdev* dev, dv1394_init* init)
{
    fw_dev* d = working_device(dev);
    return d ? dvring_init(&d->ring, init) : -1;
}

static int fw_get_status(dvdev* dev, dv1394_status* status)
{
    fw_dev* d = working_device(dev);
    return d ? dvring_get_status(&d->ring, status) : -1;
}

static int fw_submit_frames(dvdev* dev, unsigned int n_frames)
{
    fw_dev* d = working_device(dev);
    if (!d)
        return -1;
    int started = 0;
    int rc = dvring_submit(&d->ring, n_frames, &started);
    if (started)
        dvtransport_wake(&d->transport);
    return rc;
}

static void* fw_mmap(dvdev* dev, size_t length)
{
    return dvring_mmap(&of(dev)->ring, length);
}

static int fw_wait_clear(dvdev* dev, int64_t until_ns)
{
    return dvring_wait_clear(&of(dev)->ring, until_ns);
}

static int fw_close(dvdev* dev)
{
    fw_dev* d = of(dev);
    dvtransport_stop(&d->ring, &d->transport);
    free_device(d);
    pthread_mutex_lock(&table_lock);
    open_device = nullptr;
    pthread_mutex_unlock(&table_lock);
    return 0;
}

extern const dvdev_class dvdev_fw_class;
/* A card's channel is the bus's to give: a second transmitter on it fails
 * its open, and is retried like a busy device. */
static int fw_identity(const char*, char*, size_t)
{
    return 0;
}

const dvdev_class dvdev_fw_class = {
    DVDEV_FW_PREFIX, nullptr, fw_open, fw_init, fw_get_status, fw_submit_frames, fw_mmap, fw_close, fw_identity,
    fw_wait_clear,
};

int dvdev_fw_card_present(int port)
{
    raw1394handle_t handle = raw1394_new_handle_on_port(port);
    if (!handle)
        return 0;
    raw1394_destroy_handle(handle);
    return 1;
}
