/*
 * dvdev_ip.cpp -- the IP output device: the DV stream goes out as an MPEG
 * transport stream over UDP (unicast or multicast) or SRT, for IP
 * switchers, encoders and transmitter links.  The device name is the URL:
 * "udp://HOST:PORT[?options]" or "srt://HOST:PORT[?options]", the options
 * being the protocol's own (ttl, pkt_size; mode, passphrase, latency...).
 *
 * Towards the output thread it is the software device over again: the
 * driver ring's rules (dvdev_ring.cpp), a transmit clock that takes one
 * queued frame per 40 ms of the monotonic clock, a dropped frame counted
 * when a tick on time finds the ring dry.  A frame taken goes whole into the
 * encoder's queue (IP_QUEUE_FRAMES frames) and its buffer is clear again.
 * The encoder thread codes each queued frame (ipout/ts_encoder.h) and sends
 * what it gives, so the stream leaves at the pace of the clock, one frame's
 * packets at a time.
 *
 * Faults, as the output thread knows them from the other devices:
 *   - the stream cannot be opened (no SRT listener for a caller, no caller
 *     for a listener within IP_OPEN_WAIT_MS, an unknown host): the open
 *     fails, and the output thread tries again a second later;
 *   - the stream fails (an SRT peer gone, a network error): the next status
 *     call fails with EIO and the output restarts the device; the frames its
 *     ring held go out again after the restart, so the stream resumes with
 *     whole frames;
 *   - the encoder falls behind (its queue full at a tick): the clock takes
 *     nothing, the device stalls as with a late viewer, the output's
 *     watchdog restarts it, and the log says why.
 * Each reason is logged once until the device works again.
 *
 * The encoding settings come from the command line (dvdev_ip_configure)
 * before any output thread runs, and are the same for every device the
 * process opens.
 *
 * Threads: the device calls run on the caller's thread (the output
 * thread); each open device has a clock thread ('ip_clock') and an encoder
 * thread ('ip_enc') from open to close.  The ring, the queue and the closing
 * flag are shared under the ring's lock; the encoder's failure is an atomic.
 * No field of the instance record is touched.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "dvdev.h"
#include "dvdev_ring.h"
#include "korvane.h"
#include "log.h"
#include "mono.h"
#include "ts_encoder.h"

#define FRAME_PERIOD_NS (PAL_USEC_PER_FRAME * 1000LL)
#define CLOCK_TIMER_SLACK_NS 50000UL
/* Frames between the clock and the encoder: a slow picture is absorbed,
 * a slow encoder shows within a few frames. */
#define IP_QUEUE_FRAMES 3
/* How long an open waits for its stream: a caller's connection, a
 * listener's caller.  Together with the output thread's second between
 * tries, a listener listens about half of the time while nobody calls. */
#define IP_OPEN_WAIT_MS 1000
#define MAX_DEVICES 8

struct ip_dev {
    char name[1024];              /* the device name, for the log */
    tsenc_url url;
    int handle;  /* the number the output thread knows the device by (its wake-up eventfd) */

    dv_ring ring; /* its lock also guards the queue, `closing` and the open's outcome */
    int closing;

    /* the clock */
    pthread_t clock;
    int ticking;
    dvdev_soft_clock clock_time;
    int late_logged; /* the encoder's lateness was logged for this run of it */

    /* the queue to the encoder: `queued` frames from slot `first` on */
    unsigned char* queue;
    int first;
    int queued;
    pthread_cond_t work; /* the encoder waits here for a frame or the close */

    /* the encoder */
    pthread_t encoder;
    tsenc* enc;
    int opened;                 /* under the lock: 1 the stream is open, -1 its open failed */
    char open_why[256];         /* under the lock: why it failed */
    std::atomic<int> stop{0};   /* ends a blocking open or write */
    std::atomic<int> failed{0}; /* the stream's AVERROR once it failed */
};

/* The encoding settings: set once from the command line before the output
 * thread starts, read-only after.  Process-wide because the device calls
 * carry only a name or a handle, as the kernel's do; they move into the
 * device's own record once open takes the instance it serves. */
static tsenc_settings settings = {TSENC_VIDEO_KBPS_DEFAULT, TSENC_AUDIO_KBPS_DEFAULT, 0, 0};

/* The open devices, by handle.  Process-wide like a table of file
 * descriptors: a handle names one device whichever instance opened it, and
 * the lock keeps opens and closes of several output threads apart. */
static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
static ip_dev* devices[MAX_DEVICES];

