/*
 * extcmd.cpp -- the external command detector: reads 4-byte command frames
 * (02 c1 c2 FF) from a serial line (38400 baud, 8O1, non-blocking), answers
 * each frame 04 00 (play 01 01, stop 02 01) or 05 01 (any other command) and,
 * when the detector is enabled, raises f_play or f_stop after the configured
 * delay.  Frames that arrive during a delay wait in the line's input queue
 * and are handled afterwards, in order.
 *
 * A real line delivers a frame in as many pieces as it likes: bytes are
 * gathered into a frame across reads, and a frame still incomplete 100 ms
 * after its first byte is refused as partial.  A frame starts only with the
 * byte 02; bytes that cannot be part of a frame are refused, and after a
 * window that is not a frame reading resumes at the next 02 inside it.
 * Refusals are logged a few times a second at most, with a count of the
 * bytes refused beyond that.  A line that hangs up or fails is closed and
 * opened again every second.
 *
 * Thread: loop_extcmd, waiting up to 5 ms for input per pass; start and
 * stop run on the main thread.  Asks the state controller for play and
 * stop through its request functions (statectl.h); writes extcmd_cmd_at,
 * extcmd_ack_at and extcmd_line_up (and clears threads.extcmd.running when
 * it leaves its loop).  Command delays and the frame time-out run on the monotonic clock.
 */
#include "extcmd.h"

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "korvane.h"
#include "log.h"
#include "modthread.h"
#include "mono.h"
#include "mytimecode.h"
#include "serial_line.h"
#include "statectl.h"

#define EXTCMD_FRAME_LEN 4
#define EXTCMD_FRAME_START 0x02
#define EXTCMD_FRAME_END 0xFF
#define EXTCMD_WAIT_MS 5
#define EXTCMD_IDLE_NS 5000
/* A frame's four bytes arrive within this time of its first byte: at
 * 38400 baud they take about 1 ms, through a USB adapter a few ms more. */
#define EXTCMD_FRAME_TIMEOUT_MS 100
/* Bytes taken from the line per read. */
#define EXTCMD_READ_MAX 256
/* Refusal messages per second; the bytes refused beyond them are counted. */
#define EXTCMD_REFUSALS_LOGGED_PER_SECOND 3
#define EXTCMD_REFUSAL_WINDOW_MS 1000
/* A command delay is slept with this timer slack (instead of the thread's
 * 50 ms), so it ends well within a frame of its time, and in slices of at
 * most 100 ms, so a stop is not held up by a long delay. */
#define EXTCMD_DELAY_SLACK_NS 50000UL
#define EXTCMD_DELAY_SLICE_NS 100000000LL

enum { EXTCMD_PLAY, EXTCMD_STOP, EXTCMD_UNKNOWN };

static termios oldtio;
static termios newtio;
static int serial_handler = SERIAL_LINE_CLOSED;
static int64_t reopen_at_ms; /* next attempt to open a line that is down */

/* The frame being gathered: its bytes so far and when its first came. */
static unsigned char frame[EXTCMD_FRAME_LEN];
static int frame_len = 0;
static int64_t frame_started_ms;

/* Bytes seen while waiting for a start byte, refused together. */
static unsigned char stray[EXTCMD_FRAME_LEN];
static int stray_len = 0;

/* The refusal log's current one-second window. */
static int64_t refusal_window_ms;
static int refusals_logged;
static long refused_unlogged; /* bytes refused without a message */

static const serial_line_setup extcmd_line = {"start_extcmd", "loop_extcmd", B38400, 1, TCIOFLUSH};

static const modthread_names names_extcmd = {"start_extcmd",
                                             "stop_extcmd",
                                             "external cmd detector",
                                             "external cmd detector",
                                             "external cmd controller",
                                             "start_extcmd: Unable to start 'external cmd controller' thread!"};


/* Bytes as the messages print them: byte 0 in the lowest eight bits. */
static uint32_t bytes_as_number(const unsigned char* bytes, int count)
{
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; i--)
        value = (value << 8) | bytes[i];
    return value;
}

static int frame_command(const unsigned char* bytes)
{
    if (bytes[1] == 0x01 && bytes[2] == 0x01)
        return EXTCMD_PLAY;
    if (bytes[1] == 0x02 && bytes[2] == 0x01)
        return EXTCMD_STOP;
    return EXTCMD_UNKNOWN;
}

/* ---- refusals ---- */

/* Start a new window once the last one is over, reporting what it did not
 * log. */
static void roll_refusal_window(int64_t now_ms)
{
    if (now_ms - refusal_window_ms < EXTCMD_REFUSAL_WINDOW_MS)
        return;
    if (refused_unlogged > 0)
        log_msg(LOG_NOTICE, "loop_extcmd: %ld more bytes refused in the last second", refused_unlogged);
    refusal_window_ms = now_ms;
    refusals_logged = 0;
    refused_unlogged = 0;
}

