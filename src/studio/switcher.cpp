/*
 * switcher.cpp -- the switcher/keyer controller: tells the video switcher
 * over a serial line (19200 baud, 8O1) when to take this program's output
 * and when to leave it.  On each take the state controller requests
 * (switcher_request_take, which raises f_switch_TO_ME) it sends the take
 * command, on each leave (f_switch_OUT_ME) the leave command (the leave wins
 * when both come in one pass), and waits up to 80 ms for a one-byte reply;
 * a reply that is not the acknowledgement counts as a failed command.  On an
 * orderly stop it leaves the picture when it still holds it.  A line that
 * fails is closed and opened again every second.
 *
 * Thread: loop_switcher, asleep until a request wakes it, its line hangs up,
 * or a line that is down is due to be opened again; start, stop and the
 * stop's leave request run on the main thread.  Writes switcher_cmd_at,
 * switcher_ack_at, switcher_line_up and its own record `instance->switcher`
 * (and clears threads.switcher.running when it leaves its loop).
 */
#include "switcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "korvane.h"
#include "log.h"
#include "modthread.h"
#include "mono.h"
#include "mytimecode.h"
#include "serial_line.h"

enum { CMD_NONE = -1, CMD_TAKE = 0, CMD_LEAVE = 1 };

#define SWITCHER_CMD_SLOT 20
#define SWITCHER_REPLY_WAIT_MS 80
/* The switcher's acknowledgement of a command. */
#define SWITCHER_ACK 0x06
/* Longest wait of an orderly stop for its leave command: a reply wait and
 * a write with plenty to spare. */
#define SWITCHER_STOP_WAIT_MS 2000

static const char* const cmd_names[2] = {"take", "leave"};

/* The two commands, sent as they stand: byte 9 says take (03) or leave
 * (02); byte 11 makes bytes 1..11 add up to 0 modulo 256. */
static const unsigned char switcher_cmd_datas[2][SWITCHER_CMD_SLOT] = {
    {0x02, 0x00, 0x08, 0x01, 0x00, 0x05, 0x06, 0x00, 0x01, 0x03, 0x00, 0xE8},
    {0x02, 0x00, 0x08, 0x01, 0x00, 0x05, 0x06, 0x00, 0x01, 0x02, 0x00, 0xE9},
};
static const int switcher_cmd_lengths[2] = {12, 12};

/* The main thread's request for the leave of an orderly stop. */
enum { STOP_LEAVE_NONE, STOP_LEAVE_ASKED, STOP_LEAVE_DONE };

static const serial_line_setup switcher_line = {"start_switcher", "loop_switcher", B19200, 0, TCIFLUSH};

static const modthread_names names_switcher = {"start_switcher",
                                               "stop_switcher",
                                               "switcher controller",
                                               "switcher controller",
                                               "switcher controller",
                                               "start_switcher: Unable to start 'switcher controller' thread!"};


static void line_lost(instance_item* instance, const char* why)
{
    serial_line_lost(&instance->switcher.line, why, mono_now_ms());
}

/* Send one command and wait for the reply byte.  A write that does not take
 * the whole command, or a read that gives no byte, is reported as such
 * instead of as a sent command or a received reply; a line that has hung up
 * is closed for reopening.  Returns 1 when the switcher acknowledged. */
static int exchange(instance_item* instance, int cmd)
{
    switcher_item* sw = &instance->switcher;
    int fd = sw->line.fd;
    tcflush(fd, TCIOFLUSH);
    ssize_t written = write(fd, switcher_cmd_datas[cmd], (size_t)switcher_cmd_lengths[cmd]);
    timeval now = timeval_now();
    instance->switcher_cmd_at.store(now);
    if (written != switcher_cmd_lengths[cmd]) {
        log_msg(LOG_NOTICE, "loop_switcher: unable to send cmd to serial device" LOG_AT, LOG_AT_ARGS(now));
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            line_lost(instance, "write failed");
            sw->unsent = cmd;
        }
        return 0;
    }
    if (cmd == CMD_TAKE)
        sw->holds_picture = 1;
    /* What the as-run log reads: the picture is ours from a take written
     * whole, not ours from a leave written whole. */
    instance->picture_taken = cmd == CMD_TAKE;
    instance->counters.switcher_sent++;
    log_msg(LOG_NOTICE, "loop_switcher: data sent to serial device" LOG_AT, LOG_AT_ARGS(now));

    pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, SWITCHER_REPLY_WAIT_MS);
    now = timeval_now();
    unsigned char byte = 0;
    if (ready == 1 && (pfd.revents & POLLIN)) {
        instance->switcher_ack_at.store(now);
        if (read(fd, &byte, 1) == 1) {
            instance->counters.switcher_acked++;
            uint32_t reply = byte;
            log_msg(LOG_NOTICE, "loop_switcher: data recieved from serial device [0x%.8X]" LOG_AT,
                    (unsigned)reply, LOG_AT_ARGS(now));
            if (byte == SWITCHER_ACK) {
                if (cmd == CMD_LEAVE)
                    sw->holds_picture = 0;
                return 1;
            }
            log_msg(LOG_ERR, "loop_switcher: switcher did not acknowledge the %s command (reply 0x%.2X): %s failed",
                    cmd_names[cmd], (unsigned)byte, cmd_names[cmd]);
            return 0;
        }
    }
    log_msg(LOG_NOTICE, "loop_switcher: data NOT recieved from serial device due to timeout or error" LOG_AT,
            LOG_AT_ARGS(now));
    if (ready == 1 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)))
        line_lost(instance, "hung up");
    return 0;
}