/* The last failure logged (a hash of its text), 0 after the stream ran: a
 * failure is logged once, not at every retry.  Process-wide like the log. */
static std::atomic<unsigned> failure_logged{0};

void dvdev_ip_configure(const instance_item* instance)
{
    settings = tsenc_settings{instance->cfg_ts_video_bitrate, instance->cfg_ts_audio_bitrate,
                              instance->cfg_ts_mux_rate, instance->cfg_instance_no};
}

static unsigned text_hash(const char* text)
{
    unsigned h = 2166136261u;
    for (const char* p = text; *p; p++)
        h = (h ^ (unsigned char)*p) * 16777619u;
    return h | 1;
}

static void log_failure(const ip_dev* d, const char* what, const char* why)
{
    char text[1600];
    snprintf(text, sizeof text, "%s '%s': %s", what, d->name, why);
    if (failure_logged.exchange(text_hash(text)) != text_hash(text))
        log_msg(LOG_ERR, "dvdev_ip: %s", text);
}

static void log_running(const ip_dev* d)
{
    if (failure_logged.exchange(0) != 0)
        log_msg(LOG_NOTICE, "dvdev_ip: the stream to '%s' runs again", d->name);
}

/* libavformat's and libavcodec's own messages (errors only) into the log.
 * The callback is process-wide in those libraries. */
static void av_log_to_log(void* ptr, int level, const char* fmt, va_list args)
{
    if (level > AV_LOG_ERROR)
        return;
    char line[512];
    int prefix = 1;
    av_log_format_line2(ptr, level, fmt, args, line, sizeof line, &prefix);
    size_t n = strlen(line);
    while (n > 0 && line[n - 1] == '\n')
        line[--n] = '\0';
    if (n > 0)
        log_msg(LOG_WARNING, "dvdev_ip: %s", line);
}

static void route_av_log()
{
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(av_log_to_log);
}

/* ---- the encoder thread ---- */

static int interrupted(void* opaque)
{
    return ((ip_dev*)opaque)->stop.load();
}

static void set_opened(ip_dev* d, int outcome, const char* why)
{
    pthread_mutex_lock(&d->ring.lock);
    d->opened = outcome;
    if (why)
        snprintf(d->open_why, sizeof d->open_why, "%s", why);
    pthread_cond_broadcast(&d->work);
    pthread_mutex_unlock(&d->ring.lock);
}

/* Wait for a queued frame; its slot, or null when the device closes. */
static unsigned char* next_queued(ip_dev* d)
{
    pthread_mutex_lock(&d->ring.lock);
    while (!d->closing && d->queued == 0)
        pthread_cond_wait(&d->work, &d->ring.lock);
    unsigned char* frame = d->closing ? nullptr : d->queue + (size_t)d->first * DV_FRAME_SIZE;
    pthread_mutex_unlock(&d->ring.lock);
    return frame;
}

/* The frame at the queue's head was sent: its slot is free. */
static void pop_queued(ip_dev* d)
{
    pthread_mutex_lock(&d->ring.lock);
    d->first = (d->first + 1) % IP_QUEUE_FRAMES;
    d->queued--;
    d->late_logged = 0;
    pthread_mutex_unlock(&d->ring.lock);
}

static void* encoder_loop(void* arg)
{
    ip_dev* d = (ip_dev*)arg;
    pthread_setname_np(pthread_self(), "ip_enc");
    tsenc_interrupt interrupt = {interrupted, d};
    char why[256] = "";
    int error = 0;
    d->enc = tsenc_open(&settings, d->url.open, nullptr, nullptr, &interrupt, &error, why, sizeof why);
    set_opened(d, d->enc ? 1 : -1, why);
    if (!d->enc)
        return nullptr;
    int sent = 0;
    while (unsigned char* frame = next_queued(d)) {
        int rc = tsenc_frame(d->enc, frame);
        if (rc < 0) {
            if (!d->stop.load()) {
                char text[AV_ERROR_MAX_STRING_SIZE];
                av_strerror(rc, text, sizeof text);
                log_failure(d, "the stream failed, the output restarts the device:", text);
            }
            d->failed = rc;
            break;
        }
        pop_queued(d);
        if (!sent++)
            log_running(d);
    }
    return nullptr;
}

/* ---- the clock ---- */

/* One tick (ring lock held): send the oldest queued frame into the
 * encoder's queue, count a dropped frame when none is queued, or take
 * nothing while the encoder's queue is full. */
