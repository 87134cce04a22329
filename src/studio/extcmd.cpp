/*
 * extcmd.cpp -- the external command detector: reads 4-byte command frames
 * (02 c1 c2 FF) from a serial line (38400 baud, 8O1, non-blocking), answers
 * each frame 04 00 (play 01 01, stop 02 01) or 05 01 (any other command) and,
 * when the detector is enabled, raises f_play or f_stop after the configured
 * delay.  Frames that arrive during a delay wait in the line's input queue
 * and are handled afterwards, in order.
 *
 * A real line delivers a frame in as many pieces as it likes: the parser
 * (extcmd_parse_*, no I/O) gathers bytes into a frame across reads, and a
 * frame still incomplete 100 ms after its first byte is refused as partial.
 * A frame starts only with the byte 02; bytes that cannot be part of a frame
 * are refused, and after a window that is not a frame reading resumes at the
 * next 02 inside it.  Refusals are logged a few times a second at most, with
 * a count of the bytes refused beyond that.  A line that hangs up or fails is
 * closed and opened again every second.
 *
 * Thread: loop_extcmd, asleep until input comes, the next time-out of what
 * it gathered is due, or the stop wakes it (while its line is down, until
 * the next reopen); start and stop run on the main thread.  Asks the state
 * controller for play and stop through its request functions (statectl.h);
 * writes extcmd_cmd_at, extcmd_ack_at, extcmd_line_up, the detector
 * counters and its own record `instance->detector` (and clears
 * threads.extcmd.running when it leaves its loop).  Command delays and the
 * frame time-out run on the monotonic clock.
 */
#include "extcmd.h"

#include <poll.h>
#include <sys/eventfd.h>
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

#define EXTCMD_FRAME_START 0x02
#define EXTCMD_FRAME_END 0xFF
/* Stray bytes are refused once the line has been quiet this long. */
#define EXTCMD_QUIET_MS 5
/* Bytes taken from the line per read. */
#define EXTCMD_READ_MAX 256
/* A command delay is slept with this timer slack (instead of the thread's
 * 50 ms), so it ends well within a frame of its time. */
#define EXTCMD_DELAY_SLACK_NS 50000UL

static const serial_line_setup extcmd_line = {"start_extcmd", "loop_extcmd", B38400, 1, TCIOFLUSH};

static const modthread_names names_extcmd = {"start_extcmd",
                                             "stop_extcmd",
                                             "external cmd detector",
                                             "external cmd detector",
                                             "external cmd controller",
                                             "start_extcmd: Unable to start 'external cmd controller' thread!"};

/* ---- the parser: bytes and times in, events out ---- */

static int frame_kind(const unsigned char* bytes)
{
    if (bytes[1] == 0x01 && bytes[2] == 0x01)
        return EXTCMD_EV_PLAY;
    if (bytes[1] == 0x02 && bytes[2] == 0x01)
        return EXTCMD_EV_STOP;
    return EXTCMD_EV_UNKNOWN;
}

/* Write an event at out[n]; returns the new count.  No byte makes more than
 * EXTCMD_EVENTS_MAX events (a time-out, then a refusal or a frame); the
 * bound is checked all the same. */
static int emit(extcmd_event* out, int n, int kind, const unsigned char* bytes, int count, int dropped)
{
    if (n >= EXTCMD_EVENTS_MAX)
        return n;
    extcmd_event* e = &out[n];
    e->kind = kind;
    e->count = count;
    e->dropped = dropped;
    for (int i = 0; i < EXTCMD_FRAME_LEN; i++)
        e->bytes[i] = i < count && bytes ? bytes[i] : 0;
    return n + 1;
}

/* Stray bytes seen while waiting for a start byte are refused together. */
static int refuse_stray(extcmd_parser* p, extcmd_event* out, int n)
{
    if (p->stray_len > 0)
        n = emit(out, n, EXTCMD_EV_REFUSED, p->stray, p->stray_len, p->stray_len);
    p->stray_len = 0;
    return n;
}

/* A frame still incomplete after its time-out is dropped. */
static int expire_frame(extcmd_parser* p, int64_t now_ms, extcmd_event* out, int n)
{
    if (p->frame_len == 0 || now_ms - p->frame_started_ms <= EXTCMD_FRAME_TIMEOUT_MS)
        return n;
    n = emit(out, n, EXTCMD_EV_TIMEOUT, nullptr, p->frame_len, p->frame_len);
    p->frame_len = 0;
    return n;
}

