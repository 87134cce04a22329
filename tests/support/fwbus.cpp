/*
 * fwbus.cpp -- a stand-in for the kernel side of libraw1394, so the real
 * libiec61883 DV transmitter can run on a machine without FireWire.
 *
 * It defines the few libraw1394 calls that the transmit path uses (handles
 * on a port, the descriptor and event loop, the bus-reset handler, user
 * data, isochronous transmit).  Built as a shared library, it is loaded
 * ahead of libraw1394 (LD_PRELOAD into the real program, or linked first
 * into a test), so its definitions win.
 *
 * The bus: the descriptor of a handle is a timer that expires once per
 * interrupt interval of the transmission (the irq_interval given, 250
 * packets when none is: 31.25 ms) once it starts; each raw1394_loop_iterate
 * takes its expirations and asks the transmit handler for that many packets
 * per expiration, as a bus of 8000 cycles a second would.  raw1394_iso_xmit_start asks for
 * the prebuffer first.  Every packet is appended to a capture file.
 *
 * Environment:
 *   KV_FWBUS_CAPTURE=PATH  capture file: per packet a 12-byte record (u32 len,
 *                          u32 bus cycle, u8 tag, u8 sy, u8 channel,
 *                          u8 session), then `len` bytes of packet; a new
 *                          path starts a new file
 *   KV_FWBUS_PORTS=N       cards present (default 1)
 *   KV_FWBUS_CONTROL=PATH  file of commands, one a line, each acted on once,
 *                          read at every loop iteration and handle opening:
 *                          "stall" (the bus takes no packets), "run",
 *                          "reset" (one bus reset), "unplug" (every card
 *                          gone: handles fail), "plug"
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libraw1394/raw1394.h>

#define DEFAULT_CYCLES_PER_TICK 250
#define CYCLE_NS 125000L
/* A loop iteration that comes late catches up on at most a quarter second. */
#define MAX_PACKETS_AT_ONCE 2000L

struct raw1394_handle {
    int port;
    int timer_fd;
    void* userdata;
    unsigned int generation;
    bus_reset_handler_t reset_handler;
    raw1394_iso_xmit_handler_t xmit;
    unsigned int max_packet;
    unsigned char channel;
    unsigned char session;
    long cycles_per_tick;
    int running;
    unsigned char* packet;
};

static pthread_mutex_t bus_lock = PTHREAD_MUTEX_INITIALIZER;
static FILE* capture;
static char capture_path[1024];
static char control_path[1024];
static uint32_t bus_cycle;
static unsigned char sessions;
static long commands_done;
static int stalled;
static int unplugged;
static int resets_pending;

/* Act on the control file's commands not acted on yet (bus_lock held). */
static void read_control()
{
    const char* path = getenv("KV_FWBUS_CONTROL");
    if (!path)
        return;
    if (strcmp(path, control_path) != 0) {
        snprintf(control_path, sizeof control_path, "%s", path);
        commands_done = 0;
    }
    FILE* f = fopen(path, "r");
    if (!f)
        return;
    char line[64];
    long n = 0;
    while (fgets(line, sizeof line, f)) {
        if (n++ < commands_done)
            continue;
        commands_done = n;
        if (strncmp(line, "stall", 5) == 0)
            stalled = 1;
        else if (strncmp(line, "run", 3) == 0)
            stalled = 0;
        else if (strncmp(line, "reset", 5) == 0)
            resets_pending++;
        else if (strncmp(line, "unplug", 6) == 0)
            unplugged = 1;
        else if (strncmp(line, "plug", 4) == 0)
            unplugged = 0;
    }
    fclose(f);
}

static void record(const raw1394_handle* h, unsigned int len, unsigned char tag, unsigned char sy)
{
    const char* path = getenv("KV_FWBUS_CAPTURE");
    if (path && strcmp(path, capture_path) != 0) {
        /* a new capture file (a test of its own) */
        if (capture)
            fclose(capture);
        snprintf(capture_path, sizeof capture_path, "%s", path);
        capture = fopen(path, "we");
    }
    if (!capture)
        return;
    unsigned char head[12];
    memcpy(head, &len, 4);
    memcpy(head + 4, &bus_cycle, 4);
    head[8] = tag;
    head[9] = sy;
    head[10] = h->channel;
    head[11] = h->session;
    fwrite(head, 1, sizeof head, capture);
    fwrite(h->packet, 1, len, capture);
}

/* Ask the handler for `packets` packets (bus_lock held); -1 on its error. */
static int take_packets(raw1394_handle* h, long packets, int cycle_known)
{
    for (long i = 0; i < packets; i++) {
        unsigned int len = 0;
        unsigned char tag = 0, sy = 0;
        int cycle = cycle_known ? (int)(bus_cycle % 8000) : -1;
        enum raw1394_iso_disposition d = h->xmit(h, h->packet, &len, &tag, &sy, cycle, 0);
        if (d == RAW1394_ISO_ERROR) {
            errno = EIO;
            return -1;
        }
        if (len > h->max_packet)
            len = h->max_packet;
        record(h, len, tag, sy);
        bus_cycle++;
        if (d != RAW1394_ISO_OK)
            break;
    }
    if (capture)
        fflush(capture);
    return 0;
}