static void clock_tick(ip_dev* d, int late)
{
    if (!dvring_has_queued_locked(&d->ring)) {
        if (!late)
            dvring_count_drop_locked(&d->ring);
        return;
    }
    if (d->queued == IP_QUEUE_FRAMES) {
        if (!d->late_logged)
            log_msg(LOG_WARNING, "dvdev_ip: the encoder of '%s' is late: %d frames wait for it, the device stalls",
                    d->name, d->queued);
        d->late_logged = 1;
        return;
    }
    int frame = dvring_start_next_locked(&d->ring);
    int slot = (d->first + d->queued) % IP_QUEUE_FRAMES;
    memcpy(d->queue + (size_t)slot * DV_FRAME_SIZE, dvring_frame(&d->ring, frame), DV_FRAME_SIZE);
    dvring_release_locked(&d->ring);
    d->queued++;
    pthread_cond_signal(&d->work);
}

/* The due tick at `now` (ring lock held); the time to the next one, or -1
 * before the first frame. */
static int64_t clock_step(ip_dev* d, int64_t now)
{
    if (!d->ticking && d->ring.transmitting) {
        d->ticking = 1;
        d->clock_time.next_tick_ns = now;
        d->clock_time.last_tick_ns = now - FRAME_PERIOD_NS;
    }
    if (!d->ticking)
        return -1;
    int tick = dvdev_soft_clock_tick(&d->clock_time, now);
    if (tick != DVDEV_SOFT_NO_TICK)
        clock_tick(d, tick == DVDEV_SOFT_LATE_TICK);
    return d->clock_time.next_tick_ns > now ? d->clock_time.next_tick_ns - now : 0;
}

static void* clock_loop(void* arg)
{
    ip_dev* d = (ip_dev*)arg;
    pthread_setname_np(pthread_self(), "ip_clock");
    prctl(PR_SET_TIMERSLACK, CLOCK_TIMER_SLACK_NS, 0, 0, 0);
    for (;;) {
        pthread_mutex_lock(&d->ring.lock);
        int closing = d->closing;
        int64_t wait_ns = closing ? 0 : clock_step(d, mono_now_ns());
        pthread_mutex_unlock(&d->ring.lock);
        if (closing)
            break;
        pollfd wake = {d->handle, POLLIN, 0};
        timespec timeout = {(time_t)(wait_ns / 1000000000LL), (long)(wait_ns % 1000000000LL)};
        if (ppoll(&wake, 1, wait_ns >= 0 ? &timeout : nullptr, nullptr) > 0) {
            uint64_t count;
            if (read(d->handle, &count, sizeof count) < 0) {
                /* nothing to do: the counter was already read */
            }
        }
    }
    return nullptr;
}

static void wake_clock(ip_dev* d)
{
    uint64_t one = 1;
    if (write(d->handle, &one, sizeof one) < 0) {
        /* the counter is already non-zero: the clock wakes anyway */
    }
}

/* ---- open and close ---- */

/* Start a thread with every signal blocked, so signals go to the program's
 * own threads. */
static int start_thread(pthread_t* thread, void* (*loop)(void*), ip_dev* d)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(thread, nullptr, loop, d);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc == 0;
}

static void free_device(ip_dev* d)
{
    tsenc_close(d->enc);
    if (d->handle >= 0)
        close(d->handle);
    free(d->queue);
    pthread_cond_destroy(&d->work);
    dvring_free(&d->ring);
    delete d;
}

/* End the encoder thread (whatever it waits for) and join it. */
static void stop_encoder(ip_dev* d)
{
    d->stop = 1;
    pthread_mutex_lock(&d->ring.lock);
    d->closing = 1;
    pthread_cond_broadcast(&d->work);
    pthread_mutex_unlock(&d->ring.lock);
    pthread_join(d->encoder, nullptr);
}

/* End both threads, join them and free the device. */
static void shut_down(ip_dev* d, int clock_started)
{
    stop_encoder(d);
    if (clock_started) {
        wake_clock(d);
        pthread_join(d->clock, nullptr);
    }
    free_device(d);
}

/* Wait until the encoder thread has its stream open: 1; or 0 when the
 * open failed or did not finish within IP_OPEN_WAIT_MS (the thread is
 * then stopped and joined), with the reason logged and errno set. */