/* One pass at time `now`: look for requests made since the last pass
 * (each request of switcher_request_take or _leave is a rise of its flag)
 * and send the chosen command; the leave wins when both came.  A request
 * made while an exchange blocks the thread is seen next pass. */
static void switcher_pass(instance_item* instance, timeval now)
{
    switcher_item* sw = &instance->switcher;
    unsigned take = sw->take_asked;
    unsigned leave = sw->leave_asked;
    int cmd = CMD_NONE;
    if (take != sw->take_seen) {
        cmd = CMD_TAKE;
        log_msg(LOG_NOTICE, "loop_switcher: rise of 'f_switch_TO_ME' detected" LOG_AT, LOG_AT_ARGS(now));
    }
    if (leave != sw->leave_seen) {
        cmd = CMD_LEAVE;
        log_msg(LOG_NOTICE, "loop_switcher: rise of 'f_switch_OUT_ME' detected" LOG_AT, LOG_AT_ARGS(now));
    }
    sw->take_seen = take;
    sw->leave_seen = leave;
    if (cmd == CMD_NONE || !instance->f_switcher_enabled)
        return;
    sw->unsent = CMD_NONE; /* a newer command replaces one not sent */
    if (sw->line.fd < 0) {
        log_msg(LOG_NOTICE, "loop_switcher: unable to send cmd due to serial devices close" LOG_AT, LOG_AT_ARGS(now));
        sw->unsent = cmd;
    } else {
        exchange(instance, cmd);
    }
}

/* The line is back: the last command that could not be sent while it was
 * down goes out now (unless sending was turned off meanwhile), so the
 * switcher does not stay on a picture this program no longer sends. */
static void send_unsent(instance_item* instance)
{
    switcher_item* sw = &instance->switcher;
    int cmd = sw->unsent;
    sw->unsent = CMD_NONE;
    if (cmd == CMD_NONE || !instance->f_switcher_enabled || sw->line.fd < 0)
        return;
    timeval now = timeval_now();
    log_msg(LOG_NOTICE, "loop_switcher: line back - sending the %s command it missed" LOG_AT, cmd_names[cmd],
            LOG_AT_ARGS(now));
    exchange(instance, cmd);
}

/* A line that is down is tried again once a second (and, once open, gets
 * the command it missed); one that is up is watched for a hang-up without
 * waiting. */
static void watch_line(instance_item* instance)
{
    serial_line* line = &instance->switcher.line;
    if (line->fd < 0) {
        if (serial_line_poll(line, mono_now_ms()))
            send_unsent(instance);
    } else if (serial_line_hung_up(line)) {
        line_lost(instance, "hung up");
    }
}

/* The leave of an orderly stop, asked for by the main thread once no
 * command flag can rise any more: sent only when the switcher may still
 * show this program's picture and sending is enabled. */
static void stop_leave_pass(instance_item* instance)
{
    switcher_item* sw = &instance->switcher;
    if (sw->stop_leave != STOP_LEAVE_ASKED)
        return;
    if (sw->holds_picture && instance->f_switcher_enabled) {
        timeval now = timeval_now();
        log_msg(LOG_NOTICE, "loop_switcher: program stops while the switcher holds its picture - leave" LOG_AT,
                LOG_AT_ARGS(now));
        if (sw->line.fd < 0)
            log_msg(LOG_NOTICE, "loop_switcher: unable to send cmd due to serial devices close" LOG_AT,
                    LOG_AT_ARGS(now));
        else
            exchange(instance, CMD_LEAVE);
    }
    sw->stop_leave = STOP_LEAVE_DONE;
}

