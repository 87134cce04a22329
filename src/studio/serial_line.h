/*
 * serial_line.h -- set-up and restore of the serial lines to the studio
 * devices (the switcher and the external command detector).
 *
 * Both lines are raw 8-bit, odd parity, one stop bit, receiver on, modem
 * lines ignored; they differ in speed, in blocking mode and in which queues
 * are flushed when the line is set up.  Called on the main thread by the
 * modules' start and stop functions; writes no shared field.
 *
 * A line that is not open is the descriptor -1 (SERIAL_LINE_CLOSED), never
 * 0, so a process started without standard input cannot take descriptor 0
 * for the device.
 *
 * A line that fails while the program runs (an adapter unplugged, the far
 * end hung up) is closed and logged once by its module's thread, which then
 * opens it again once a second, quietly, until it opens; a line that could
 * not be opened at start is tried the same way.
 */
#ifndef KORVANE_SERIAL_LINE_H
#define KORVANE_SERIAL_LINE_H

#include <termios.h>

#include <atomic>
#include <cstdint>

#define SERIAL_LINE_CLOSED (-1)

/* Pause between two attempts to open a line that is down. */
#define SERIAL_LINE_RETRY_MS 1000

/* How one module opens its line. */
struct serial_line_setup {
    const char* log_fn;  /* "start_switcher": prefix of the open messages */
    const char* loop_fn; /* "loop_switcher": prefix of the loss and reopen messages */
    speed_t speed;      /* B19200, B38400 */
    int nonblocking;    /* 1: the descriptor stays O_NONBLOCK */
    int flush_queue;    /* TCIFLUSH or TCIOFLUSH before the new settings */
};

/* The line settings built from an all-zero record: `speed`, CS8, PARENB,
 * PARODD, CLOCAL, CREAD; IGNPAR; no output or local flags; VMIN 1, VTIME 0. */
termios serial_line_settings(speed_t speed);

/* Open `path` at start: read-write without becoming its controlling
 * terminal, save its settings in *saved, flush, apply serial_line_settings
 * (kept in *applied).  Logs "<fn>: Device '%s' opened successful!"
 * (LOG_NOTICE) or "<fn>: Unable to open '%s'!" (LOG_ERR).  A path that opens
 * but is not a terminal is closed again and counts as not opened.  Marks the
 * line up or down in *up and sets the first reopen of a line that is down a
 * second from now in *retry_at_ms.  Returns the descriptor, or
 * SERIAL_LINE_CLOSED. */
int serial_line_open(const char* path, const serial_line_setup* setup, termios* saved, termios* applied,
                     std::atomic<int>* up, int64_t* retry_at_ms);

/* Discard unread input, put back the settings saved by serial_line_open,
 * close the descriptor and mark it closed.  Does nothing for a closed line. */
void serial_line_restore(int* fd, const termios* saved);

/* 1 when the open line `fd` has hung up or failed, without waiting. */
int serial_line_hung_up(int fd);

/* The open line *fd failed (`why` says how): close it without touching its
 * settings (the device may be gone), mark it down in *up, log
 * "<loop_fn>: line '%s' lost (<why>): closed, reopening every second" at
 * LOG_ERR and set the first reopen a second after `now_ms` (a reading of
 * mono_now_ms, like every `now_ms` here). */
void serial_line_lost(int* fd, const serial_line_setup* setup, const char* path, const char* why,
                      std::atomic<int>* up, int64_t now_ms, int64_t* retry_at_ms);

/* For a line that is down: once `now_ms` reaches *retry_at_ms, open it as
 * at start (settings saved and applied, queues flushed), quietly when it
 * fails, and set the next attempt a second later.  A line that opens is
 * logged ("<loop_fn>: line '%s' reopened, settings applied") and marked up.
 * Returns 1 when the line is open. */
int serial_line_reopen(int* fd, const serial_line_setup* setup, const char* path, termios* saved, termios* applied,
                       std::atomic<int>* up, int64_t now_ms, int64_t* retry_at_ms);

#endif