/* 1 when a refusal of `bytes` bytes may be logged now; else it is counted. */
static int refusal_logged(int bytes, int64_t now_ms)
{
    roll_refusal_window(now_ms);
    if (refusals_logged < EXTCMD_REFUSALS_LOGGED_PER_SECOND) {
        refusals_logged++;
        return 1;
    }
    refused_unlogged += bytes;
    return 0;
}

static void refuse_window(const unsigned char* bytes, int count, int dropped, timeval now, int64_t now_ms)
{
    prg.counters.detector_frames++;
    prg.counters.detector_refused++;
    if (refusal_logged(dropped, now_ms))
        log_msg(LOG_NOTICE, "loop_extcmd: incorrect command struct (%.8X bytes)" LOG_AT,
                (unsigned)bytes_as_number(bytes, count), LOG_AT_ARGS(now));
}

static void refuse_stray(timeval now, int64_t now_ms)
{
    if (stray_len > 0)
        refuse_window(stray, stray_len, stray_len, now, now_ms);
    stray_len = 0;
}

/* A frame still incomplete after its time-out is dropped. */
static void expire_frame(timeval now, int64_t now_ms)
{
    if (frame_len == 0 || now_ms - frame_started_ms <= EXTCMD_FRAME_TIMEOUT_MS)
        return;
    prg.counters.detector_frames++;
    prg.counters.detector_refused++;
    if (refusal_logged(frame_len, now_ms))
        log_msg(LOG_NOTICE, "loop_extcmd: partial/overflow (%d bytes) content recieved" LOG_AT, frame_len,
                LOG_AT_ARGS(now));
    frame_len = 0;
}

/* ---- frames ---- */

/* Sleep `ms` milliseconds with a fine timer slack, or less when the thread
 * is asked to end, so a long command delay never holds up the shut-down. */
static void sleep_delay(instance_item* instance, long ms)
{
    int64_t end_ns = mono_now_ns() + (int64_t)ms * 1000000;
    modthread_set_timer_slack(EXTCMD_DELAY_SLACK_NS);
    while (instance->threads.extcmd.running && !instance->f_exit) {
        int64_t now_ns = mono_now_ns();
        if (now_ns >= end_ns)
            break;
        int64_t until = end_ns - now_ns > EXTCMD_DELAY_SLICE_NS ? now_ns + EXTCMD_DELAY_SLICE_NS : end_ns;
        timespec wake = mono_deadline(until);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    }
    modthread_set_timer_slack(MODTHREAD_SLACK_BACKGROUND_NS);
}

/* Answer a frame, then, when the detector is obeyed, wait the command's
 * delay and raise its request.  `now` is the time the frame was read.
 * Returns 1 when a delay was slept. */
static int handle_frame(instance_item* instance, const unsigned char* bytes, timeval now)
{
    instance->extcmd_cmd_at.store(timeval_now());
    int cmd = frame_command(bytes);
    instance->counters.detector_frames++;
    if (cmd == EXTCMD_UNKNOWN)
        instance->counters.detector_refused++;
    static const unsigned char reply_ok[2] = {0x04, 0x00};
    static const unsigned char reply_unknown[2] = {0x05, 0x01};
    const unsigned char* reply = cmd == EXTCMD_UNKNOWN ? reply_unknown : reply_ok;
    ssize_t ignored = write(serial_handler, reply, 2);
    (void)ignored;
    instance->extcmd_ack_at.store(instance->extcmd_cmd_at.load());

    long delay_ms = 0;
    if (instance->f_extcmd_enabled && cmd != EXTCMD_UNKNOWN) {
        delay_ms = cmd == EXTCMD_PLAY ? instance->cfg_extcmd_delay_play : instance->cfg_extcmd_delay_stop;
        if (delay_ms > 0)
            sleep_delay(instance, delay_ms);
        if (cmd == EXTCMD_PLAY)
            statectl_request_play(instance, PLAY_BY_DETECTOR, clock_now());
        else
            statectl_request_stop(instance, PLAY_BY_DETECTOR, clock_now());
    }
    log_msg(LOG_NOTICE, "loop_extcmd: cmd proceeded [%.8X->%.8X]" LOG_AT ", (delay %ld.%.9ld)",
            (unsigned)bytes_as_number(bytes, EXTCMD_FRAME_LEN), (unsigned)bytes_as_number(reply, 2),
            LOG_AT_ARGS(now), delay_ms / 1000, (delay_ms % 1000) * 1000000L);
    return delay_ms > 0;
}

/* The bytes being taken share one clock reading (`at`): a delay slept for
 * one frame moves it on, so the bytes queued behind it are not timed out
 * for it. */
static void take_byte(instance_item* instance, unsigned char byte, clock_reading* at);

/* Four bytes that start with 02 but do not end with FF: refuse the bytes up
 * to the next 02 inside them and take the rest again from there. */
