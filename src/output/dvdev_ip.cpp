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
 * The encoding settings are the options of the instance the output serves
 * (its keep record), taken at each open.
 *
 * Threads: the device calls run on the caller's thread (the output
 * thread); each open device has a clock thread ('ip_clock', its transport,
 * dvdev_ring.h) and an encoder thread ('ip_enc') from open to close.  The
 * ring, the queue and the transport's closing flag are shared under the
 * ring's lock; the encoder's failure is an atomic.  No field of the
 * instance record is touched.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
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
#include "dvdev_soft.h"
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

struct ip_dev {
    dvdev base;
    dvdev_keep* keep;    /* the output's, or own_keep */
    dvdev_keep own_keep; /* for an output that keeps nothing */
    tsenc_settings settings; /* the encoding */
    char name[1024]; /* the device name, for the log */
    tsenc_url url;

    dv_ring ring;           /* its lock also guards the queue, the transport's closing flag and the open's outcome */
    dv_transport transport; /* the clock */

    /* the clock */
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

/* The encoding settings of the instance `keep` serves; the defaults for
 * none. */
static tsenc_settings settings_of(const dvdev_keep* keep)
{
    const instance_item* in = keep->instance;
    if (!in)
        return tsenc_settings{TSENC_VIDEO_KBPS_DEFAULT, TSENC_AUDIO_KBPS_DEFAULT, 0, 0};
    return tsenc_settings{in->cfg_ts_video_bitrate, in->cfg_ts_audio_bitrate, in->cfg_ts_mux_rate,
                          in->cfg_instance_no};
}

static ip_dev* of(dvdev* dev)
{
    return reinterpret_cast<ip_dev*>(dev);
}

static unsigned text_hash(const char* text)
{
    unsigned h = 2166136261u;
    for (const char* p = text; *p; p++)
        h = (h ^ (unsigned char)*p) * 16777619u;
    return h | 1;
}

/* A failure is logged once, not at every retry and restart: the keep
 * record holds a hash of the text last logged, 0 after the stream ran.  The
 * open's thread and the encoder thread never log at once (the open waits
 * for the encoder's outcome, the close joins it). */
static void log_failure(const ip_dev* d, const char* what, const char* why)
{
    char text[1600];
    snprintf(text, sizeof text, "%s '%s': %s", what, d->name, why);
    int hash = (int)text_hash(text);
    if (d->keep->failure_logged == hash)
        return;
    d->keep->failure_logged = hash;
    log_msg(LOG_ERR, "dvdev_ip: %s", text);
}

static void log_running(const ip_dev* d)
{
    int logged = d->keep->failure_logged;
    d->keep->failure_logged = 0;
    if (logged != 0)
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
    dvring_unlock(&d->ring);
}

/* Wait for a queued frame; its slot, or null when the device closes. */
static unsigned char* next_queued(ip_dev* d)
{
    pthread_mutex_lock(&d->ring.lock);
    while (!d->transport.closing && d->queued == 0)
        pthread_cond_wait(&d->work, &d->ring.lock);
    unsigned char* frame = d->transport.closing ? nullptr : d->queue + (size_t)d->first * DV_FRAME_SIZE;
    dvring_unlock(&d->ring);
    return frame;
}

/* The frame at the queue's head was sent: its slot is free. */
static void pop_queued(ip_dev* d)
{
    pthread_mutex_lock(&d->ring.lock);
    d->first = (d->first + 1) % IP_QUEUE_FRAMES;
    d->queued--;
    d->late_logged = 0;
    dvring_unlock(&d->ring);
}

static void* encoder_loop(void* arg)
{
    ip_dev* d = (ip_dev*)arg;
    tsenc_interrupt interrupt = {interrupted, d};
    char why[256] = "";
    int error = 0;
    d->enc = tsenc_open(&d->settings, d->url.open, nullptr, nullptr, &interrupt, &error, why, sizeof why);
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
    prctl(PR_SET_TIMERSLACK, CLOCK_TIMER_SLACK_NS, 0, 0, 0);
    for (;;) {
        pthread_mutex_lock(&d->ring.lock);
        int closing = d->transport.closing;
        int64_t wait_ns = closing ? 0 : clock_step(d, mono_now_ns());
        dvring_unlock(&d->ring);
        if (closing)
            break;
        pollfd wake = {d->transport.wake_fd, POLLIN, 0};
        timespec timeout = {(time_t)(wait_ns / 1000000000LL), (long)(wait_ns % 1000000000LL)};
        if (ppoll(&wake, 1, wait_ns >= 0 ? &timeout : nullptr, nullptr) > 0)
            dvtransport_drain(&d->transport);
    }
    return nullptr;
}

/* ---- open and close ---- */

/* Free the device; both threads have ended (the clock is stopped here). */
static void free_device(ip_dev* d)
{
    dvtransport_stop(&d->ring, &d->transport);
    tsenc_close(d->enc);
    free(d->queue);
    pthread_cond_destroy(&d->work);
    dvring_free(&d->ring);
    delete d;
}

/* End the encoder thread (whatever it waits for) and join it; the clock,
 * if it runs, ends with it at its next wake-up. */
static void stop_encoder(ip_dev* d)
{
    d->stop = 1;
    pthread_mutex_lock(&d->ring.lock);
    d->transport.closing = 1;
    pthread_cond_broadcast(&d->work);
    dvring_unlock(&d->ring);
    pthread_join(d->encoder, nullptr);
}

/* End both threads, join them and free the device. */
static void shut_down(ip_dev* d)
{
    stop_encoder(d);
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
    dvring_unlock(&d->ring);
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

/* Names with a scheme the stream encoder knows (udp://, srt://); a bad one
 * is refused by the start checks before any open. */
static int ip_takes(const char* name)
{
    char why[256];
    return tsenc_url_parse(name, nullptr, why, sizeof why) != TSENC_URL_NONE;
}

static dvdev* ip_open(const char* name, dvdev_keep* keep)
{
    static pthread_once_t av_log_once = PTHREAD_ONCE_INIT;
    pthread_once(&av_log_once, route_av_log);
    ip_dev* d = new (std::nothrow) ip_dev();
    if (!d) {
        errno = ENOMEM;
        return nullptr;
    }
    snprintf(d->name, sizeof d->name, "%s", name);
    dvdev_keep_init(&d->own_keep);
    d->keep = keep ? keep : &d->own_keep;
    d->settings = settings_of(d->keep);
    dvring_setup(&d->ring);
    d->ring.user_wakes = &d->keep->user_wakes;
    pthread_cond_init(&d->work, nullptr);
    int woken = dvtransport_setup(&d->transport);
    d->queue = (unsigned char*)malloc((size_t)IP_QUEUE_FRAMES * DV_FRAME_SIZE);
    char why[256];
    if (tsenc_url_parse(name, &d->url, why, sizeof why) <= 0 || !woken || !d->queue) {
        int error = !woken || !d->queue ? ENOMEM : EINVAL;
        free_device(d);
        errno = error;
        return nullptr;
    }
    if (!dvtransport_start_thread(&d->encoder, "ip_enc", encoder_loop, d)) {
        free_device(d);
        errno = EAGAIN;
        return nullptr;
    }
    if (!wait_for_stream(d)) {
        int error = errno;
        free_device(d);
        errno = error;
        return nullptr;
    }
    if (!dvtransport_start(&d->transport, "ip_clock", clock_loop, d)) {
        shut_down(d);
        errno = EAGAIN;
        return nullptr;
    }
    return &d->base;
}

static int ip_init(dvdev* dev, dv1394_init* init)
{
    return dvring_init(&of(dev)->ring, init);
}

static int ip_get_status(dvdev* dev, dv1394_status* status)
{
    ip_dev* d = of(dev);
    if (d->failed.load() != 0) {
        errno = EIO;
        return -1;
    }
    return dvring_get_status(&d->ring, status);
}

static int ip_submit_frames(dvdev* dev, unsigned int n_frames)
{
    ip_dev* d = of(dev);
    int started = 0;
    int rc = dvring_submit(&d->ring, n_frames, &started);
    if (started)
        dvtransport_wake(&d->transport);
    return rc;
}

static void* ip_mmap(dvdev* dev, size_t length)
{
    return dvring_mmap(&of(dev)->ring, length);
}

/* The clock's frame times are known: the user sleeps until the next one
 * has taken its frame, and is woken by the clock only when it is late. */
static int ip_wait_clear(dvdev* dev, int64_t until_ns)
{
    ip_dev* d = of(dev);
    return dvring_wait_clear_after(&d->ring, &d->clock_time.next_tick_ns, until_ns);
}

static int ip_close(dvdev* dev)
{
    shut_down(of(dev));
    return 0;
}

extern const dvdev_class dvdev_ip_class;
/* A stream sent to an address is no one's alone; a listener's port is
 * refused to a second listener by the system, and its open is retried. */
static int ip_identity(const char*, char*, size_t)
{
    return 0;
}

const dvdev_class dvdev_ip_class = {
    nullptr, ip_takes, ip_open, ip_init, ip_get_status, ip_submit_frames, ip_mmap, ip_close, ip_identity,
    ip_wait_clear,
};