static int take_byte(extcmd_parser* p, unsigned char byte, int64_t now_ms, extcmd_event* out, int n);

/* Four bytes that start with 02 but do not end with FF: refuse the bytes up
 * to the next 02 inside them and take the rest again from there (they start
 * a new frame, so they make no event of their own). */
static int resync(extcmd_parser* p, int64_t now_ms, extcmd_event* out, int n)
{
    unsigned char window[EXTCMD_FRAME_LEN];
    for (int i = 0; i < EXTCMD_FRAME_LEN; i++)
        window[i] = p->frame[i];
    p->frame_len = 0;
    int next = 1;
    while (next < EXTCMD_FRAME_LEN && window[next] != EXTCMD_FRAME_START)
        next++;
    n = emit(out, n, EXTCMD_EV_REFUSED, window, EXTCMD_FRAME_LEN, next);
    for (int i = next; i < EXTCMD_FRAME_LEN; i++)
        n = take_byte(p, window[i], now_ms, out, n);
    return n;
}

static int take_byte(extcmd_parser* p, unsigned char byte, int64_t now_ms, extcmd_event* out, int n)
{
    n = expire_frame(p, now_ms, out, n);
    if (p->frame_len == 0) {
        if (byte != EXTCMD_FRAME_START) {
            p->stray[p->stray_len++] = byte;
            if (p->stray_len == EXTCMD_FRAME_LEN)
                n = refuse_stray(p, out, n);
            return n;
        }
        n = refuse_stray(p, out, n);
        p->frame_started_ms = now_ms;
    }
    p->frame[p->frame_len++] = byte;
    if (p->frame_len < EXTCMD_FRAME_LEN)
        return n;
    if (p->frame[EXTCMD_FRAME_LEN - 1] != EXTCMD_FRAME_END)
        return resync(p, now_ms, out, n);
    p->frame_len = 0;
    return emit(out, n, frame_kind(p->frame), p->frame, EXTCMD_FRAME_LEN, 0);
}

int extcmd_parse_byte(extcmd_parser* p, unsigned char byte, int64_t now_ms, extcmd_event out[EXTCMD_EVENTS_MAX])
{
    return take_byte(p, byte, now_ms, out, 0);
}

int extcmd_parse_quiet(extcmd_parser* p, int64_t now_ms, extcmd_event out[EXTCMD_EVENTS_MAX])
{
    int n = refuse_stray(p, out, 0);
    return expire_frame(p, now_ms, out, n);
}

void extcmd_parse_reset(extcmd_parser* p)
{
    p->frame_len = 0;
    p->stray_len = 0;
}

/* ---- refusal messages: a few a second ---- */

/* Start a new window once the last one is over, reporting what it did not
 * log. */
static void roll_refusal_window(extcmd_refusals* r, int64_t now_ms)
{
    if (now_ms - r->window_ms < EXTCMD_REFUSAL_WINDOW_MS)
        return;
    if (r->unlogged > 0)
        log_msg(LOG_NOTICE, "loop_extcmd: %ld more bytes refused in the last second", r->unlogged);
    r->window_ms = now_ms;
    r->logged = 0;
    r->unlogged = 0;
}

/* 1 when a refusal of `bytes` bytes may be logged now; else it is counted. */
static int refusal_logged(extcmd_refusals* r, int bytes, int64_t now_ms)
{
    roll_refusal_window(r, now_ms);
    if (r->logged < EXTCMD_REFUSALS_LOGGED_PER_SECOND) {
        r->logged++;
        return 1;
    }
    r->unlogged += bytes;
    return 0;
}

/* ---- what the thread does with the events ---- */

/* Bytes as the messages print them: byte 0 in the lowest eight bits. */
static uint32_t bytes_as_number(const unsigned char* bytes, int count)
{
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; i--)
        value = (value << 8) | bytes[i];
    return value;
}

/* The one place the detector's counters move: every event is a frame
 * received, and all but play and stop are refused. */
static void count_event(instance_item* instance, const extcmd_event* e)
{
    instance->counters.detector_frames++;
    if (e->kind != EXTCMD_EV_PLAY && e->kind != EXTCMD_EV_STOP)
        instance->counters.detector_refused++;
}

