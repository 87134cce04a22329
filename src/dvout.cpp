/*
 * dvout.cpp -- the DV output: keeps a continuous PAL DV stream going out of
 * the output device and restarts the device by itself on any fault.
 *
 * A state machine of ten states opens the device, sets up the driver's ring,
 * maps it and then, for every free driver buffer, copies the frame cache's
 * active frame into it with a timecode stamped in and, when the same ring
 * slot is sent again, its sound silenced; then it submits the buffer and
 * tells the frame cache that the frame has gone out.  A failed call, a
 * dropped frame or more than 80 ms without a copy give the device up: unmap,
 * one second's sleep, close, and open again.  The thread ends only at the
 * top of an OPENDEV step.
 *
 * Thread: 'dv_out' (loop_dvout).  Writes dvout_running (on its way out),
 * dvout_state_txt and dvout_active of the instance record, and the timecode
 * and silence into the frame ring's active slot, which the frame cache holds
 * for it between get_active_frame and release_active_frame.
 */
#include "dvout.h"

#include <pthread.h>

#include <cstring>
#include <ctime>

#include <libdv/dv.h>

#include "cacheman.h"
#include "dvdev.h"
#include "korvane.h"
#include "libdv_audio.h"
#include "log.h"
#include "modthread.h"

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
/* Longest time without a copy before the device counts as stalled. */
#define WATCHDOG_MS 80
/* The status poll sleeps 1 us.  The thread's timer slack (10 ms while a
 * block is cued or plays, 20 ms between blocks) lets the kernel stretch those
 * sleeps, so the thread wakes 50 to 100 times a second instead of tens of
 * thousands, while a freed driver buffer is still refilled well within the
 * 40 ms frame that the device's next buffer takes to go out, and the 80 ms
 * watchdog stays far off. */

static modthread thread_dvout = {&prg.dvout_thread, &prg.dvout_attr, &prg.dvout_running, false};
static const modthread_names names_dvout = {"start_dvout", "stop_dvout", "dv_out", "dv_out", "dv_out",
                                            "start_dvout: Unable to start 'dv_out' thread!"};

static int state;
static int dv_dev = -1;
static unsigned char* mapped_buffer = (unsigned char*)MAP_FAILED;
static unsigned char* mapped_buffers[MAX_RINGBUFFERS];
static dv1394_init dv_init_data;
static dv1394_status dv_status;
static dv_enc_audio_info_t MUTE;

/* Locals of the thread that outlive device restarts. */
static int64_t last_copy_ms;   /* monotonic time of the last copy (or open) */
static long previous_slot;     /* ring slot of the previous frame sent */
static long silenced_slot;     /* ring slot whose sound was last silenced */
static unsigned int n_buffers; /* driver buffers: cfg_dv_ringbuffers, 1..10 */

int64_t dvout_mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Move to `next`.  Every change of state goes through here. */
static void go(int next)
{
    state = next;
}

/* Log "loop_dvout: [<state name>] <what>  at <now>" style messages: the text
 * after the state name is given whole, " at %ld.%.6ld" included. */
