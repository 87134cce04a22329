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

void serial_line_init(serial_line* line, const serial_line_setup* setup, const char* path, std::atomic<int>* up)
{
    line->setup = setup;
    line->path = path;
    line->up = up;
    line->fd = SERIAL_LINE_CLOSED;
}

/* The open itself never blocks: a port whose current settings still wait
 * for carrier would otherwise hang the start-up until the far end raised
 * it.  Once CLOCAL is applied the descriptor may become blocking.  No log.
 * Returns 1 when the line is open. */
static int open_and_set_up(serial_line* line)
{
    int fd = open(line->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && tcgetattr(fd, &line->saved) != 0) {
        close(fd);
        fd = SERIAL_LINE_CLOSED;
    }
    if (fd < 0)
        return 0;
    line->applied = serial_line_settings(line->setup->speed);
    tcflush(fd, line->setup->flush_queue);
    tcsetattr(fd, TCSANOW, &line->applied);
    if (!line->setup->nonblocking) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    line->fd = fd;
    return 1;
}

int serial_line_open(serial_line* line)
{
    int opened = open_and_set_up(line);
    if (!opened) {
        char why[640];
        describe_open_failure(errno, line->path, false, why, sizeof why);
        log_msg(LOG_ERR, "%s: Unable to open '%s'! (%s)", line->setup->log_fn, line->path, why);
    } else
        log_msg(LOG_NOTICE, "%s: Device '%s' opened successful!", line->setup->log_fn, line->path);
    line->up->store(opened);
    line->reopen_at_ms = mono_now_ms() + SERIAL_LINE_RETRY_MS;
    return opened;
}

void serial_line_restore(serial_line* line)
{
    if (line->fd < 0)
        return;
    tcflush(line->fd, TCIFLUSH);
    tcsetattr(line->fd, TCSANOW, &line->saved);
    close(line->fd);
    line->fd = SERIAL_LINE_CLOSED;
}

int serial_line_hung_up(const serial_line* line)
{
    pollfd pfd = {line->fd, 0, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void serial_line_lost(serial_line* line, const char* why, int64_t now_ms)
{
    if (line->fd >= 0)
        close(line->fd);
    line->fd = SERIAL_LINE_CLOSED;
    line->up->store(0);
    line->reopen_at_ms = now_ms + SERIAL_LINE_RETRY_MS;
    log_msg(LOG_ERR, "%s: line '%s' lost (%s): closed, reopening every second", line->setup->loop_fn, line->path,
            why);
}

int serial_line_poll(serial_line* line, int64_t now_ms)
{
    if (line->fd >= 0)
        return 1;
    if (now_ms < line->reopen_at_ms)
        return 0;
    line->reopen_at_ms = now_ms + SERIAL_LINE_RETRY_MS;
    if (!open_and_set_up(line))
        return 0;
    line->up->store(1);
    log_msg(LOG_NOTICE, "%s: line '%s' reopened, settings applied", line->setup->loop_fn, line->path);
    return 1;
}

int serial_line_wait_ms(const serial_line* line, int64_t now_ms)
{
    if (line->fd >= 0)
        return -1;
    int64_t left = line->reopen_at_ms - now_ms;
    return left < 0 ? 0 : (int)left;
}