static void log_refusal(instance_item* instance, const extcmd_event* e, const clock_reading* at)
{
    if (!refusal_logged(&instance->detector.refusals, e->dropped, at->mono_ms))
        return;
    if (e->kind == EXTCMD_EV_TIMEOUT)
        log_msg(LOG_NOTICE, "loop_extcmd: partial/overflow (%d bytes) content recieved" LOG_AT, e->count,
                LOG_AT_ARGS(at->wall));
    else
        log_msg(LOG_NOTICE, "loop_extcmd: incorrect command struct (%.8X bytes)" LOG_AT,
                (unsigned)bytes_as_number(e->bytes, e->count), LOG_AT_ARGS(at->wall));
}

static int extcmd_running(instance_item* instance)
{
    return instance->threads.extcmd.running && !instance->f_exit && !instance->detector.stopping;
}

/* Sleep `ms` milliseconds with a fine timer slack, or less when the stop
 * wakes the thread, so a long command delay never holds up the shut-down. */
static void sleep_delay(instance_item* instance, long ms)
{
    int64_t end_ns = mono_now_ns() + (int64_t)ms * 1000000;
    modthread_set_timer_slack(EXTCMD_DELAY_SLACK_NS);
    pollfd pfd = {instance->detector.wake_fd, POLLIN, 0};
    while (extcmd_running(instance)) {
        int64_t left_ns = end_ns - mono_now_ns();
        if (left_ns <= 0)
            break;
        timespec left = {(time_t)(left_ns / 1000000000), (long)(left_ns % 1000000000)};
        ppoll(&pfd, 1, &left, nullptr);
    }
    modthread_set_timer_slack(MODTHREAD_SLACK_BACKGROUND_NS);
}

/* Answer a frame, then, when the detector is obeyed, wait the command's
 * delay and raise its request.  `now` is the time the frame was read.
 * Returns 1 when a delay was slept. */
static int handle_frame(instance_item* instance, const extcmd_event* e, timeval now)
{
    instance->extcmd_cmd_at.store(timeval_now());
    static const unsigned char reply_ok[2] = {0x04, 0x00};
    static const unsigned char reply_unknown[2] = {0x05, 0x01};
    const unsigned char* reply = e->kind == EXTCMD_EV_UNKNOWN ? reply_unknown : reply_ok;
    ssize_t ignored = write(instance->detector.line.fd, reply, 2);
    (void)ignored;
    instance->extcmd_ack_at.store(instance->extcmd_cmd_at.load());

    long delay_ms = 0;
    if (instance->f_extcmd_enabled && e->kind != EXTCMD_EV_UNKNOWN) {
        delay_ms = e->kind == EXTCMD_EV_PLAY ? instance->cfg_extcmd_delay_play : instance->cfg_extcmd_delay_stop;
        if (delay_ms > 0)
            sleep_delay(instance, delay_ms);
        if (e->kind == EXTCMD_EV_PLAY)
            statectl_request_play(instance, PLAY_BY_DETECTOR, clock_now());
        else
            statectl_request_stop(instance, PLAY_BY_DETECTOR, clock_now());
    }
    log_msg(LOG_NOTICE, "loop_extcmd: cmd proceeded [%.8X->%.8X]" LOG_AT ", (delay %ld.%.9ld)",
            (unsigned)bytes_as_number(e->bytes, EXTCMD_FRAME_LEN), (unsigned)bytes_as_number(reply, 2),
            LOG_AT_ARGS(now), delay_ms / 1000, (delay_ms % 1000) * 1000000L);
    return delay_ms > 0;
}

/* Act on the events of one parser call.  The bytes being taken share one
 * clock reading (`at`): a delay slept for one frame moves it on, so the
 * bytes queued behind it are not timed out for it. */
static void handle_events(instance_item* instance, const extcmd_event* events, int count, clock_reading* at)
{
    for (int i = 0; i < count; i++) {
        const extcmd_event* e = &events[i];
        count_event(instance, e);
        if (e->kind == EXTCMD_EV_REFUSED || e->kind == EXTCMD_EV_TIMEOUT)
            log_refusal(instance, e, at);
        else if (handle_frame(instance, e, at->wall))
            *at = clock_now();
    }
}

/* ---- the line ---- */

static void line_lost(instance_item* instance, const char* why, int64_t now_ms)
{
    serial_line_lost(&instance->detector.line, why, now_ms);
    extcmd_parse_reset(&instance->detector.parser);
}

/* How long this pass may wait for input from `now_ms` (-1: no limit):
 * stray bytes are settled after a short quiet, a partial frame at its
 * time-out, and bytes refused without a message are reported when their
 * second is over. */