#define DVOUT_LOG(name, now, fmt, ...) \
    log_msg(LOG_NOTICE, "loop_dvout: [%s] " fmt, name, ##__VA_ARGS__, (long)(now).tv_sec, (long)(now).tv_usec)

static void fill_mute()
{
    memset(&MUTE, 0, sizeof MUTE);
    MUTE.channels = 2;
    MUTE.frequency = 48000;
    MUTE.bitspersample = 16;
    MUTE.bytealignment = 2;
    MUTE.bytespersecond = MUTE.frequency * MUTE.channels * MUTE.bytealignment;
    MUTE.bytesperframe = MUTE.bytespersecond / 25;
}

static void fill_init_data(const instance_item* instance)
{
    int n = instance->cfg_dv_ringbuffers;
    /* The command line refuses values outside 1..10; hold the line here too,
     * since mapped_buffers has room for ten. */
    n_buffers = (unsigned int)(n < 1 ? 1 : n > MAX_RINGBUFFERS ? MAX_RINGBUFFERS : n);
    memset(&dv_init_data, 0, sizeof dv_init_data);
    dv_init_data.api_version = DV1394_API_VERSION;
    dv_init_data.channel = 99;
    dv_init_data.n_frames = n_buffers;
    dv_init_data.format = DV1394_PAL;
    dv_init_data.cip_n = 0;
    dv_init_data.cip_d = 0;
    dv_init_data.syt_offset = 0;
}

void dvout_begin(instance_item* instance, int64_t now_ms)
{
    fill_mute();
    fill_init_data(instance);
    memset(&dv_status, 0, sizeof dv_status);
    mapped_buffer = (unsigned char*)MAP_FAILED;
    dv_dev = -1;
    previous_slot = 0;
    silenced_slot = -1;
    log_msg(LOG_NOTICE, "loop_dvout: started");
    go(OPENDEV);
    instance->dvout_state_txt = dvout_states_txt[OPENDEV];
    instance->dvout_active = 0;
    last_copy_ms = now_ms;
}

void dvout_end(instance_item* instance)
{
    instance->dvout_running = 0;
    log_msg(LOG_NOTICE, "loop_dvout: finished");
}

/* Copy the ring's active frame into the driver's next free buffer: stamp the
 * timecode, silence a slot sent again (once, in the slot itself), copy.  The
 * frame cache is told that the frame went out whether or not there was one. */
static void copy_frame(instance_item* instance)
{
    long slot = 0;
    unsigned char* p = get_active_frame(instance, &slot);
    if (p) {
        dv_encode_timecode(p, 1, instance->cacheman_frames_loaded);
        if (slot != previous_slot) {
            previous_slot = slot;
            silenced_slot = -1;
        } else if (slot != silenced_slot) {
            silenced_slot = slot;
            _dv_raw_insert_audio(p, &MUTE, 1);
        }
        memcpy(mapped_buffers[dv_status.first_clear_frame % n_buffers], p, DV1394_PAL_FRAME_SIZE);
    }
    release_active_frame(instance);
    mark_active_frame_clear(instance);
}

static void step_opendev(instance_item* instance, const timeval& now, int64_t now_ms)
{
    last_copy_ms = now_ms;
    dv_dev = dvdev_open(instance->cfg_dv_dev_name);
    if (dv_dev < 0) {
        go(ERRSLP);
        DVOUT_LOG("OPENDEV", now, "failed to open device '%s'  at %ld.%.6ld", instance->cfg_dv_dev_name);
    } else {
        go(INITDEV);
        DVOUT_LOG("OPENDEV", now, "success open device '%s'  at %ld.%.6ld", instance->cfg_dv_dev_name);
    }
}

static void step_initdev(const timeval& now)
{
    int rc = dvdev_init(dv_dev, &dv_init_data);
    if (rc < 0) {
        go(ERRSLP);
        DVOUT_LOG("INITDEV", now, "failed to DV1394_IOC_INIT result: '%d'  at %ld.%.6ld", rc);
    } else {
        go(MAPBUFS);
        DVOUT_LOG("INITDEV", now, "success DV1394_IOC_INIT at %ld.%.6ld");
    }
}

static void step_mapbufs(const timeval& now)
{
    mapped_buffer = (unsigned char*)dvdev_mmap(dv_dev, (size_t)n_buffers * DV1394_PAL_FRAME_SIZE);
    if (mapped_buffer == (unsigned char*)MAP_FAILED) {
        go(UMAPBUF);
        DVOUT_LOG("MAPBUFS", now, "failed to map buffer at %ld.%.6ld");
        return;
    }
    for (unsigned int i = 0; i < n_buffers; i++)
        mapped_buffers[i] = mapped_buffer + (size_t)i * DV1394_PAL_FRAME_SIZE;
    go(WAITFRM);
}

static void step_getstat(const timeval& now, int64_t now_ms)
{
    int rc = dvdev_get_status(dv_dev, &dv_status);
    if (rc < 0) {
        go(UMAPBUF);
        DVOUT_LOG("GETSTAT", now, "failed DV1394_IOC_GET_STATUS result: '%d'  at %ld.%.6ld", rc);
    } else if (dv_status.dropped_frames != 0 || now_ms - last_copy_ms > WATCHDOG_MS) {
        go(UMAPBUF);
        DVOUT_LOG("GETSTAT", now, "dropped_frames='%d'  at %ld.%.6ld", (int)dv_status.dropped_frames);
    } else if (dv_status.n_clear_frames != 0) {
        go(CPYDATA);
    } else {
        modthread_sleep_ns(1000);
    }
}

static void step_cpydata(instance_item* instance, const timeval& now, int64_t now_ms)
{
    last_copy_ms = now_ms;
    instance->dvout_active = 1;
    if (!instance->dvout_running || instance->f_exit) {
        go(UMAPBUF);
        DVOUT_LOG("UMAPBUF", now, "exiting...  at %ld.%.6ld");
        return;
    }
    copy_frame(instance);
    go(SUBMITF);
}

static void step_submitf(const timeval& now)
{
    int rc = dvdev_submit_frames(dv_dev, 1);
    if (rc < 0) {
        go(UMAPBUF);
        DVOUT_LOG("SUBMITF", now, "failed DV1394_IOC_SUBMIT_FRAMES result: '%d'  at %ld.%.6ld", rc);
    } else {
        go(GETSTAT);
    }
}

static void step_umapbuf(instance_item* instance, const timeval& now)
{
    DVOUT_LOG("UMAPBUF", now, "exiting...  at %ld.%.6ld");
    instance->dvout_active = 0;
    if (mapped_buffer != (unsigned char*)MAP_FAILED) {
        dvdev_munmap(mapped_buffer, (size_t)n_buffers * DV1394_PAL_FRAME_SIZE);
        mapped_buffer = (unsigned char*)MAP_FAILED;
    }
    go(ERRSLP);
}

static void step_errslp(const timeval& now)
{
    timespec one_second = {1, 0};
    while (nanosleep(&one_second, &one_second) != 0) {
    }
    go(CLOSEDEV);
    DVOUT_LOG("CLOSEDEV", now, "exiting...  at %ld.%.6ld");
}

static void step_closedev()
{
    if (dv_dev >= 0)
        dvdev_close(dv_dev);
    dv_dev = -1;
    go(OPENDEV);
}

int dvout_step(instance_item* instance, const timeval& now, int64_t now_ms)
{
    if (state == OPENDEV && (!instance->dvout_running || instance->f_exit))
        return 0;
    instance->dvout_state_txt = dvout_states_txt[state];
    switch (state) {
    case OPENDEV: step_opendev(instance, now, now_ms); break;
    case INITDEV: step_initdev(now); break;
    case MAPBUFS: step_mapbufs(now); break;
    case WAITFRM: go(GETSTAT); break;
    case GETSTAT: step_getstat(now, now_ms); break;
    case CPYDATA: step_cpydata(instance, now, now_ms); break;
    case SUBMITF: step_submitf(now); break;
    case UMAPBUF: step_umapbuf(instance, now); break;
    case ERRSLP: step_errslp(now); break;
    case CLOSEDEV: step_closedev(); break;
    }
    return 1;
}

void* loop_dvout(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    pthread_setname_np(pthread_self(), "dv_out");
    modthread_share_cpu();
    unsigned long slack = 0;
    dvout_begin(instance, dvout_mono_ms());
    for (;;) {
        modthread_follow_playout(&slack, instance->schd_state, MODTHREAD_SLACK_OUTPUT_NS,
                                 MODTHREAD_SLACK_OUTPUT_IDLE_NS);
        timeval now;
        gettimeofday(&now, nullptr);
        if (!dvout_step(instance, now, dvout_mono_ms()))
            break;
    }
    dvout_end(instance);
    return nullptr;
}

int start_dvout(instance_item* instance)
{
    return modthread_start(&thread_dvout, &names_dvout, loop_dvout, instance);
}

int stop_dvout(instance_item* instance)
{
    (void)instance;
    return modthread_stop(&thread_dvout, &names_dvout);
}