static void resync(instance_item* instance, clock_reading* at)
{
    unsigned char window[EXTCMD_FRAME_LEN];
    for (int i = 0; i < EXTCMD_FRAME_LEN; i++)
        window[i] = frame[i];
    frame_len = 0;
    int next = 1;
    while (next < EXTCMD_FRAME_LEN && window[next] != EXTCMD_FRAME_START)
        next++;
    refuse_window(window, EXTCMD_FRAME_LEN, next, at->wall, at->mono_ms);
    for (int i = next; i < EXTCMD_FRAME_LEN; i++)
        take_byte(instance, window[i], at);
}

static void take_byte(instance_item* instance, unsigned char byte, clock_reading* at)
{
    expire_frame(at->wall, at->mono_ms);
    if (frame_len == 0) {
        if (byte != EXTCMD_FRAME_START) {
            stray[stray_len++] = byte;
            if (stray_len == EXTCMD_FRAME_LEN)
                refuse_stray(at->wall, at->mono_ms);
            return;
        }
        refuse_stray(at->wall, at->mono_ms);
        frame_started_ms = at->mono_ms;
    }
    frame[frame_len++] = byte;
    if (frame_len < EXTCMD_FRAME_LEN)
        return;
    if (frame[EXTCMD_FRAME_LEN - 1] != EXTCMD_FRAME_END) {
        resync(instance, at);
        return;
    }
    frame_len = 0;
    if (handle_frame(instance, frame, at->wall))
        *at = clock_now();
}

/* ---- the line ---- */

static void line_lost(instance_item* instance, const char* why, int64_t now_ms)
{
    serial_line_lost(&serial_handler, &extcmd_line, instance->cfg_extcmd_dev_name, why,
                     &instance->extcmd_line_up, now_ms, &reopen_at_ms);
    frame_len = 0;
    stray_len = 0;
}

/* How long this pass may wait for input: 5 ms, or less when a frame's
 * time-out comes sooner. */
static int input_wait_ms(int64_t now_ms)
{
    if (frame_len == 0)
        return EXTCMD_WAIT_MS;
    int64_t left = frame_started_ms + EXTCMD_FRAME_TIMEOUT_MS + 1 - now_ms;
    return left < 0 ? 0 : left < EXTCMD_WAIT_MS ? (int)left : EXTCMD_WAIT_MS;
}

/* One pass: wait up to 5 ms for input, take what came, byte by byte. */
static void extcmd_pass(instance_item* instance)
{
    int64_t now_ms = mono_now_ms();
    roll_refusal_window(now_ms);
    if (serial_handler < 0 &&
        !serial_line_reopen(&serial_handler, &extcmd_line, instance->cfg_extcmd_dev_name, &oldtio, &newtio,
                            &instance->extcmd_line_up, now_ms, &reopen_at_ms)) {
        modthread_sleep_ns(EXTCMD_IDLE_NS);
        return;
    }
    pollfd pfd = {serial_handler, POLLIN, 0};
    int ready = poll(&pfd, 1, input_wait_ms(now_ms));
    clock_reading at = clock_now();
    if (ready != 1) {
        /* a quiet line: what was waiting for more bytes is settled */
        refuse_stray(at.wall, at.mono_ms);
        expire_frame(at.wall, at.mono_ms);
        return;
    }
    if (!(pfd.revents & POLLIN)) {
        line_lost(instance, "hung up", at.mono_ms);
        return;
    }
    unsigned char input[EXTCMD_READ_MAX];
    ssize_t got = read(serial_handler, input, sizeof input);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        line_lost(instance, got == 0 ? "end of file" : "read failed", at.mono_ms);
        return;
    }
    for (ssize_t i = 0; i < got && instance->threads.extcmd.running && !instance->f_exit; i++)
        take_byte(instance, input[i], &at);
}

static void* loop_extcmd(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    modthread_share_cpu();
    modthread_set_timer_slack(MODTHREAD_SLACK_BACKGROUND_NS);
    log_msg(LOG_NOTICE, "loop_extcmd: started");
    frame_len = 0;
    stray_len = 0;
    refusal_window_ms = mono_now_ms();
    refusals_logged = 0;
    refused_unlogged = 0;
    timeval now = timeval_now();
    instance->extcmd_cmd_at.store(now);
    instance->extcmd_ack_at.store(now);

    while (instance->threads.extcmd.running && !instance->f_exit)
        extcmd_pass(instance);

    instance->threads.extcmd.running = 0;
    log_msg(LOG_NOTICE, "loop_extcmd: finished");
    return nullptr;
}

int start_extcmd(instance_item* instance)
{
    serial_handler = serial_line_open(instance->cfg_extcmd_dev_name, &extcmd_line, &oldtio, &newtio,
                                      &instance->extcmd_line_up, &reopen_at_ms);
    return modthread_start(&instance->threads.extcmd, &names_extcmd, loop_extcmd, instance);
}

/* The thread is joined before the line is restored, so no reply can go out
 * under the old settings. */
int stop_extcmd(instance_item* instance)
{
    modthread_stop(&instance->threads.extcmd, &names_extcmd);
    serial_line_restore(&serial_handler, &oldtio);
    return 1;
}
