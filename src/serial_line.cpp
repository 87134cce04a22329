/*
 * serial_line.cpp -- open, set up and restore a studio serial line (see
 * serial_line.h).  Runs on the main thread during start-up and shut-down;
 * writes no shared field.
 */
#include "serial_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "log.h"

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
 * it.  Once CLOCAL is applied the descriptor may become blocking. */
int serial_line_open(const char* path, const serial_line_setup* setup, termios* saved, termios* applied)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && tcgetattr(fd, saved) != 0) {
        close(fd);
        fd = SERIAL_LINE_CLOSED;
    }
    if (fd < 0) {
        log_msg(LOG_ERR, "%s: Unable to open '%s'!", setup->log_fn, path);
        return SERIAL_LINE_CLOSED;
    }
    log_msg(LOG_NOTICE, "%s: Device '%s' opened successful!", setup->log_fn, path);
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

void serial_line_restore(int* fd, const termios* saved)
{
    if (*fd < 0)
        return;
    tcflush(*fd, TCIFLUSH);
    tcsetattr(*fd, TCSANOW, saved);
    close(*fd);
    *fd = SERIAL_LINE_CLOSED;
}
