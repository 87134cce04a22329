/*
 * dvout.cpp -- the DV output: keeps a continuous PAL DV stream going out of
 * the output device and restarts the device by itself when it fails.
 *
 * A state machine of ten states opens the device, sets up the driver's ring,
 * maps it and then, for every free driver buffer, copies the frame cache's
 * active frame into it with a timecode stamped in and, when the same frame
 * is sent again, its sound silenced; then it submits the buffer and
 * tells the frame cache that the frame has gone out.
 *
 * The watchdog watches the device, not the thread (dvout_watch_status): a
 * failed call, a device that takes no frame for more than 80 ms while it
 * holds some, or frames dropped again and again while the ring is kept
 * filled give the device up: unmap, close, and open again at once; only a
 * device that cannot be opened, or fails again before it runs, is waited
 * for, one second, and longer once it has kept failing for ten seconds
 * (dvout_retry_delay).  A single run of dropped frames (the ring ran dry because the
 * thread was late) is logged, counted and refilled.  The block frames that
 * were in the device's ring when it was given up go out again after the
 * restart.  The thread ends only at the top of an OPENDEV step.
 *
 * With nothing to fill, the thread sleeps until the device clears its next
 * buffer (the emulating devices wake it then), or, at the latest, until
 * that buffer is due (an absolute time on the monotonic clock); over a
 * device that cannot wake it (dv1394), until just before the buffer is due,
 * then it looks in short steps.  Every turn of its loop sleeps, so it may
 * run at a real-time priority, which it is given when the process is
 * allowed one.
 *
 * Thread: 'dv_out' (loop_dvout).  Writes threads.dvout.running (on its way out),
 * dvout_state_txt, dvout_active, dvout_dropped_frames and dvout_restarts of
 * the instance record, and the timecode and silence into the frame ring's
 * active slot, which the frame cache holds for it between get_active_frame
 * and release_active_frame.
 */
#include "dvout.h"

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <libdv/dv.h>

#include "cacheman.h"
#include "dvdev.h"
#include "dvdev_fw.h"
#include "dvdev_soft.h"
#include "dvframe.h"
#include "korvane.h"
#include "log.h"
#include "modthread.h"
#include "mono.h"
#include "open_failure.h"
#include "pal.h"
#include "statectl.h"

enum {
    OPENDEV = 0,
    INITDEV = 1,
    MAPBUFS = 2,
    WAITFRM = 3,
    GETSTAT = 4,
    CPYDATA = 5,
    SUBMITF = 6,
    UMAPBUF = 7,
    ERRSLP = 8,
    CLOSEDEV = 9,
};

const char* const dvout_states_txt[10] = {"OPENDEV", "INITDEV", "MAPBUFS", "WAITFRM", "GETSTAT",
                                          "CPYDATA", "SUBMITF", "UMAPBUF", "ERRSLP",  "CLOSEDEV"};

#define MAX_RINGBUFFERS 10
/* A device holding frames that takes none for longer than this has stalled. */
#define WATCHDOG_MS 80
/* Dropped frames that go on for longer than this while the ring is kept
 * filled mean a device that does not recover. */
#define DROPPING_MS 200
/* A run of dropped frames is over after this long without one. */
#define RECOVERED_MS 80
/* A device that cannot wake the thread when it clears a buffer: the wait
 * for a free buffer ends this long before it is due; from then on the
 * status is read every POLL_STEP_MS. */
#define WAKE_EARLY_MS 2
#define POLL_STEP_MS 1
/* A device that wakes the thread when it clears a buffer: the sleep ends
 * by itself this long after the buffer is due (a device's own clock is a
 * little late now and then, and its wake-up then comes first), and from
 * then on the status is read this often, for the watchdog. */
#define OVERDUE_STEP_MS 10
/* The output thread's real-time priority (SCHED_RR), where it may have one;
 * above every other thread of the machine's ordinary work, and the number
 * the unit's LimitRTPRIO= grants. */
#define OUTPUT_RT_PRIORITY 10