/* Sleep until a request, the line hanging up, or (while the line is down)
 * its next reopen; then take what woke the thread. */
static void switcher_wait(instance_item* instance)
{
    switcher_item* sw = &instance->switcher;
    pollfd pfd[2] = {{sw->wake_fd, POLLIN, 0}, {sw->line.fd, 0, 0}};
    int count = sw->line.fd >= 0 ? 2 : 1;
    if (poll(pfd, (nfds_t)count, serial_line_wait_ms(&sw->line, mono_now_ms())) > 0 && (pfd[0].revents & POLLIN)) {
        eventfd_t ignored;
        eventfd_read(sw->wake_fd, &ignored);
    }
}

static void wake(switcher_item* sw)
{
    if (sw->wake_fd >= 0)
        eventfd_write(sw->wake_fd, 1);
}

void switcher_request_take(instance_item* instance)
{
    if (instance->f_switch_TO_ME.exchange(1))
        return;
    instance->switcher.take_asked++;
    wake(&instance->switcher);
}

void switcher_request_leave(instance_item* instance)
{
    if (instance->f_switch_OUT_ME.exchange(1))
        return;
    instance->switcher.leave_asked++;
    wake(&instance->switcher);
}

void switcher_request_take_back(instance_item* instance)
{
    instance->f_switch_OUT_ME = 0;
    instance->f_switch_TO_ME = 1;
    instance->switcher.take_asked++;
    wake(&instance->switcher);
}

void switcher_request_clear(instance_item* instance)
{
    instance->f_switch_TO_ME = 0;
    instance->f_switch_OUT_ME = 0;
    switchfault_reset(&instance->switch_fault);
}

static void* loop_switcher(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    switcher_item* sw = &instance->switcher;
    modthread_share_cpu();
    modthread_set_timer_slack(MODTHREAD_SLACK_CONTROL_NS);
    log_msg(LOG_NOTICE, "loop_switcher: started");
    /* A request raised before the thread began counts as a rise. */
    sw->take_seen = sw->take_asked - (instance->f_switch_TO_ME ? 1u : 0u);
    sw->leave_seen = sw->leave_asked - (instance->f_switch_OUT_ME ? 1u : 0u);
    sw->holds_picture = 0;
    sw->unsent = CMD_NONE;
    timeval now = timeval_now();
    instance->switcher_cmd_at.store(now);
    instance->switcher_ack_at.store(now);

    while (instance->threads.switcher.running && !instance->f_exit && !sw->stopping) {
        watch_line(instance);
        switcher_pass(instance, timeval_now());
        stop_leave_pass(instance);
        switcher_wait(instance);
    }

    /* Left on the stop's request, the run flag stays for the stop to clear
     * (and to report the thread's exit). */
    if (!sw->stopping)
        instance->threads.switcher.running = 0;
    log_msg(LOG_NOTICE, "loop_switcher: finished");
    return nullptr;
}

int start_switcher(instance_item* instance)
{
    serial_line_init(&instance->switcher.line, &switcher_line, instance->cfg_switcher_dev_name,
                     &instance->switcher_line_up);
    serial_line_open(&instance->switcher.line);
    if (instance->switcher.wake_fd < 0)
        instance->switcher.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    instance->switcher.stopping = 0;
    instance->switcher.stop_leave = STOP_LEAVE_NONE;
    return modthread_start(&instance->threads.switcher, &names_switcher, loop_switcher, instance);
}

void switcher_leave_at_stop(instance_item* instance)
{
    if (!instance->threads.switcher.running)
        return;
    std::atomic<int>& stop_leave = instance->switcher.stop_leave;
    stop_leave = STOP_LEAVE_ASKED;
    wake(&instance->switcher);
    for (int waited = 0; waited < SWITCHER_STOP_WAIT_MS && instance->threads.switcher.running; waited++) {
        if (stop_leave == STOP_LEAVE_DONE)
            return;
        modthread_sleep_ns(1000000L);
    }
    if (stop_leave != STOP_LEAVE_DONE)
        log_msg(LOG_ERR, "stop_switcher: the switcher controller did not finish its leave command in time");
}

/* The thread is joined before the line is restored, so no command can go
 * out half under the old settings. */
int stop_switcher(instance_item* instance)
{
    instance->switcher.stopping = 1;
    wake(&instance->switcher);
    modthread_stop(&instance->threads.switcher, &names_switcher);
    serial_line_restore(&instance->switcher.line);
    return 1;
}