static int wait_for_stream(ip_dev* d)
{
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += IP_OPEN_WAIT_MS / 1000;
    deadline.tv_nsec += (IP_OPEN_WAIT_MS % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&d->ring.lock);
    while (d->opened == 0 && pthread_cond_timedwait(&d->work, &d->ring.lock, &deadline) == 0) {
    }
    int opened = d->opened;
    pthread_mutex_unlock(&d->ring.lock);
    if (opened == 1)
        return 1;
    stop_encoder(d);
    if (opened == 0) {
        log_failure(d, "cannot open", d->url.listener ? "no caller within a second" : "no answer within a second");
        errno = ETIMEDOUT;
    } else {
        log_failure(d, "cannot open", d->open_why);
        errno = ECONNREFUSED;
    }
    return 0;
}

static int add_to_table(ip_dev* d)
{
    pthread_mutex_lock(&table_lock);
    int slot = -1;
    for (int i = 0; i < MAX_DEVICES && slot < 0; i++)
        if (!devices[i]) {
            devices[i] = d;
            slot = i;
        }
    pthread_mutex_unlock(&table_lock);
    return slot >= 0;
}

static ip_dev* find_device(int dev)
{
    ip_dev* found = nullptr;
    pthread_mutex_lock(&table_lock);
    for (ip_dev* d : devices)
        if (d && d->handle == dev)
            found = d;
    pthread_mutex_unlock(&table_lock);
    return found;
}

int dvdev_ip_open(const char* name)
{
    static pthread_once_t av_log_once = PTHREAD_ONCE_INIT;
    pthread_once(&av_log_once, route_av_log);
    ip_dev* d = new (std::nothrow) ip_dev();
    if (!d) {
        errno = ENOMEM;
        return -1;
    }
    snprintf(d->name, sizeof d->name, "%s", name);
    dvring_setup(&d->ring);
    pthread_cond_init(&d->work, nullptr);
    d->handle = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    d->queue = (unsigned char*)malloc((size_t)IP_QUEUE_FRAMES * DV_FRAME_SIZE);
    char why[256];
    if (tsenc_url_parse(name, &d->url, why, sizeof why) <= 0 || d->handle < 0 || !d->queue) {
        int error = d->handle < 0 || !d->queue ? ENOMEM : EINVAL;
        free_device(d);
        errno = error;
        return -1;
    }
    if (!start_thread(&d->encoder, encoder_loop, d)) {
        free_device(d);
        errno = EAGAIN;
        return -1;
    }
    if (!wait_for_stream(d)) {
        int error = errno;
        free_device(d);
        errno = error;
        return -1;
    }
    int clock_started = start_thread(&d->clock, clock_loop, d);
    if (!clock_started || !add_to_table(d)) {
        shut_down(d, clock_started);
        errno = clock_started ? EMFILE : EAGAIN;
        return -1;
    }
    return d->handle;
}

int dvdev_ip_is(int dev)
{
    return dev >= 0 && find_device(dev) != nullptr;
}

/* The open device `dev`, or null with errno EBADF. */
static ip_dev* device_or_ebadf(int dev)
{
    ip_dev* d = find_device(dev);
    if (!d)
        errno = EBADF;
    return d;
}

int dvdev_ip_init(int dev, dv1394_init* init)
{
    ip_dev* d = device_or_ebadf(dev);
    return d ? dvring_init(&d->ring, init) : -1;
}

int dvdev_ip_get_status(int dev, dv1394_status* status)
{
    ip_dev* d = device_or_ebadf(dev);
    if (!d)
        return -1;
    if (d->failed.load() != 0) {
        errno = EIO;
        return -1;
    }
    return dvring_get_status(&d->ring, status);
}

int dvdev_ip_submit_frames(int dev, unsigned int n_frames)
{
    ip_dev* d = device_or_ebadf(dev);
    if (!d)
        return -1;
    int started = 0;
    int rc = dvring_submit(&d->ring, n_frames, &started);
    if (started)
        wake_clock(d);
    return rc;
}

void* dvdev_ip_mmap(int dev, size_t length)
{
    ip_dev* d = device_or_ebadf(dev);
    return d ? dvring_mmap(&d->ring, length) : MAP_FAILED;
}

int dvdev_ip_close(int dev)
{
    ip_dev* d = nullptr;
    pthread_mutex_lock(&table_lock);
    for (ip_dev*& entry : devices)
        if (entry && entry->handle == dev) {
            d = entry;
            entry = nullptr;
        }
    pthread_mutex_unlock(&table_lock);
    if (!d) {
        errno = EBADF;
        return -1;
    }
    shut_down(d, 1);
    return 0;
}
