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
 */
#ifndef KORVANE_SERIAL_LINE_H
#define KORVANE_SERIAL_LINE_H

#include <termios.h>

#define SERIAL_LINE_CLOSED (-1)

/* How one module opens its line. */
struct serial_line_setup {
    const char* log_fn; /* "start_switcher": prefix of the open messages */
    speed_t speed;      /* B19200, B38400 */
    int nonblocking;    /* 1: the descriptor stays O_NONBLOCK */
    int flush_queue;    /* TCIFLUSH or TCIOFLUSH before the new settings */
};

/* The line settings built from an all-zero record: `speed`, CS8, PARENB,
 * PARODD, CLOCAL, CREAD; IGNPAR; no output or local flags; VMIN 1, VTIME 0. */
termios serial_line_settings(speed_t speed);

/* Open `path` read-write without becoming its controlling terminal, save its
 * settings in *saved, flush, apply serial_line_settings (kept in *applied).
 * Logs "<fn>: Device '%s' opened successful!" (LOG_NOTICE) or
 * "<fn>: Unable to open '%s'!" (LOG_ERR).  A path that opens but is not a
 * terminal is closed again and counts as not opened.  Returns the
 * descriptor, or SERIAL_LINE_CLOSED. */
int serial_line_open(const char* path, const serial_line_setup* setup, termios* saved, termios* applied);

/* Discard unread input, put back the settings saved by serial_line_open,
 * close the descriptor and mark it closed.  Does nothing for a closed line. */
void serial_line_restore(int* fd, const termios* saved);

#endif