extern "C" {

raw1394handle_t raw1394_new_handle_on_port(int port)
{
    const char* ports_env = getenv("KV_FWBUS_PORTS");
    int ports = ports_env ? atoi(ports_env) : 1;
    pthread_mutex_lock(&bus_lock);
    read_control();
    int gone = unplugged;
    pthread_mutex_unlock(&bus_lock);
    if (gone || port < 0 || port >= ports) {
        errno = ENOENT;
        return nullptr;
    }
    raw1394_handle* h = (raw1394_handle*)calloc(1, sizeof *h);
    if (!h)
        return nullptr;
    h->port = port;
    h->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (h->timer_fd < 0) {
        free(h);
        return nullptr;
    }
    return h;
}

raw1394handle_t raw1394_new_handle(void)
{
    return raw1394_new_handle_on_port(0);
}

void raw1394_destroy_handle(raw1394handle_t h)
{
    if (!h)
        return;
    close(h->timer_fd);
    free(h->packet);
    free(h);
}

int raw1394_get_fd(raw1394handle_t h)
{
    return h->timer_fd;
}

void raw1394_set_userdata(raw1394handle_t h, void* data)
{
    h->userdata = data;
}

void* raw1394_get_userdata(raw1394handle_t h)
{
    return h->userdata;
}

nodeid_t raw1394_get_local_id(raw1394handle_t h)
{
    (void)h;
    return 0xffc0; /* node 0 on the local bus */
}

bus_reset_handler_t raw1394_set_bus_reset_handler(raw1394handle_t h, bus_reset_handler_t handler)
{
    bus_reset_handler_t old = h->reset_handler;
    h->reset_handler = handler;
    return old;
}

int raw1394_busreset_notify(raw1394handle_t h, int on)
{
    (void)h;
    (void)on;
    return 0;
}

unsigned int raw1394_get_generation(raw1394handle_t h)
{
    return h->generation;
}

void raw1394_update_generation(raw1394handle_t h, unsigned int generation)
{
    h->generation = generation;
}

int raw1394_iso_xmit_init(raw1394handle_t h, raw1394_iso_xmit_handler_t handler, unsigned int buf_packets,
                          unsigned int max_packet_size, unsigned char channel, enum raw1394_iso_speed speed,
                          int irq_interval)
{
    (void)buf_packets;
    (void)speed;
    if (h->xmit) {
        errno = EBUSY;
        return -1;
    }
    h->packet = (unsigned char*)calloc(1, max_packet_size ? max_packet_size : 1);
    if (!h->packet)
        return -1;
    h->xmit = handler;
    h->max_packet = max_packet_size;
    h->channel = channel;
    h->cycles_per_tick = irq_interval > 0 && irq_interval <= 8000 ? irq_interval : DEFAULT_CYCLES_PER_TICK;
    return 0;
}

int raw1394_iso_xmit_start(raw1394handle_t h, int start_on_cycle, int prebuffer_packets)
{
    (void)start_on_cycle;
    if (!h->xmit) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&bus_lock);
    h->session = ++sessions;
    int rc = take_packets(h, prebuffer_packets > 0 ? prebuffer_packets : 0, 0);
    pthread_mutex_unlock(&bus_lock);
    if (rc < 0)
        return -1;
    long tick_ns = h->cycles_per_tick * CYCLE_NS;
    itimerspec every = {{tick_ns / 1000000000L, tick_ns % 1000000000L}, {tick_ns / 1000000000L, tick_ns % 1000000000L}};
    timerfd_settime(h->timer_fd, 0, &every, nullptr);
    h->running = 1;
    return 0;
}

int raw1394_iso_xmit_sync(raw1394handle_t h)
{
    (void)h;
    return 0;
}

void raw1394_iso_stop(raw1394handle_t h)
{
    itimerspec off = {};
    timerfd_settime(h->timer_fd, 0, &off, nullptr);
    h->running = 0;
}

void raw1394_iso_shutdown(raw1394handle_t h)
{
    raw1394_iso_stop(h);
    h->xmit = nullptr;
    free(h->packet);
    h->packet = nullptr;
}

int raw1394_iso_recv_init(raw1394handle_t h, raw1394_iso_recv_handler_t handler, unsigned int buf_packets,
                          unsigned int max_packet_size, unsigned char channel, enum raw1394_iso_dma_recv_mode mode,
                          int irq_interval)
{
    (void)h;
    (void)handler;
    (void)buf_packets;
    (void)max_packet_size;
    (void)channel;
    (void)mode;
    (void)irq_interval;
    errno = ENOSYS;
    return -1;
}

int raw1394_iso_recv_start(raw1394handle_t h, int start_on_cycle, int tag_mask, int sync)
{
    (void)h;
    (void)start_on_cycle;
    (void)tag_mask;
    (void)sync;
    errno = ENOSYS;
    return -1;
}

int raw1394_iso_recv_flush(raw1394handle_t h)
{
    (void)h;
    errno = ENOSYS;
    return -1;
}

/* One event: the timer's expirations become bus cycles (blocks until the
 * timer expires, like the real call waits for the kernel). */
int raw1394_loop_iterate(raw1394handle_t h)
{
    uint64_t ticks = 0;
    if (read(h->timer_fd, &ticks, sizeof ticks) != (ssize_t)sizeof ticks)
        return -1;
    pthread_mutex_lock(&bus_lock);
    read_control();
    if (unplugged) {
        pthread_mutex_unlock(&bus_lock);
        errno = ENODEV;
        return -1;
    }
    int resets = resets_pending;
    resets_pending = 0;
    int rc = 0;
    long packets = h->cycles_per_tick * (long)(ticks < 8000 ? ticks : 8000);
    if (!stalled && h->running && h->xmit)
        rc = take_packets(h, packets < MAX_PACKETS_AT_ONCE ? packets : MAX_PACKETS_AT_ONCE, 1);
    pthread_mutex_unlock(&bus_lock);
    for (int i = 0; i < resets; i++) {
        if (h->reset_handler)
            h->reset_handler(h, h->generation + 1);
        else
            h->generation++;
    }
    return rc;
}

} /* extern "C" */