static int input_wait_ms(const extcmd_item* d, int64_t now_ms)
{
    int64_t until = -1;
    if (d->parser.stray_len > 0)
        until = now_ms + EXTCMD_QUIET_MS;
    else if (d->parser.frame_len > 0)
        until = d->parser.frame_started_ms + EXTCMD_FRAME_TIMEOUT_MS + 1;
    if (d->refusals.unlogged > 0) {
        int64_t report = d->refusals.window_ms + EXTCMD_REFUSAL_WINDOW_MS;
        if (until < 0 || report < until)
            until = report;
    }
    if (until < 0)
        return -1;
    return until <= now_ms ? 0 : (int)(until - now_ms);
}

static void drain_wake(extcmd_item* d)
{
    eventfd_t ignored;
    eventfd_read(d->wake_fd, &ignored);
}

/* One pass: wait for input (or the stop), take what came, byte by byte. */
static void extcmd_pass(instance_item* instance)
{
    extcmd_item* d = &instance->detector;
    int64_t now_ms = mono_now_ms();
    roll_refusal_window(&d->refusals, now_ms);
    if (!serial_line_poll(&d->line, now_ms)) {
        pollfd wake = {d->wake_fd, POLLIN, 0};
        if (poll(&wake, 1, serial_line_wait_ms(&d->line, now_ms)) == 1)
            drain_wake(d);
        return;
    }
    extcmd_event events[EXTCMD_EVENTS_MAX];
    pollfd pfd[2] = {{d->line.fd, POLLIN, 0}, {d->wake_fd, POLLIN, 0}};
    int ready = poll(pfd, 2, input_wait_ms(d, now_ms));
    clock_reading at = clock_now();
    if (ready > 0 && (pfd[1].revents & POLLIN)) {
        drain_wake(d);
        return;
    }
    if (ready <= 0) {
        /* a quiet line: what was waiting for more bytes is settled */
        handle_events(instance, events, extcmd_parse_quiet(&d->parser, at.mono_ms, events), &at);
        return;
    }
    if (!(pfd[0].revents & POLLIN)) {
        line_lost(instance, "hung up", at.mono_ms);
        return;
    }
    unsigned char input[EXTCMD_READ_MAX];
    ssize_t got = read(d->line.fd, input, sizeof input);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        line_lost(instance, got == 0 ? "end of file" : "read failed", at.mono_ms);
        return;
    }
    for (ssize_t i = 0; i < got && extcmd_running(instance); i++)
        handle_events(instance, events, extcmd_parse_byte(&d->parser, input[i], at.mono_ms, events), &at);
}

static void* loop_extcmd(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    modthread_share_cpu();
    modthread_set_timer_slack(MODTHREAD_SLACK_BACKGROUND_NS);
    log_msg(LOG_NOTICE, "loop_extcmd: started");
    extcmd_parse_reset(&instance->detector.parser);
    instance->detector.refusals = extcmd_refusals{mono_now_ms(), 0, 0};
    timeval now = timeval_now();
    instance->extcmd_cmd_at.store(now);
    instance->extcmd_ack_at.store(now);

    while (extcmd_running(instance))
        extcmd_pass(instance);

    /* Left on the stop's request, the run flag stays for the stop to clear
     * (and to report the thread's exit). */
    if (!instance->detector.stopping)
        instance->threads.extcmd.running = 0;
    log_msg(LOG_NOTICE, "loop_extcmd: finished");
    return nullptr;
}

int start_extcmd(instance_item* instance)
{
    serial_line_init(&instance->detector.line, &extcmd_line, instance->cfg_extcmd_dev_name,
                     &instance->extcmd_line_up);
    serial_line_open(&instance->detector.line);
    if (instance->detector.wake_fd < 0)
        instance->detector.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    instance->detector.stopping = 0;
    return modthread_start(&instance->threads.extcmd, &names_extcmd, loop_extcmd, instance);
}

/* The thread is joined before the line is restored, so no reply can go out
 * under the old settings. */
int stop_extcmd(instance_item* instance)
{
    instance->detector.stopping = 1;
    if (instance->detector.wake_fd >= 0)
        eventfd_write(instance->detector.wake_fd, 1);
    modthread_stop(&instance->threads.extcmd, &names_extcmd);
    serial_line_restore(&instance->detector.line);
    return 1;
}
