/*
 * serial_line.h -- one serial line to a studio device (the switcher or the
 * external command detector): its settings, its path, its descriptor, the
 * settings it had before it was opened, whether it is up and when a line
 * that is down is tried again.
 *
 * Both lines are raw 8-bit, odd parity, one stop bit, receiver on, modem
 * lines ignored; they differ in speed, in blocking mode and in which queues
 * are flushed when the line is set up.
 *
 * A line that is not open is the descriptor -1 (SERIAL_LINE_CLOSED), never
 * 0, so a process started without standard input cannot take descriptor 0
 * for the device.
 *
 * A line that fails while the program runs (an adapter unplugged, the far
 * end hung up) is closed and logged once by its module's thread, which then
 * opens it again once a second, quietly, until it opens; a line that could
 * not be opened at start is tried the same way.
 *
 * A line belongs to one program: it is opened exclusively (TIOCEXCL, and an
 * advisory lock on the device that its close releases).  A line held by
 * another program is busy: said once, then tried again like a lost line.
 * The device first opened is remembered (its device number and, for a USB
 * adapter, the vendor, product and serial number the kernel gives); a line
 * opened again by name is taken only when it is that device, else it is
 * refused as another device (said once) and tried again.  Where both the old
 * and the new device carry a USB serial number, that number decides (an
 * adapter renumbered by the kernel is still the same adapter); otherwise the
 * device number does.
 *
 * Threads: serial_line_open and serial_line_restore run on the main thread
 * (the module's start and stop), everything else on the module's own thread.
 * The module's thread is the only writer of the record while it runs; the
 * `up` flag it points to is read by the console.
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

/* One line.  Value-initialised it is closed; serial_line_init names it. */
struct serial_line {
    const serial_line_setup* setup = nullptr;
    const char* path = nullptr;       /* the configured name (lives in the instance record) */
    std::atomic<int>* up = nullptr;   /* the instance's flag: 1 while open */
    int fd = SERIAL_LINE_CLOSED;
    termios saved;                    /* the line's settings before it was opened */
    termios applied;                  /* the settings put on it */
    int64_t reopen_at_ms = 0;         /* next attempt to open a line that is down (mono_now_ms) */
    /* The device this line is: set by the first open that succeeds. */
    int identity_known = 0;
    unsigned long rdev = 0;           /* its device number */
    char usb_serial[128] = "";        /* "vendor:product serial" of a USB adapter, "" when none */
    int refused_said = 0;             /* SERIAL_LINE_ of the last refusal logged, 0 when none */
};

/* The line settings built from an all-zero record: `speed`, CS8, PARENB,
 * PARODD, CLOCAL, CREAD; IGNPAR; no output or local flags; VMIN 1, VTIME 0. */
termios serial_line_settings(speed_t speed);

/* Name the line: how it is opened, its path and the flag that shows it up.
 * The line stays closed. */
void serial_line_init(serial_line* line, const serial_line_setup* setup, const char* path, std::atomic<int>* up);

/* Outcome of an attempt to open a line. */
enum { SERIAL_LINE_OPENED = 0, SERIAL_LINE_FAILED = 1, SERIAL_LINE_BUSY = 2, SERIAL_LINE_OTHER = 3 };

/* Open the line at start: read-write without becoming its controlling
 * terminal, save its settings, flush, apply serial_line_settings.  Logs
 * "<log_fn>: Device '%s' opened successful!" (LOG_NOTICE) or "<log_fn>:
 * Unable to open '%s'!" (LOG_ERR).  A path that opens but is not a terminal
 * is closed again and counts as not opened; one that another program holds
 * is logged with the reason "Device or resource busy" (and not again while
 * it stays busy).  Marks the line up or down and
 * sets the first reopen of a line that is down a second from now.  Returns 1
 * when the line is open. */
int serial_line_open(serial_line* line);

/* Discard unread input, put back the settings saved at the open, close the
 * descriptor and mark it closed.  Does nothing for a closed line. */
void serial_line_restore(serial_line* line);

/* 1 when the open line has hung up or failed, without waiting. */
int serial_line_hung_up(const serial_line* line);

/* The open line failed (`why` says how): close it without touching its
 * settings (the device may be gone), mark it down, log "<loop_fn>: line '%s'
 * lost (<why>): closed, reopening every second" at LOG_ERR and set the first
 * reopen a second after `now_ms` (a reading of mono_now_ms, like every
 * `now_ms` here). */
void serial_line_lost(serial_line* line, const char* why, int64_t now_ms);

/* For a line that is down: once `now_ms` reaches its reopen time, open it as
 * at start (settings saved and applied, queues flushed), quietly when it
 * fails, and set the next attempt a second later.  A line that opens is
 * logged ("<loop_fn>: line '%s' reopened, settings applied") and marked up.
 * A line that is busy, or that is now another device, is said once
 * ("<loop_fn>: line '%s' busy, held by another program: retrying every
 * second"; "<loop_fn>: line '%s' is another device now (<new>, was <old>):
 * refused, retrying every second", LOG_ERR) and stays down.
 * Returns 1 when the line is open (also when it was open already). */
int serial_line_poll(serial_line* line, int64_t now_ms);

/* How long a thread that waits for this line may sleep from `now_ms`: -1
 * (no limit) while the line is open, else the milliseconds to its next
 * reopen (0 when it is due). */
int serial_line_wait_ms(const serial_line* line, int64_t now_ms);

#endif