static const modthread_names names_dvout = {"start_dvout", "stop_dvout", "dv_out", "dv_out", "dv_out",
                                            "start_dvout: Unable to start 'dv_out' thread!"};

/* The output's own state, one per instance record (instance->dvout). */
struct dvout_state {
    int state;
    dvdev* dv_dev;
    unsigned char* mapped_buffer;
    unsigned char* mapped_buffers[MAX_RINGBUFFERS];
    dv1394_init dv_init_data;
    dv1394_status dv_status;

    /* Kept across device restarts. */
    dvdev_keep keep; /* what the device carries from one opening to the next */
    /* The ring buffer of the previous frame sent, and the one last
     * silenced: a buffer sent twice in a row holds the same frame (the frame
     * cache never rewrites a buffer the output holds, and a new cue puts a
     * different buffer into slot 0). */
    const unsigned char* previous_frame;
    const unsigned char* silenced_frame;
    unsigned int n_buffers; /* driver buffers: cfg_dv_ringbuffers, 1..10 */

    /* Of one opening of the device. */
    dvout_watch watch;
    /* Per driver buffer: the frame copied into it moved the frame ring on
     * (a block frame), so it is sent again if the device is given up with
     * it. */
    unsigned char buffer_advanced[MAX_RINGBUFFERS];
    int copied_since_status;        /* a frame was copied after the last status read */
    int restarting;                 /* the device was given up after a fault */
    int64_t given_up_ms;            /* >0: when a device was given up, until one takes a frame again */
    int unsubmitted;                /* block frames copied whose submit failed */
    unsigned int copies_since_wait; /* frames copied since the thread last slept */
    int64_t wake_at_ms;             /* >0: the loop sleeps until then before the next step */
    int wait_clear;                 /* that sleep ends as soon as the device clears a buffer */
    dvout_retry retry;              /* when the device is opened again */
    int64_t delay_logged_ms;        /* the retry wait last logged */
};

/* The output state of `instance`, made at its first use (by start_dvout
 * before the thread runs, or by dvout_begin in a test) and freed by
 * dvout_end. */
static dvout_state* state_of(instance_item* instance)
{
    if (!instance->dvout) {
        instance->dvout = new dvout_state{};
        dvdev_keep_init(&instance->dvout->keep);
        instance->dvout->keep.instance = instance;
    }
    return instance->dvout;
}

static void free_state(instance_item* instance)
{
    if (!instance->dvout)
        return;
    dvdev_keep_release(&instance->dvout->keep);
    delete instance->dvout;
    instance->dvout = nullptr;
}

/* Move to `next`.  Every change of state goes through here. */
static void go(dvout_state* o, int next)
{
    o->state = next;
}

/* Log "loop_dvout: [<state name>] <what> at <now>": `fmt` is the text after
 * the state name up to the stamp, its trailing space included (most of these
 * messages have two spaces before "at"). */
