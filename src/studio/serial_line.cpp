/*
 * serial_line.cpp -- open, set up, restore, lose and reopen a studio serial
 * line (see serial_line.h).  Open and restore run on the main thread during
 * start-up and shut-down; loss and reopen on the line's module thread, which
 * writes the line's up flag.
 */
#include "serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "log.h"
#include "mono.h"
#include "open_failure.h"

termios serial_line_settings(speed_t speed)
{
    termios tio;
    memset(&tio, 0, sizeof tio);
    tio.c_cflag = CS8 | PARENB | PARODD | CLOCAL | CREAD;
    tio.c_iflag = IGNPAR;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    return tio;
}

/* The open itself never blocks: a port whose current settings still wait
 * for carrier would otherwise hang the start-up until the far end raised
 * it.  Once CLOCAL is applied the descriptor may become blocking.  No log. */
static int open_and_set_up(const char* path, const serial_line_setup* setup, termios* saved, termios* applied)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && tcgetattr(fd, saved) != 0) {
        close(fd);
        fd = SERIAL_LINE_CLOSED;
    }
    if (fd < 0)
        return SERIAL_LINE_CLOSED;
    *applied = serial_line_settings(setup->speed);
    tcflush(fd, setup->flush_queue);
    tcsetattr(fd, TCSANOW, applied);
    if (!setup->nonblocking) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

int serial_line_open(const char* path, const serial_line_setup* setup, termios* saved, termios* applied,
                     std::atomic<int>* up, int64_t* retry_at_ms)
{
    int fd = open_and_set_up(path, setup, saved, applied);
    if (fd < 0) {
        char why[640];
        describe_open_failure(errno, path, false, why, sizeof why);
        log_msg(LOG_ERR, "%s: Unable to open '%s'! (%s)", setup->log_fn, path, why);
    } else
        log_msg(LOG_NOTICE, "%s: Device '%s' opened successful!", setup->log_fn, path);
    up->store(fd >= 0);
    *retry_at_ms = mono_now_ms() + SERIAL_LINE_RETRY_MS;
    return fd;
}

void serial_line_restore(int* fd, const termios* saved)
{
    if (*fd < 0)
        return;
    tcflush(*fd, TCIFLUSH);
    tcsetattr(*fd, TCSANOW, saved);
    close(*fd);
    *fd = SERIAL_LINE_CLOSED;
}

int serial_line_hung_up(int fd)
{
    pollfd pfd = {fd, 0, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void serial_line_lost(int* fd, const serial_line_setup* setup, const char* path, const char* why,
                      std::atomic<int>* up, int64_t now_ms, int64_t* retry_at_ms)
{
    if (*fd >= 0)
        close(*fd);
    *fd = SERIAL_LINE_CLOSED;
    up->store(0);
    *retry_at_ms = now_ms + SERIAL_LINE_RETRY_MS;
    log_msg(LOG_ERR, "%s: line '%s' lost (%s): closed, reopening every second", setup->loop_fn, path, why);
}

int serial_line_reopen(int* fd, const serial_line_setup* setup, const char* path, termios* saved, termios* applied,
                       std::atomic<int>* up, int64_t now_ms, int64_t* retry_at_ms)
{
    if (*fd >= 0)
        return 1;
    if (now_ms < *retry_at_ms)
        return 0;
    *retry_at_ms = now_ms + SERIAL_LINE_RETRY_MS;
    *fd = open_and_set_up(path, setup, saved, applied);
    if (*fd < 0)
        return 0;
    up->store(1);
    log_msg(LOG_NOTICE, "%s: line '%s' reopened, settings applied", setup->loop_fn, path);
    return 1;
}
