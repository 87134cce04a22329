/*
 * extcmd.cpp -- the external command detector: reads 4-byte command frames
 * (02 c1 c2 FF) from a serial line (38400 baud, 8O1, non-blocking), answers
 * each frame 04 00 (play 01 01, stop 02 01) or 05 01 (any other command) and,
 * when the detector is enabled, raises f_play or f_stop after the configured
 * delay.  Frames that arrive during a delay wait in the line's input queue
 * and are handled afterwards, one per pass, in order.
 *
 * Thread: loop_extcmd, waiting up to 5 ms for input per pass; start and
 * stop run on the main thread.  Writes play_at with f_play, stop_at with
 * f_stop, extcmd_cmd_at and extcmd_ack_at (and clears extcmd_running when it
 * leaves its loop).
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
#include "mytimecode.h"
#include "serial_line.h"

#define EXTCMD_FRAME_LEN 4
#define EXTCMD_WAIT_MS 5
#define EXTCMD_IDLE_NS 5000
#define EXTCMD_DELAY_SLICE_NS 5000000L

enum { EXTCMD_PLAY, EXTCMD_STOP, EXTCMD_UNKNOWN };

static termios oldtio;
static termios newtio;
static int serial_handler = SERIAL_LINE_CLOSED;

/* 1 while the last read of the line failed: a line that keeps failing
 * (hung up) is reported once, not on every pass. */
static int read_failing = 0;

static const serial_line_setup extcmd_line = {"start_extcmd", B38400, 1, TCIOFLUSH};

static modthread thread_extcmd = {&prg.extcmd_thread, &prg.extcmd_attr, &prg.extcmd_running, false};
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

static int frame_command(const unsigned char* frame)
{
    if (frame[1] == 0x01 && frame[2] == 0x01)
        return EXTCMD_PLAY;
    if (frame[1] == 0x02 && frame[2] == 0x01)
        return EXTCMD_STOP;
    return EXTCMD_UNKNOWN;
}

/* Sleep `ms` milliseconds, or less when the thread is asked to end, so a
 * long command delay never holds up the shut-down. */
static void sleep_delay(instance_item* instance, long ms)
{
    timespec now, end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += ms / 1000;
    end.tv_nsec += (ms % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec++;
        end.tv_nsec -= 1000000000L;
    }
    while (instance->extcmd_running && !instance->f_exit) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long left_ns =
            (long long)(end.tv_sec - now.tv_sec) * 1000000000LL + (long long)(end.tv_nsec - now.tv_nsec);
        if (left_ns <= 0)
            break;
        modthread_sleep_ns(left_ns < EXTCMD_DELAY_SLICE_NS ? (long)left_ns : EXTCMD_DELAY_SLICE_NS);
    }
}

/* Answer a frame, then, when the detector is obeyed, wait the command's
 * delay and raise its request.  `now` is the time the frame was read. */
static void handle_frame(instance_item* instance, const unsigned char* frame, timeval now)
{
    instance->extcmd_cmd_at.store(timeval_now());
    int cmd = frame_command(frame);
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
        if (cmd == EXTCMD_PLAY) {
            instance->play_at.store(timeval_now());
            instance->f_play = 1;
        } else {
            instance->stop_at.store(timeval_now());
            instance->f_stop = 1;
        }
    }
    log_msg(LOG_NOTICE, "loop_extcmd: cmd proceeded [%.8X->%.8X] at %ld.%.6ld, (delay %ld.%.9ld)",
            (unsigned)bytes_as_number(frame, EXTCMD_FRAME_LEN), (unsigned)bytes_as_number(reply, 2),
            (long)now.tv_sec, (long)now.tv_usec, delay_ms / 1000, (delay_ms % 1000) * 1000000L);
}

/* A read that gave no bytes at all: report the first of a run, and pause as
 * the wait would have, since a failed line stays "readable" forever. */
static void report_read_failure(ssize_t got, timeval now)
{
    if (!read_failing)
        log_msg(LOG_NOTICE, "loop_extcmd: partial/overflow (%d bytes) content recieved at %ld.%.6ld", (int)got,
                (long)now.tv_sec, (long)now.tv_usec);
    read_failing = 1;
    modthread_sleep_ns(EXTCMD_WAIT_MS * 1000000L);
}

/* One pass: wait up to 5 ms for input, read up to one frame, handle it. */
static void extcmd_pass(instance_item* instance)
{
    if (serial_handler < 0) {
        modthread_sleep_ns(EXTCMD_IDLE_NS);
        return;
    }
    pollfd pfd = {serial_handler, POLLIN, 0};
    if (poll(&pfd, 1, EXTCMD_WAIT_MS) != 1)
        return;

    unsigned char frame[EXTCMD_FRAME_LEN] = {0, 0, 0, 0};
    ssize_t got = read(serial_handler, frame, EXTCMD_FRAME_LEN);
    timeval now = timeval_now();
    if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR))) {
        report_read_failure(got, now);
        return;
    }
    read_failing = 0;
    if (got != EXTCMD_FRAME_LEN) {
        log_msg(LOG_NOTICE, "loop_extcmd: partial/overflow (%d bytes) content recieved at %ld.%.6ld", (int)got,
                (long)now.tv_sec, (long)now.tv_usec);
        return;
    }
    if (frame[0] != 0x02 || frame[3] != 0xFF) {
        log_msg(LOG_NOTICE, "loop_extcmd: incorrect command struct (%.8X bytes) at %ld.%.6ld",
                (unsigned)bytes_as_number(frame, EXTCMD_FRAME_LEN), (long)now.tv_sec, (long)now.tv_usec);
        return;
    }
    handle_frame(instance, frame, now);
}

static void* loop_extcmd(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    modthread_share_cpu();
    modthread_set_timer_slack(MODTHREAD_SLACK_BACKGROUND_NS);
    log_msg(LOG_NOTICE, "loop_extcmd: started");
    read_failing = 0;
    timeval now = timeval_now();
    instance->extcmd_cmd_at.store(now);
    instance->extcmd_ack_at.store(now);

    while (instance->extcmd_running && !instance->f_exit)
        extcmd_pass(instance);

    instance->extcmd_running = 0;
    log_msg(LOG_NOTICE, "loop_extcmd: finished");
    return nullptr;
}

int start_extcmd(instance_item* instance)
{
    serial_handler = serial_line_open(instance->cfg_extcmd_dev_name, &extcmd_line, &oldtio, &newtio);
    return modthread_start(&thread_extcmd, &names_extcmd, loop_extcmd, instance);
}

/* The thread is joined before the line is restored, so no reply can go out
 * under the old settings. */
int stop_extcmd(instance_item* instance)
{
    (void)instance;
    modthread_stop(&thread_extcmd, &names_extcmd);
    serial_line_restore(&serial_handler, &oldtio);
    return 1;
}