#define DVOUT_LOG_LEVEL(level, name, now, fmt, ...) \
    log_msg(level, "loop_dvout: [%s] " fmt LOG_AT, name, ##__VA_ARGS__, LOG_AT_ARGS(now))
#define DVOUT_LOG(name, now, fmt, ...) DVOUT_LOG_LEVEL(LOG_NOTICE, name, now, fmt, ##__VA_ARGS__)

/* ---- the watchdog ---- */

void dvout_watch_start(dvout_watch* w, unsigned int ring_buffers, int64_t now_ms)
{
    w->last_read_ms = now_ms;
    w->taken_ms = now_ms;
    w->seen_active = -1;
    w->seen_clear = ring_buffers;
    w->still_ms = 0;
    w->dropping_ms = -1;
    w->quiet_ms = 0;
    w->took_any = 0;
}

void dvout_watch_submitted(dvout_watch* w)
{
    if (w->seen_clear > 0)
        w->seen_clear--;
}

int dvout_watch_status(dvout_watch* w, const dv1394_status* status, unsigned int ring_buffers, int64_t now_ms)
{
    int64_t gap = now_ms - w->last_read_ms;
    int64_t watched = gap < 0 ? 0 : gap > PAL_MS_PER_FRAME ? PAL_MS_PER_FRAME : gap;
    w->last_read_ms = now_ms;

    bool queued = status->n_clear_frames < ring_buffers;
    bool took = status->active_frame != w->seen_active || status->n_clear_frames > w->seen_clear;
    w->seen_active = status->active_frame;
    w->seen_clear = status->n_clear_frames;
    if (took)
        w->took_any = 1;
    if (took || !queued) {
        w->still_ms = 0;
        w->taken_ms = now_ms;
    } else {
        w->still_ms += watched;
    }

    if (status->dropped_frames != 0) {
        w->dropping_ms = w->dropping_ms < 0 ? 0 : w->dropping_ms + watched;
        w->quiet_ms = 0;
    } else if (w->dropping_ms >= 0) {
        w->dropping_ms += watched;
        w->quiet_ms += watched;
        if (w->quiet_ms > RECOVERED_MS)
            w->dropping_ms = -1;
    }

    if (w->still_ms > WATCHDOG_MS)
        return DVOUT_WATCH_STALLED;
    if (status->dropped_frames != 0)
        return w->dropping_ms > DROPPING_MS ? DVOUT_WATCH_DROPPING : DVOUT_WATCH_DROPPED;
    return DVOUT_WATCH_OK;
}

/* ---- retrying ---- */

int64_t dvout_retry_delay(dvout_retry* r, int ran, int64_t now_ms)
{
    bool again_soon = r->reopened_at_once && now_ms - r->at_once_ms < DVOUT_RETRY_SETTLE_MS;
    if (ran && !again_soon) {
        r->delay_ms = 0;
        r->at_once_ms = now_ms;
        r->reopened_at_once = 1;
        return 0;
    }
    if (r->delay_ms == 0) {
        r->failing_ms = now_ms;
        r->delay_ms = DVOUT_RETRY_FIRST_MS;
    } else if (now_ms - r->failing_ms >= DVOUT_RETRY_STEADY_MS) {
        r->delay_ms = r->delay_ms * 2 > DVOUT_RETRY_MAX_MS ? DVOUT_RETRY_MAX_MS : r->delay_ms * 2;
    }
    return r->delay_ms;
}

/* ---- the state machine ---- */

static void fill_init_data(dvout_state* o, const instance_item* instance)
{
    int n = instance->cfg_dv_ringbuffers;
    /* The command line refuses values outside 1..10; hold the line here too,
     * since mapped_buffers has room for ten. */
    o->n_buffers = (unsigned int)(n < 1 ? 1 : n > MAX_RINGBUFFERS ? MAX_RINGBUFFERS : n);
    memset(&o->dv_init_data, 0, sizeof o->dv_init_data);
    o->dv_init_data.api_version = DV1394_API_VERSION;
    o->dv_init_data.channel = 99;
    o->dv_init_data.n_frames = o->n_buffers;
    o->dv_init_data.format = DV1394_PAL;
    o->dv_init_data.cip_n = 0;
    o->dv_init_data.cip_d = 0;
    o->dv_init_data.syt_offset = 0;
}

/* A device just opened holds nothing of ours. */
static void forget_device_ring(dvout_state* o, int64_t now_ms)
{
    memset(&o->dv_status, 0, sizeof o->dv_status);
    o->dv_status.n_clear_frames = o->n_buffers;
    memset(o->buffer_advanced, 0, sizeof o->buffer_advanced);
    o->copied_since_status = 0;
    o->restarting = 0;
    o->unsubmitted = 0;
    o->copies_since_wait = 0;
    o->wake_at_ms = 0;
    o->wait_clear = 0;
    dvout_watch_start(&o->watch, o->n_buffers, now_ms);
}

void dvout_begin(instance_item* instance, int64_t now_ms)
{
    dvout_state* o = state_of(instance);
    fill_init_data(o, instance);
    o->mapped_buffer = (unsigned char*)MAP_FAILED;
    o->dv_dev = nullptr;
    o->previous_frame = nullptr;
    o->silenced_frame = nullptr;
    forget_device_ring(o, now_ms);
    log_msg(LOG_NOTICE, "loop_dvout: started");
    go(o, OPENDEV);
    instance->dvout_state_txt = dvout_states_txt[OPENDEV];
    instance->dvout_active = 0;
}

void dvout_end(instance_item* instance)
{
    free_state(instance);
    instance->threads.dvout.running = 0;
    log_msg(LOG_NOTICE, "loop_dvout: finished");
}

/* Copy the ring's active frame into the driver's next free buffer: stamp the
 * timecode, silence a frame sent again (once, in its buffer: every repeat is
 * silent, the first send keeps its sound), copy.  The
 * frame cache is told that the frame went out whether or not there was one. */
static void copy_frame(instance_item* instance)
{
    dvout_state* o = state_of(instance);
    long slot = 0;
    unsigned int buffer = o->dv_status.first_clear_frame % o->n_buffers;
    unsigned char* p = get_active_frame(instance, &slot);
    if (p) {
        dv_encode_timecode(p, 1, instance->cacheman_frames_loaded);
        if (p != o->previous_frame) {
            o->previous_frame = p;
            o->silenced_frame = nullptr;
        } else if (p != o->silenced_frame) {
            o->silenced_frame = p;
            dvframe_silence(p);
        }
        memcpy(o->mapped_buffers[buffer], p, DV_FRAME_SIZE);
    }
    release_active_frame(instance);
    o->buffer_advanced[buffer] = (unsigned char)mark_active_frame_clear(instance);
    o->copied_since_status = 1;
    o->copies_since_wait++;
}

/* Block frames that went to the device but not out of it: the buffers the
 * last status still counted as queued, one copied after that status, and
 * one whose submit failed. */
static int frames_left_in_device(const dvout_state* o)
{
    unsigned int clear = o->dv_status.n_clear_frames < o->n_buffers ? o->dv_status.n_clear_frames : o->n_buffers;
    unsigned int first = o->dv_status.first_clear_frame;
    int left = o->unsubmitted;
    for (unsigned int i = clear; i < o->n_buffers; i++)
        left += o->buffer_advanced[(first + i) % o->n_buffers];
    if (o->copied_since_status && !o->unsubmitted)
        left += o->buffer_advanced[first % o->n_buffers];
    return left;
}

/* Give the device up after a fault (the reason is logged by the caller). */
static void give_up_device(instance_item* instance)
{
    dvout_state* o = state_of(instance);
    instance->dvout_restarts += 1;
    o->restarting = 1;
    if (o->given_up_ms == 0)
        o->given_up_ms = mono_now_ms();
    go(o, UMAPBUF);
}

/* The first frame a device takes after one was given up: said once, so a
 * restart shorter than anyone's look at the output is on record too. */
static void note_running_again(dvout_state* o, const timeval& now, int64_t now_ms)
{
    if (o->given_up_ms == 0 || !o->watch.took_any)
        return;
    DVOUT_LOG("GETSTAT", now, "device running again, %ld ms after it was given up ", (long)(now_ms - o->given_up_ms));
    o->given_up_ms = 0;
}

/* Just before a device given up is closed (it may have sent more of its
 * ring since, to a viewer back within the second's sleep): the block
 * frames it still holds are thrown away with it, so the frame ring moves
 * back to send them again. */
static void take_back_frames_left(instance_item* instance, const timeval& now)
{
    dvout_state* o = state_of(instance);
    if (dvdev_get_status(o->dv_dev, &o->dv_status) == 0)
        o->copied_since_status = 0;
    int left = frames_left_in_device(o);
    int back = left > 0 ? rewind_active_frame(instance, left) : 0;
    o->unsubmitted = 0;
    if (back > 0)
        DVOUT_LOG("CLOSEDEV", now, "%d block frames left in the device go out again after the restart ", back);
}

/* The node whose permissions decide an open of the device `name`: the path
 * of a software device or a dv1394 node; for a FireWire card the first
 * /dev/fw* node this user may not open, as libraw1394 passes over those and
 * then finds no card (`fw_denied` set); nullptr when there is none. */
static const char* permission_node(const char* name, char* node, size_t size, bool* fw_denied)
{
    *fw_denied = false;
    size_t prefix = strlen(DVDEV_SOFT_PREFIX);
    if (strncmp(name, DVDEV_SOFT_PREFIX, prefix) == 0)
        return name + prefix;
    if (dvdev_fw_name(name, nullptr, nullptr) == 0)
        return name;
    DIR* dev = opendir("/dev");
    if (!dev)
        return nullptr;
    const char* found = nullptr;
    while (const dirent* entry = readdir(dev)) {
        if (strncmp(entry->d_name, "fw", 2) != 0 || !entry->d_name[2] ||
            strspn(entry->d_name + 2, "0123456789") != strlen(entry->d_name + 2))
            continue;
        snprintf(node, size, "/dev/%s", entry->d_name);
        if (access(node, R_OK | W_OK) != 0) {
            found = node;
            *fw_denied = true;
            break;
        }
    }
    closedir(dev);
    return found;
}

/* Why the device `name` could not be opened (errno `err`), for the log.
 * libraw1394 reports a card that is not there as an invalid argument: that
 * is said in words. */
static void open_failure_text(const char* name, int err, char* text, size_t size)
{
    char node[300];
    bool fw_denied = false;
    const char* path = permission_node(name, node, sizeof node, &fw_denied);
    int port = 0;
    if (dvdev_fw_name(name, &port, nullptr) == 1 && !fw_denied && err != EBUSY && !dvdev_fw_card_present(port)) {
        snprintf(text, size, "%s: no FireWire card %d on this machine", strerror(err), port);
        return;
    }
    describe_open_failure(err, path, fw_denied && err != EBUSY, text, size);
}

static void step_opendev(instance_item* instance, const timeval& now, int64_t now_ms)
{
    dvout_state* o = state_of(instance);
    forget_device_ring(o, now_ms);
    o->dv_dev = dvdev_open(instance->cfg_dv_dev_name, &o->keep);
    if (!o->dv_dev) {
        char why[640];
        open_failure_text(instance->cfg_dv_dev_name, errno, why, sizeof why);
        go(o, ERRSLP);
        DVOUT_LOG("OPENDEV", now, "failed to open device '%s' (%s) ", instance->cfg_dv_dev_name, why);
    } else {
        go(o, INITDEV);
        DVOUT_LOG("OPENDEV", now, "success open device '%s' ", instance->cfg_dv_dev_name);
    }
}

static void step_initdev(dvout_state* o, const timeval& now)
{
    int rc = dvdev_init(o->dv_dev, &o->dv_init_data);
    if (rc < 0) {
        go(o, ERRSLP);
        DVOUT_LOG("INITDEV", now, "failed to DV1394_IOC_INIT result: '%d' ", rc);
    } else {
        go(o, MAPBUFS);
        DVOUT_LOG("INITDEV", now, "success DV1394_IOC_INIT");
    }
}

static void step_mapbufs(dvout_state* o, const timeval& now, int64_t now_ms)
{
    o->mapped_buffer = (unsigned char*)dvdev_mmap(o->dv_dev, (size_t)o->n_buffers * DV_FRAME_SIZE);
    if (o->mapped_buffer == (unsigned char*)MAP_FAILED) {
        go(o, UMAPBUF);
        DVOUT_LOG("MAPBUFS", now, "failed to map buffer");
        return;
    }
    for (unsigned int i = 0; i < o->n_buffers; i++)
        o->mapped_buffers[i] = o->mapped_buffer + (size_t)i * DV_FRAME_SIZE;
    dvout_watch_start(&o->watch, o->n_buffers, now_ms);
    go(o, WAITFRM);
}

/* Nothing to fill: sleep until the device's next buffer is due, one frame
 * period after a frame was last seen taken.  A device that wakes the thread
 * when it clears a buffer is slept on until it does, or at the latest
 * OVERDUE_STEP_MS past that time (and then for OVERDUE_STEP_MS at a time),
 * so the thread wakes once a frame; for one that cannot, the sleep ends
 * just before the buffer is due and the status is then read every poll
 * step.  A ring still holding clear buffers
 * (a late thread that filled a ring's worth in one go) is never waited on
 * for a clear one. */
static void wait_for_buffer(dvout_state* o, int64_t now_ms)
{
    o->wait_clear = o->dv_status.n_clear_frames == 0 && dvdev_can_wait(o->dv_dev);
    int64_t due = o->watch.taken_ms + PAL_MS_PER_FRAME + (o->wait_clear ? OVERDUE_STEP_MS : -WAKE_EARLY_MS);
    int64_t step = o->wait_clear ? OVERDUE_STEP_MS : POLL_STEP_MS;
    o->wake_at_ms = due > now_ms ? due : now_ms + step;
    o->copies_since_wait = 0;
}

static void step_getstat(instance_item* instance, const timeval& now, int64_t now_ms)
{
    dvout_state* o = state_of(instance);
    int rc = dvdev_get_status(o->dv_dev, &o->dv_status);
    if (rc < 0) {
        DVOUT_LOG("GETSTAT", now, "failed DV1394_IOC_GET_STATUS result: '%d' ", rc);
        give_up_device(instance);
        return;
    }
    o->copied_since_status = 0;
    instance->dvout_viewer_late = o->keep.late_episodes.load();
    instance->dvout_viewer_late_ms = o->keep.late_ms.load();
    int dropped = (int)o->dv_status.dropped_frames;
    if (dropped != 0)
        instance->dvout_dropped_frames += dropped;
    switch (dvout_watch_status(&o->watch, &o->dv_status, o->n_buffers, now_ms)) {
    case DVOUT_WATCH_STALLED:
        DVOUT_LOG_LEVEL(LOG_WARNING, "GETSTAT", now,
                        "device stalled: no frame taken for %ld ms with %u frames queued, restarting it ",
                        (long)o->watch.still_ms, o->n_buffers - o->dv_status.n_clear_frames);
        give_up_device(instance);
        return;
    case DVOUT_WATCH_DROPPING:
        DVOUT_LOG_LEVEL(LOG_WARNING, "GETSTAT", now,
                        "dropped_frames='%d', frames dropped for %ld ms with the ring kept filled, restarting the "
                        "device ",
                        dropped, (long)o->watch.dropping_ms);
        give_up_device(instance);
        return;
    case DVOUT_WATCH_DROPPED:
        DVOUT_LOG("GETSTAT", now, "dropped_frames='%d' ", dropped);
        break;
    }
    note_running_again(o, now, now_ms);
    /* A thread woken late fills every buffer freed meanwhile; more than a
     * ring's worth in one go would be a device gone wrong, and a real-time
     * thread must not spin on it. */
    if (o->dv_status.n_clear_frames != 0 && o->copies_since_wait < o->n_buffers)
        go(o, CPYDATA);
    else
        wait_for_buffer(o, now_ms);
}

/* The state controller reads dvout_active ("the device is running"): it is
 * woken when that changes (a fault, the device running again), never per
 * frame. */
static void set_active(instance_item* instance, int active)
{
    if (instance->dvout_active.load() == active)
        return;
    instance->dvout_active = active;
    statectl_wake(instance);
}

static void step_cpydata(instance_item* instance, const timeval& now)
{
    dvout_state* o = state_of(instance);
    set_active(instance, 1);
    if (!instance->threads.dvout.running || instance->f_exit) {
        go(o, UMAPBUF);
        DVOUT_LOG("UMAPBUF", now, "exiting... ");
        return;
    }
    copy_frame(instance);
    go(o, SUBMITF);
}

static void step_submitf(instance_item* instance, const timeval& now)
{
    dvout_state* o = state_of(instance);
    int rc = dvdev_submit_frames(o->dv_dev, 1);
    if (rc < 0) {
        DVOUT_LOG("SUBMITF", now, "failed DV1394_IOC_SUBMIT_FRAMES result: '%d' ", rc);
        o->unsubmitted = o->buffer_advanced[o->dv_status.first_clear_frame % o->n_buffers];
        give_up_device(instance);
    } else {
        dvout_watch_submitted(&o->watch);
        instance->counters.frames_sent++;
        go(o, GETSTAT);
    }
}

static void step_umapbuf(instance_item* instance, const timeval& now)
{
    dvout_state* o = state_of(instance);
    DVOUT_LOG("UMAPBUF", now, "exiting... ");
    set_active(instance, 0);
    if (o->mapped_buffer != (unsigned char*)MAP_FAILED) {
        dvdev_munmap(o->mapped_buffer, (size_t)o->n_buffers * DV_FRAME_SIZE);
        o->mapped_buffer = (unsigned char*)MAP_FAILED;
    }
    go(o, ERRSLP);
}

/* The wait before the device is closed: the wind-down's second when the
 * thread ends (the device sends what its ring holds; the thread then ends in
 * OPENDEV), none for a device that ran until it was given up, else the
 * retry's wait, its length logged when it changes; then the device is
 * opened again. */
static void step_errslp(instance_item* instance, const timeval& now, int64_t now_ms)
{
    dvout_state* o = state_of(instance);
    int64_t delay = DVOUT_RETRY_FIRST_MS;
    if (instance->threads.dvout.running && !instance->f_exit) {
        delay = dvout_retry_delay(&o->retry, o->restarting && o->watch.took_any, now_ms);
        if (delay != 0 && delay != o->delay_logged_ms)
            DVOUT_LOG("ERRSLP", now, "the device is tried again every %ld ms while it fails ", (long)delay);
        o->delay_logged_ms = delay;
    }
    if (delay > 0)
        o->wake_at_ms = now_ms + delay;
    go(o, CLOSEDEV);
    if (!instance->threads.dvout.running || instance->f_exit)
        DVOUT_LOG("CLOSEDEV", now, "closing the device: the output stops ");
    else
        DVOUT_LOG("CLOSEDEV", now, "closing the device to open it again ");
}

static void step_closedev(instance_item* instance, const timeval& now)
{
    dvout_state* o = state_of(instance);
    if (o->restarting && o->dv_dev)
        take_back_frames_left(instance, now);
    o->restarting = 0;
    if (o->dv_dev)
        dvdev_close(o->dv_dev);
    o->dv_dev = nullptr;
    go(o, OPENDEV);
}

int dvout_step(instance_item* instance, const timeval& now, int64_t now_ms)
{
    dvout_state* o = state_of(instance);
    if (o->state == OPENDEV && (!instance->threads.dvout.running || instance->f_exit))
        return 0;
    instance->dvout_state_txt = dvout_states_txt[o->state];
    switch (o->state) {
    case OPENDEV: step_opendev(instance, now, now_ms); break;
    case INITDEV: step_initdev(o, now); break;
    case MAPBUFS: step_mapbufs(o, now, now_ms); break;
    case WAITFRM: go(o, GETSTAT); break;
    case GETSTAT: step_getstat(instance, now, now_ms); break;
    case CPYDATA: step_cpydata(instance, now); break;
    case SUBMITF: step_submitf(instance, now); break;
    case UMAPBUF: step_umapbuf(instance, now); break;
    case ERRSLP: step_errslp(instance, now, now_ms); break;
    case CLOSEDEV: step_closedev(instance, now); break;
    }
    return 1;
}

int64_t dvout_wake_at_ms(instance_item* instance)
{
    dvout_state* o = state_of(instance);
    return o->wake_at_ms;
}

/* Sleep until the monotonic time `at_ms`. */
static void sleep_until_ms(int64_t at_ms)
{
    timespec at = mono_deadline(at_ms * 1000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

/* The sleep the last step planned (at most a frame period or two when it
 * waits for a buffer): until the time, or until the device clears one. */
static void sleep_planned(instance_item* instance, dvout_state* o)
{
    if (o->wait_clear) {
        dvdev_wait_clear(o->dv_dev, o->wake_at_ms * 1000000);
        o->wait_clear = 0;
        return;
    }
    /* A long wait (a device that keeps failing) is slept in parts of
     * at most a second, so a stop is not kept waiting. */
    while (o->wake_at_ms > 0) {
        bool stopping = !instance->threads.dvout.running || instance->f_exit;
        int64_t until = o->wake_at_ms;
        int64_t part = mono_now_ms() + 1000;
        if (until > part)
            until = part;
        sleep_until_ms(until);
        if (until >= o->wake_at_ms || stopping)
            break;
        instance->beat_dvout.beat();
    }
}

void* loop_dvout(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    pthread_setname_np(pthread_self(), "dv_out");
    /* Its own fine timer slack, and no CPU shared with the instance's
     * polling threads: this is the one thread whose lateness goes on air. */
    modthread_set_timer_slack(MODTHREAD_SLACK_OUTPUT_NS);
    dvout_begin(instance, mono_now_ms());
    dvout_state* o = state_of(instance);
    for (;;) {
        instance->beat_dvout.beat();
        timeval now;
        gettimeofday(&now, nullptr);
        if (!dvout_step(instance, now, mono_now_ms()))
            break;
        if (o->wake_at_ms > 0)
            sleep_planned(instance, o);
        o->wake_at_ms = 0;
    }
    dvout_end(instance);
    return nullptr;
}

/* ---- scheduling ---- */

static int has_cap_sys_nice()
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return 0;
    return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

/* Make the output thread's SCHED_RR effective, at OUTPUT_RT_PRIORITY, when
 * the process may ask for it (RLIMIT_RTPRIO or CAP_SYS_NICE); else the
 * thread keeps the process's normal scheduling.  Logged once per start. */
static void choose_output_scheduling(instance_item* instance)
{
    rlimit limit;
    bool by_limit = getrlimit(RLIMIT_RTPRIO, &limit) == 0 &&
                    (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= (rlim_t)OUTPUT_RT_PRIORITY);
    if (!by_limit && !has_cap_sys_nice()) {
        log_msg(LOG_NOTICE,
                "start_dvout: 'dv_out' runs with normal scheduling: real-time priority needs RLIMIT_RTPRIO %d or "
                "CAP_SYS_NICE",
                OUTPUT_RT_PRIORITY);
        return;
    }
    sched_param param = {};
    param.sched_priority = OUTPUT_RT_PRIORITY;
    pthread_attr_setinheritsched(&instance->threads.dvout.attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&instance->threads.dvout.attr, SCHED_RR);
    pthread_attr_setschedparam(&instance->threads.dvout.attr, &param);
    log_msg(LOG_NOTICE, "start_dvout: 'dv_out' runs with real-time priority %d (SCHED_RR)", OUTPUT_RT_PRIORITY);
}

int dvout_claim(instance_item* instance)
{
    dvout_state* o = state_of(instance);
    if (o->keep.claim_fd >= 0 || dvdev_claim(instance->cfg_dv_dev_name, &o->keep) || errno == 0)
        return 1;
    if (errno == EADDRINUSE) {
        log_refuse("--dv-dev-name=%s is the output of another korvane instance (an output belongs to one instance)",
                   instance->cfg_dv_dev_name);
        free_state(instance);
        return 0;
    }
    char text[128];
    log_msg(LOG_WARNING, "dvout: the output '%s' could not be claimed for this instance: %s",
            instance->cfg_dv_dev_name, strerror_r(errno, text, sizeof text));
    return 1;
}

int start_dvout(instance_item* instance)
{
    choose_output_scheduling(instance);
    state_of(instance);
    if (modthread_start(&instance->threads.dvout, &names_dvout, loop_dvout, instance))
        return 1;
    free_state(instance);
    return 0;
}

int stop_dvout(instance_item* instance)
{
    return modthread_stop(&instance->threads.dvout, &names_dvout);
}
