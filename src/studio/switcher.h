/*
 * switcher.h -- the switcher/keyer controller: sends the take and leave
 * commands to the video switcher over a serial line when the state
 * controller raises f_switch_TO_ME and f_switch_OUT_ME.
 */
#ifndef KORVANE_SWITCHER_H
#define KORVANE_SWITCHER_H

#include <unistd.h>

#include <atomic>

#include "serial_line.h"
#include "switchfault.h"

struct instance_item;

/* The switcher controller of one instance.  The thread is the only writer
 * of the line, holds_picture and the *_seen counts while it runs; the state
 * controller asks for commands through switcher_request_take and
 * switcher_request_leave, the main thread for the stop's leave through
 * stop_leave; each request wakes the thread through wake_fd. */
struct switcher_item {
    serial_line line;
    int wake_fd = -1;                  /* eventfd, made by the first start, closed with the record */
    std::atomic<unsigned> take_asked;  /* takes requested (switcher_request_take) */
    std::atomic<unsigned> leave_asked; /* leaves requested (switcher_request_leave) */
    unsigned take_seen, leave_seen;    /* the counts the thread has acted on */
    std::atomic<int> stopping;         /* stop_switcher: leave the loop */
    /* The last command that could not be sent because the line was down
     * (switcher.cpp's CMD_, -1 when none): sent when the line is back,
     * unless a newer command replaced it. */
    int unsent = -1;
    /* 1 from a take written to the line until a leave is acknowledged: the
     * switcher may be showing this program's picture (switcher thread). */
    int holds_picture;
    /* The main thread's request for the leave of an orderly stop
     * (SWITCHER_STOP_LEAVE_ in switcher.cpp). */
    std::atomic<int> stop_leave;

    ~switcher_item()
    {
        if (wake_fd >= 0)
            close(wake_fd);
    }
};

/* The state controller asks the switcher to take this program's picture:
 * a rise of f_switch_TO_ME is counted as a request and wakes the thread,
 * which sends the take once per request (raising a flag that is up already
 * asks for nothing).  Any thread. */
void switcher_request_take(instance_item* instance);

/* The same for the leave (f_switch_OUT_ME).  A leave and a take requested
 * before the thread looks send only the leave. */
void switcher_request_leave(instance_item* instance);

/* After a leave for an output fault: take the picture again (f_switch_OUT_ME
 * down, f_switch_TO_ME stays up, one take requested). */
void switcher_request_take_back(instance_item* instance);

/* Both request flags down and no output fault on record (a new block moves
 * on); sends nothing. */
void switcher_request_clear(instance_item* instance);

/* Open and set up cfg_switcher_dev_name (a device that cannot be opened is
 * logged and the thread runs without it), then start the thread.  Returns 1,
 * or 0 when the thread cannot be created.  Main thread. */
int start_switcher(instance_item* instance);

/* On an orderly stop, after the state controller has stopped and while the
 * output still runs: when the switcher may still show this program's
 * picture, the thread sends the leave command and waits for its reply as
 * usual.  Returns when that is done (at most about two seconds), at once
 * when the thread does not run.  Main thread. */
void switcher_leave_at_stop(instance_item* instance);

/* Stop and join the thread, then restore the line's saved settings and
 * close it.  Safe when the module never started.  Always returns 1. */
int stop_switcher(instance_item* instance);

#endif
