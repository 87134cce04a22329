/*
 * serial_line.cpp -- open, set up, restore, lose and reopen a studio serial
 * line (see serial_line.h).  Open and restore run on the main thread during
 * start-up and shut-down; loss and reopen on the line's module thread, which
 * writes the line's up flag.
 */
#include "serial_line.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
    line->identity_known = 0;
    line->refused_said = 0;
}

/* ---- which device a line is ---- */

/* Read the first line of `dir`/`name` into `out` (without its newline);
 * 0 when there is no such file. */
static int read_sysfs(const char* dir, const char* name, char* out, size_t size)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* f = fopen(path, "re");
    if (!f)
        return 0;
    int got = fgets(out, (int)size, f) != nullptr;
    fclose(f);
    if (got)
        out[strcspn(out, "\n")] = '\0';
    return got && out[0];
}

/* "vendor:product serial" of the USB device a character device hangs from,
 * from sysfs (the first ancestor with a serial number, a few levels up);
 * "" when it has none (a built-in port, a pseudo-terminal, an adapter
 * without a serial number). */
static void usb_serial_of(dev_t rdev, char* out, size_t size)
{
    out[0] = '\0';
    char link[64], dir[PATH_MAX];
    snprintf(link, sizeof link, "/sys/dev/char/%u:%u", major(rdev), minor(rdev));
    if (!realpath(link, dir))
        return;
    for (int up = 0; up < 8; up++) {
        char serial[64], vendor[16], product[16];
        if (read_sysfs(dir, "serial", serial, sizeof serial) && read_sysfs(dir, "idVendor", vendor, sizeof vendor) &&
            read_sysfs(dir, "idProduct", product, sizeof product)) {
            snprintf(out, size, "%s:%s %s", vendor, product, serial);
            return;
        }
        char* slash = strrchr(dir, '/');
        if (!slash || slash == dir)
            return;
        *slash = '\0';
    }
}

static void describe(unsigned long rdev, const char* usb_serial, char* out, size_t size)
{
    snprintf(out, size, "device %u:%u%s%s", major((dev_t)rdev), minor((dev_t)rdev), usb_serial[0] ? ", USB " : "",
             usb_serial);
}

/* 1 when the open `fd` is the device this line was first opened on (or the
 * line has no device yet, which it then remembers); else `now_is` says what
 * it is. */
static int same_device(serial_line* line, int fd, char* now_is, size_t size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    char serial[sizeof line->usb_serial];
    usb_serial_of(st.st_rdev, serial, sizeof serial);
    if (!line->identity_known) {
        line->identity_known = 1;
        line->rdev = (unsigned long)st.st_rdev;
        snprintf(line->usb_serial, sizeof line->usb_serial, "%s", serial);
        return 1;
    }
    int same = serial[0] && line->usb_serial[0] ? strcmp(serial, line->usb_serial) == 0
                                                : (unsigned long)st.st_rdev == line->rdev;
    if (!same)
        describe((unsigned long)st.st_rdev, serial, now_is, size);
    return same;
}

/* ---- open and close ---- */

/* Give the line up: exclusive use ends, and the close drops the lock. */
static void release(int fd)
{
    ioctl(fd, TIOCNXCL);
    close(fd);
}

/* The open itself never blocks: a port whose current settings still wait
 * for carrier would otherwise hang the start-up until the far end raised
 * it.  The line is locked and made exclusive before anything is changed on
 * it, and checked to be the device it was; only then are its settings saved
 * and replaced.  Once CLOCAL is applied the descriptor may become blocking.
 * No log (but `other` describes another device).  Returns SERIAL_LINE_. */
static int open_and_set_up(serial_line* line, char* other, size_t other_size)
{
    int fd = open(line->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY ? SERIAL_LINE_BUSY : SERIAL_LINE_FAILED;
    termios now;
    if (tcgetattr(fd, &now) != 0) {
        int why = errno; /* kept for the message: not a terminal */
        close(fd);
        errno = why;
        return SERIAL_LINE_FAILED;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return errno == EWOULDBLOCK ? SERIAL_LINE_BUSY : SERIAL_LINE_FAILED;
    }
    if (!same_device(line, fd, other, other_size)) {
        close(fd);
        return SERIAL_LINE_OTHER;
    }
    ioctl(fd, TIOCEXCL);
    line->saved = now;
    line->applied = serial_line_settings(line->setup->speed);
    tcflush(fd, line->setup->flush_queue);
    tcsetattr(fd, TCSANOW, &line->applied);
    if (!line->setup->nonblocking) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    line->fd = fd;
    line->refused_said = 0;
    return SERIAL_LINE_OPENED;
}

/* A line that is busy or another device is said once per cause. */
static void say_refused(serial_line* line, const char* fn, int outcome, const char* other)
{
    if (outcome != SERIAL_LINE_BUSY && outcome != SERIAL_LINE_OTHER)
        return;
    if (line->refused_said == outcome)
        return;
    line->refused_said = outcome;
    if (outcome == SERIAL_LINE_BUSY) {
        log_msg(LOG_ERR, "%s: line '%s' busy, held by another program: retrying every second", fn, line->path);
    } else {
        char was[192];
        describe(line->rdev, line->usb_serial, was, sizeof was);
        log_msg(LOG_ERR, "%s: line '%s' is another device now (%s, was %s): refused, retrying every second", fn,
                line->path, other, was);
    }
}

int serial_line_open(serial_line* line)
{
    char other[192] = "";
    int outcome = open_and_set_up(line, other, sizeof other);
    int opened = outcome == SERIAL_LINE_OPENED;
    if (outcome == SERIAL_LINE_FAILED || outcome == SERIAL_LINE_BUSY) {
        /* A line held by another program is said here, once: the attempts
         * that follow stay quiet about it. */
        char why[640];
        describe_open_failure(outcome == SERIAL_LINE_BUSY ? EBUSY : errno, line->path, false, why, sizeof why);
        log_msg(LOG_ERR, "%s: Unable to open '%s'! (%s)", line->setup->log_fn, line->path, why);
        line->refused_said = outcome == SERIAL_LINE_BUSY ? SERIAL_LINE_BUSY : 0;
    } else if (opened) {
        log_msg(LOG_NOTICE, "%s: Device '%s' opened successful!", line->setup->log_fn, line->path);
    }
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
    release(line->fd);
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
        release(line->fd);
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
    char other[192] = "";
    int outcome = open_and_set_up(line, other, sizeof other);
    say_refused(line, line->setup->loop_fn, outcome, other);
    if (outcome != SERIAL_LINE_OPENED)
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
