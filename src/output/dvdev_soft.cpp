/*
 * dvdev_soft.cpp -- the software DV device: a stand-in for the dv1394
 * transmit driver that sends the stream into a file or a pipe instead of onto
 * a FireWire bus, so the program can be run, watched and tested anywhere.
 *
 * It behaves as the output thread expects of the driver: the ring of frame
 * buffers and the INIT, GET_STATUS and SUBMIT_FRAMES rules are the driver
 * ring's (dvdev_ring.cpp).  A transmit clock sends one queued frame per
 * 40 ms of the monotonic clock by writing its 144000 bytes to PATH, and frees
 * the buffer once the whole frame is written; a clock tick that finds
 * nothing queued counts a dropped frame.
 *
 * PATH may be
 *   - a regular file: created; truncated when the output opens it for the
 *     first time, appended to when a device restart opens it again; a
 *     file renamed or removed under the device is made anew at PATH
 *     before the next frame (follow_path);
 *   - a FIFO: opened without blocking, so an open without a reader fails and
 *     is retried like a missing device; its buffer is enlarged towards a
 *     second of stream, as far as the system allows, and only whole frames
 *     ever go into it; on close its write end is kept open (parked) for the
 *     next open of the same FIFO, so a viewer still reading sees a device
 *     restart as a pause, not as the end of the stream;
 *   - any other writable file, such as /dev/null.
 * A regular file only ever holds whole frames: the part of a frame a full
 * disk took is cut off again, and the error is logged once.
 * A viewer of a FIFO that falls behind (an encoder busy for a moment, a
 * recorder waiting on its disk) is not a broken device: while the pipe is
 * full the clock goes on taking frames at their times into a queue of the
 * device's own (held frames, up to HOLD_NS of stream with the pipe), which
 * goes into the pipe first as soon as it has room again, as fast as the
 * viewer reads; each such lateness is logged once with its length when the
 * viewer has caught up, and counted.  The held frames belong to the
 * output's keep record, so they survive a restart of the device.
 * When PATH cannot take a frame and nothing more can be held (a viewer
 * that took nothing for HOLD_NS, a full disk, a reader gone), the device
 * stops freeing buffers, as a stalled bus would; the output thread's
 * watchdog then restarts the device.
 *
 * The clock stands in for a bus that never stops.  When its own thread runs
 * late (a loaded or stalled machine), it catches up: the frame times it
 * missed come one after another, each sending a queued frame, and one that
 * finds the ring empty is not counted as dropped, since the user had no
 * frame period in which to refill it.  Only a tick on time that finds the
 * ring dry counts a dropped frame, and only a PATH that takes no frame
 * stalls the device (dvdev_soft_clock_tick).  When the clock thread is
 * held up (it gets no CPU on a loaded machine) while the user still reads
 * the status, the status call itself catches the clock up first, so the
 * device's own lateness never looks like a stall.
 *
 * Threads: the device calls run on the caller's thread; each open device has
 * a clock thread (its transport, dvdev_ring.h) that sleeps until the next
 * frame time (or a wake-up from submit or close) and ends at close.  The ring counters and the
 * closing flag are shared between the two under the ring's lock; the
 * transmit side (the clock's times, the frame being written) is run under
 * the device's transmit lock by the clock thread or by a status call that
 * catches a late clock up.  No field of the instance record is touched.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dvdev.h"
#include "dvdev_ring.h"
#include "dvdev_soft.h"
#include "log.h"
#include "mono.h"

#define FRAME_PERIOD_NS (PAL_USEC_PER_FRAME * 1000LL)
#define CLOCK_TIMER_SLACK_NS 50000UL
/* Pipe buffer asked for: a second of stream; where the system allows less,
 * its most (pipe-max-size); at the least room for three whole frames. */
#define PIPE_WANTED_BYTES (PAL_FPS * DV_FRAME_SIZE)
#define PIPE_BYTES (512 * 1024)
#define PIPE_MAX_SIZE_FILE "/proc/sys/fs/pipe-max-size"
/* How much of a late viewer's stream the pipe and the held frames take
 * together before the device stalls. */
#define HOLD_NS 5000000000LL
/* A regular file's name is looked at when inotify reports its file
 * renamed, removed or changed in its status, and besides this often (a
 * directory above it renamed, a file system inotify cannot see into). */
#define PATH_CHECK_NS 1000000000LL
/* While frames are held, the clock thread also wakes this often to put
 * them into the pipe. */
#define CATCH_UP_STEP_NS 10000000LL
/* A viewer this many frames behind is late. */
#define LATE_FRAMES 3

struct soft_dev {
    dvdev base;
    dvdev_keep* keep;    /* the output's, or own_keep */
    dvdev_keep own_keep; /* for an output that keeps nothing */
    char path[1024];  /* PATH, for parking a FIFO at close */
    int fd;           /* PATH; written by the clock thread only */
    size_t pipe_room; /* >0: PATH is a pipe of this many bytes; a frame is
                         started only when all of it fits */

    dv_ring ring;           /* its lock also guards the transport's closing flag */
    dv_transport transport; /* the clock thread */

    /* transmit side, under `transmit` */
    pthread_mutex_t transmit;
    int ticking;       /* the first frame was submitted: the clock ticks */
    dvdev_soft_clock clock_time; /* written under the ring's lock too: the user reads its next frame time */
    int out_frame;     /* ring buffer being written to PATH, -1 when none */
    int out_held;      /* the held frame first in line is being written */
    size_t out_done;   /* bytes of it written */
    int write_failed;  /* PATH refused the last write: retry at the next tick */
    int broken;        /* the last write failed for another reason than a full pipe */

    /* A regular file: the file `fd` writes, by device and inode, so a PATH
     * renamed or removed under the device (log rotation, an operator) is
     * noticed at the next frame and made anew (clock thread only). */
    int regular;
    dev_t file_dev;
    ino_t file_ino;
    int name_lost_logged;   /* the loss of PATH was logged (once until it is back) */
    int64_t reopen_after_ns; /* a failed remake of PATH is tried again from then */
    int watch_fd;            /* inotify for the file written, -1 when none */
    int watch_wd;            /* its watch of the file, -1 when none (PATH is then looked at every frame) */
    int path_suspect;        /* inotify reported the file renamed, removed or changed: look at PATH */
    int64_t path_checked_ns; /* PATH was last looked at then */
};

int dvdev_soft_clock_tick(dvdev_soft_clock* clock, int64_t now_ns)
{
    int64_t late_ns = now_ns - clock->next_tick_ns;
    if (late_ns < 0)
        return DVDEV_SOFT_NO_TICK;
    bool hurried = now_ns - clock->last_tick_ns < FRAME_PERIOD_NS / 2;
    clock->last_tick_ns = now_ns;
    if (late_ns > DVDEV_SOFT_CATCH_UP_NS) {
        /* Stopped for longer than catching up is worth: start afresh. */
        clock->next_tick_ns = now_ns + FRAME_PERIOD_NS;
        return DVDEV_SOFT_LATE_TICK;
    }
    clock->next_tick_ns += FRAME_PERIOD_NS;
    return late_ns >= FRAME_PERIOD_NS || hurried ? DVDEV_SOFT_LATE_TICK : DVDEV_SOFT_TICK;
}

static soft_dev* of(dvdev* dev)
{
    return reinterpret_cast<soft_dev*>(dev);
}

/* The most a pipe may be made by an unprivileged process, 0 when unknown. */
static long pipe_max_size()
{
    FILE* f = fopen(PIPE_MAX_SIZE_FILE, "re");
    long most = 0;
    if (f) {
        if (fscanf(f, "%ld", &most) != 1)
            most = 0;
        fclose(f);
    }
    return most;
}

/* Make the pipe `fd` a second of stream, or as much of it as allowed. */
static void enlarge_pipe(int fd)
{
    if (fcntl(fd, F_GETPIPE_SZ) >= (int)PIPE_WANTED_BYTES || fcntl(fd, F_SETPIPE_SZ, (int)PIPE_WANTED_BYTES) >= 0)
        return;
    long most = pipe_max_size();
    if (most > PIPE_BYTES && fcntl(fd, F_SETPIPE_SZ, (int)most) >= 0)
        return;
    fcntl(fd, F_SETPIPE_SZ, PIPE_BYTES);
}

/* Room for the frames that a late viewer's pipe cannot take: HOLD_NS of
 * stream less what the pipe holds, made once for the output (the keep
 * record) and kept across restarts; none for a PATH that is no pipe. */
static void prepare_held(soft_dev* d)
{
    dvdev_keep* k = d->keep;
    if (d->pipe_room == 0 || k->held)
        return;
    unsigned int in_pipe = (unsigned int)(d->pipe_room / DV_FRAME_SIZE);
    unsigned int total = (unsigned int)(HOLD_NS / FRAME_PERIOD_NS);
    unsigned int cap = total > in_pipe ? total - in_pipe : 0;
    if (cap == 0)
        return;
    k->held = (unsigned char*)malloc((size_t)cap * DV_FRAME_SIZE);
    if (k->held)
        k->held_cap = cap;
    k->held_first = k->held_count = 0;
}

/* Open PATH for writing as described at the top; -1 with errno on failure. */
static int open_path(const char* path, int first_open, size_t* pipe_room)
{
    *pipe_room = 0;
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (S_ISREG(st.st_mode)) {
        /* Blocking writes; truncate on the first open, append after. */
        fcntl(fd, F_SETFL, O_APPEND);
        if (first_open && ftruncate(fd, 0) != 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
    } else if (S_ISFIFO(st.st_mode)) {
        enlarge_pipe(fd);
        int size = fcntl(fd, F_GETPIPE_SZ);
        long page = sysconf(_SC_PAGESIZE);
        /* Whole frames only when a frame and the pages a reader may hold
         * partly read fit; with a smaller pipe frames go in piece by piece. */
        if (size > 0 && (size_t)size >= DV_FRAME_SIZE + 4 * (size_t)page)
            *pipe_room = (size_t)size - 4 * (size_t)page;
    }
    return fd;
}

/* The parked write end of the FIFO `path` (held in `keep`), when its
 * viewer is still there and the path still names that FIFO; else -1 (a
 * parked end of no further use is closed). */
static int take_parked(dvdev_keep* keep, const char* path, size_t* pipe_room)
{
    int fd = keep->held_fd;
    keep->held_fd = -1;
    if (fd < 0)
        return -1;
    if (strcmp(keep->held_name, path) != 0) {
        close(fd);
        return -1;
    }
    *pipe_room = keep->held_room;
    struct stat now_st, parked_st;
    pollfd reader = {fd, POLLOUT, 0};
    poll(&reader, 1, 0);
    if (stat(path, &now_st) == 0 && fstat(fd, &parked_st) == 0 && now_st.st_dev == parked_st.st_dev &&
        now_st.st_ino == parked_st.st_ino && !(reader.revents & (POLLERR | POLLHUP)))
        return fd;
    close(fd);
    *pipe_room = 0;
    return -1;
}

/* Keep the write end of a FIFO open for the next open of its path; only
 * when whole frames went in, so the stream stays aligned for the viewer. */
static void park(soft_dev* d)
{
    if (d->pipe_room == 0 || ((d->out_frame >= 0 || d->out_held) && d->out_done > 0) || d->path[0] == '\0')
        return;
    if (d->keep->held_fd >= 0)
        close(d->keep->held_fd);
    d->keep->held_fd = d->fd;
    d->keep->held_room = d->pipe_room;
    strcpy(d->keep->held_name, d->path);
    d->fd = -1;
}

/* Room for a whole frame in PATH now? */
static int path_has_room(const soft_dev* d)
{
    if (d->pipe_room == 0)
        return 1;
    int unread = 0;
    if (ioctl(d->fd, FIONREAD, &unread) != 0 || unread < 0)
        return 1;
    return (size_t)unread + DV_FRAME_SIZE <= d->pipe_room;
}

/* A pipe whose reader has gone: nothing is held for it. */
static bool reader_gone(soft_dev* d)
{
    pollfd p = {d->fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)))
        d->broken = 1;
    return d->broken;
}

/* Take the oldest queued ring frame into the held frames (ring lock held):
 * its buffer is free again at once, as if it had gone out. */
static void hold_next(soft_dev* d)
{
    dvdev_keep* k = d->keep;
    int frame = dvring_start_next_locked(&d->ring);
    unsigned int slot = (k->held_first + k->held_count) % k->held_cap;
    memcpy(k->held + (size_t)slot * DV_FRAME_SIZE, dvring_frame(&d->ring, frame), DV_FRAME_SIZE);
    dvring_release_locked(&d->ring);
    k->held_count++;
}

/* One tick of the transmit clock at `now` (lock held): start sending the
 * oldest queued frame, or count a dropped frame when nothing is queued.
 * While frames are held, or the frame before is still being written, or
 * PATH has no room, the frame is held instead; when nothing more can be
 * held the device stalls: nothing is freed. */
static void clock_tick(soft_dev* d, int late)
{
    d->write_failed = 0;
    if (!dvring_has_queued_locked(&d->ring)) {
        if (!late)
            dvring_count_drop_locked(&d->ring);
        return;
    }
    dvdev_keep* k = d->keep;
    bool busy = d->out_frame >= 0 || d->out_held;
    if (!busy && k->held_count == 0 && path_has_room(d)) {
        d->out_frame = dvring_start_next_locked(&d->ring);
        d->out_done = 0;
    } else if (k->held_count < k->held_cap && !d->broken && !reader_gone(d)) {
        hold_next(d);
    }
}

/* Frames the viewer of a pipe is behind: those unread in the pipe and
 * those held for it. */
static unsigned int backlog(const soft_dev* d)
{
    int unread = 0;
    if (ioctl(d->fd, FIONREAD, &unread) != 0 || unread < 0)
        unread = 0;
    return (unsigned int)((size_t)unread / DV_FRAME_SIZE) + d->keep->held_count;
}

/* The viewer's lateness at `now`: it begins when the viewer is LATE_FRAMES
 * behind and ends when it is one frame behind at most; at its end it is
 * logged once with its length and counted (`may_log`: on the clock
 * thread only; elsewhere the end waits for the clock thread's step). */
static void watch_lateness(soft_dev* d, int64_t now, int may_log)
{
    dvdev_keep* k = d->keep;
    unsigned int behind = backlog(d);
    if (k->late_since_ns == 0) {
        if (behind >= LATE_FRAMES) {
            k->late_since_ns = now;
            k->held_most = behind;
        }
        return;
    }
    if (behind > k->held_most)
        k->held_most = behind;
    if (behind > 1 || !may_log)
        return;
    long ms = (long)((now - k->late_since_ns) / 1000000);
    k->late_episodes++;
    k->late_ms += ms;
    log_msg(LOG_NOTICE, "dvdev_soft: the viewer of '%s' was late for %ld ms, %u frames behind at most; none lost",
            d->path, ms, k->held_most);
    k->late_since_ns = 0;
    k->held_most = 0;
}

/* Drain the SIGPIPE that a write to a pipe without reader raised on this
 * thread (it is blocked here), so it never reaches the process. */
static void drain_sigpipe()
{
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
}

/* A failure is logged once, not at every retry and restart: the keep
 * record holds the errno last logged, 0 after a frame went out whole. */
static void log_write_failure(const soft_dev* d, int error)
{
    if (d->keep->failure_logged == error)
        return;
    d->keep->failure_logged = error;
    char text[128];
    log_msg(LOG_ERR, "dvdev_soft: a frame could not be written to '%s': %s", d->path,
            strerror_r(error, text, sizeof text));
}

static void log_write_recovered(const soft_dev* d)
{
    int logged = d->keep->failure_logged;
    d->keep->failure_logged = 0;
    if (logged != 0)
        log_msg(LOG_NOTICE, "dvdev_soft: '%s' takes whole frames again", d->path);
}

/* A regular file that took only part of a frame (a full disk) is cut back
 * to the frame's start, so it only ever holds whole frames; the frame is
 * written again from its start at the next try, or after a restart. */
static void undo_partial_frame(soft_dev* d)
{
    struct stat st;
    if (d->out_done == 0 || fstat(d->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < (off_t)d->out_done)
        return;
    if (ftruncate(d->fd, st.st_size - (off_t)d->out_done) == 0)
        d->out_done = 0;
}

/* The identity of the file `st` describes, as the claim on it names it. */
static void file_identity(const struct stat& st, char* id, size_t len)
{
    snprintf(id, len, "inode %ju:%ju", (uintmax_t)st.st_dev, (uintmax_t)st.st_ino);
}

/* Watch the file at PATH (the one just opened) for a rename, a removal
 * or a change of status, in place of the file watched before.  Without a
 * watch (no inotify, no watch left), PATH is looked at before every
 * frame.  The inotify descriptor itself is made at the open, before the
 * clock thread polls it, and lasts as long as the device. */
static void watch_file(soft_dev* d)
{
    if (d->watch_fd < 0)
        return;
    if (d->watch_wd >= 0)
        inotify_rm_watch(d->watch_fd, d->watch_wd);
    d->watch_wd = inotify_add_watch(d->watch_fd, d->path, IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
}

/* Take what inotify reported: PATH is to be looked at. */
static void take_file_events(soft_dev* d)
{
    alignas(inotify_event) char events[4096];
    while (read(d->watch_fd, events, sizeof events) > 0) {
    }
    d->path_suspect = 1;
}

/* Note the file `fd` writes, when it is a regular file; one made anew is
 * claimed in place of the one that was, and watched. */
static void note_file(soft_dev* d)
{
    struct stat st;
    d->regular = fstat(d->fd, &st) == 0 && S_ISREG(st.st_mode);
    if (d->regular) {
        d->file_dev = st.st_dev;
        d->file_ino = st.st_ino;
        char id[sizeof d->keep->claim_id];
        file_identity(st, id, sizeof id);
        dvdev_claim_again(d->keep, id, d->path);
        watch_file(d);
    }
}

/* Whether PATH is to be looked at before the frame at `now_ns`: when
 * inotify reported a change, when nothing watches it, and once every
 * PATH_CHECK_NS. */
static bool path_due(soft_dev* d, int64_t now_ns)
{
    if (d->watch_wd >= 0 && !d->path_suspect && now_ns - d->path_checked_ns < PATH_CHECK_NS)
        return false;
    d->path_suspect = 0;
    d->path_checked_ns = now_ns;
    return true;
}

/* Before a frame goes into a regular file: does PATH still name it?  When
 * it was renamed or removed, PATH is made anew (appended to when another
 * file is there by now) and the frames go on there; the old descriptor is
 * kept when that fails, tried again a second later.  Logged once each. */
static void follow_path(soft_dev* d, int64_t now_ns)
{
    struct stat st;
    if (!d->regular || !path_due(d, now_ns) ||
        (stat(d->path, &st) == 0 && st.st_dev == d->file_dev && st.st_ino == d->file_ino))
        return;
    if (now_ns < d->reopen_after_ns)
        return;
    int fd = open(d->path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        d->reopen_after_ns = now_ns + 1000000000LL;
        if (!d->name_lost_logged) {
            char text[128];
            log_msg(LOG_ERR, "dvdev_soft: '%s' no longer names the file written, and cannot be made again: %s; "
                    "frames go on into the file as it was", d->path, strerror_r(errno, text, sizeof text));
            d->name_lost_logged = 1;
        }
        return;
    }
    close(d->fd);
    d->fd = fd;
    note_file(d);
    d->name_lost_logged = 0;
    log_msg(LOG_NOTICE, "dvdev_soft: '%s' no longer named the file written (renamed or removed): it is written anew",
            d->path);
}

/* Write more of the frame in progress (no lock held: the buffer is queued,
 * so nobody else touches it; a held frame is the transmit side's own).
 * Frees the buffer, or the held frame, when the frame is complete. */
static void write_frame(soft_dev* d)
{
    dvdev_keep* k = d->keep;
    if (d->out_done == 0)
        follow_path(d, mono_now_ns());
    const unsigned char* frame = d->out_held ? k->held + (size_t)k->held_first * DV_FRAME_SIZE
                                             : dvring_frame(&d->ring, d->out_frame);
    while (d->out_done < DV_FRAME_SIZE) {
        ssize_t n = write(d->fd, frame + d->out_done, DV_FRAME_SIZE - d->out_done);
        if (n > 0) {
            d->out_done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return;
        int error = errno;
        if (error == EPIPE)
            drain_sigpipe();
        if (error != EAGAIN) {
            d->write_failed = 1;
            d->broken = 1;
            undo_partial_frame(d);
            log_write_failure(d, error);
        }
        return;
    }
    log_write_recovered(d);
    d->broken = 0;
    if (d->out_held) {
        k->held_first = (k->held_first + 1) % k->held_cap;
        k->held_count--;
        d->out_held = 0;
        return;
    }
    pthread_mutex_lock(&d->ring.lock);
    dvring_release_locked(&d->ring);
    dvring_unlock(&d->ring);
    d->out_frame = -1;
}

/* Held frames go into PATH, oldest first, as many as it has room for. */
static void write_held(soft_dev* d)
{
    dvdev_keep* k = d->keep;
    while (k->held_count > 0 && d->out_frame < 0 && !d->write_failed) {
        if (!d->out_held) {
            if (!path_has_room(d))
                return;
            d->out_held = 1;
            d->out_done = 0;
        }
        write_frame(d);
        if (d->out_held)
            return;
    }
}

/* One step of the transmit side at `now` (transmit lock held): the tick
 * that is due, if any, then as much of the frame in progress and of the
 * held frames as PATH takes.  Only the clock thread (`clock_thread`) logs
 * the end of a lateness.  Returns the time to the next tick, or -1 before
 * the first frame. */
static int64_t transmit_step(soft_dev* d, int64_t now, int* ticked, int clock_thread)
{
    int64_t wait_ns = -1;
    int tick = DVDEV_SOFT_NO_TICK;
    pthread_mutex_lock(&d->ring.lock);
    if (!d->ticking && d->ring.transmitting) {
        d->ticking = 1;
        d->clock_time.next_tick_ns = now;
        d->clock_time.last_tick_ns = now - FRAME_PERIOD_NS;
    }
    if (d->ticking) {
        tick = dvdev_soft_clock_tick(&d->clock_time, now);
        if (tick != DVDEV_SOFT_NO_TICK)
            clock_tick(d, tick == DVDEV_SOFT_LATE_TICK);
        wait_ns = d->clock_time.next_tick_ns > now ? d->clock_time.next_tick_ns - now : 0;
    }
    dvring_unlock(&d->ring);

    if (d->out_frame >= 0 && !d->write_failed)
        write_frame(d);
    if (d->keep->held_count > 0 || d->out_held)
        write_held(d);
    if (d->pipe_room > 0 && tick != DVDEV_SOFT_NO_TICK && !d->broken)
        watch_lateness(d, now, clock_thread);
    if (ticked)
        *ticked = tick != DVDEV_SOFT_NO_TICK;
    return wait_ns;
}

/* Before a status is read: a clock more than half a period behind its time
 * has been held up, and the caller runs its due ticks for it.  Nothing when
 * the clock thread is at work itself.  Writes to PATH may raise SIGPIPE, so
 * it is blocked here as it is on the clock thread. */
static void catch_up_late_clock(soft_dev* d)
{
    if (pthread_mutex_trylock(&d->transmit) != 0)
        return;
    if (d->ticking && mono_now_ns() - d->clock_time.next_tick_ns > FRAME_PERIOD_NS / 2) {
        sigset_t pipe_set, old;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
        int ticked = 1;
        for (int i = 0; ticked && i < DVDEV_SOFT_CATCH_UP_NS / FRAME_PERIOD_NS; i++)
            transmit_step(d, mono_now_ns(), &ticked, 0);
        drain_sigpipe();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    pthread_mutex_unlock(&d->transmit);
}

static void* clock_loop(void* arg)
{
    soft_dev* d = (soft_dev*)arg;
    /* The thread inherits its creator's timer slack (the output thread's is
     * coarse); frame times are kept to within 50 us. */
    prctl(PR_SET_TIMERSLACK, CLOCK_TIMER_SLACK_NS, 0, 0, 0);
    int file_changed = 0;
    for (;;) {
        if (dvtransport_closing(&d->ring, &d->transport))
            break;
        pthread_mutex_lock(&d->transmit);
        if (file_changed)
            take_file_events(d);
        int64_t wait_ns = transmit_step(d, mono_now_ns(), nullptr, 1);
        /* Held frames go into the pipe as fast as the viewer makes room. */
        if (d->keep->held_count > 0 && (wait_ns < 0 || wait_ns > CATCH_UP_STEP_NS))
            wait_ns = CATCH_UP_STEP_NS;
        int writing = (d->out_frame >= 0 || d->out_held) && !d->write_failed;
        pthread_mutex_unlock(&d->transmit);

        pollfd fds[3] = {{d->transport.wake_fd, POLLIN, 0}, {d->watch_fd, POLLIN, 0}, {d->fd, POLLOUT, 0}};
        nfds_t nfds = writing ? 3 : 2;
        timespec timeout = {(time_t)(wait_ns / 1000000000LL), (long)(wait_ns % 1000000000LL)};
        int ready = ppoll(fds, nfds, wait_ns >= 0 ? &timeout : nullptr, nullptr);
        if (ready > 0 && (fds[0].revents & POLLIN))
            dvtransport_drain(&d->transport);
        file_changed = ready > 0 && (fds[1].revents & POLLIN);
    }
    return nullptr;
}

static void free_device(soft_dev* d)
{
    dvtransport_stop(&d->ring, &d->transport);
    dvdev_keep_release(&d->own_keep);
    if (d->fd >= 0)
        close(d->fd);
    if (d->watch_fd >= 0)
        close(d->watch_fd);
    dvring_free(&d->ring);
    pthread_mutex_destroy(&d->transmit);
    free(d);
}

static dvdev* soft_open(const char* name, dvdev_keep* keep)
{
    const char* path = name + strlen(DVDEV_SOFT_PREFIX);
    soft_dev* d = (soft_dev*)calloc(1, sizeof *d);
    if (!d) {
        errno = ENOMEM;
        return nullptr;
    }
    dvdev_keep_init(&d->own_keep);
    d->keep = keep ? keep : &d->own_keep;
    d->watch_fd = d->watch_wd = -1;
    size_t pipe_room = 0;
    int fd = take_parked(d->keep, path, &pipe_room);
    if (fd < 0) {
        /* A new stream: frames held for a viewer of the old one are dropped. */
        d->keep->held_first = d->keep->held_count = 0;
        d->keep->late_since_ns = 0;
        d->keep->held_most = 0;
        fd = open_path(path, !d->keep->opened, &pipe_room);
    }
    if (fd < 0) {
        int saved = errno;
        free(d);
        errno = saved;
        return nullptr;
    }
    d->keep->opened = 1;
    if (strlen(path) < sizeof d->path)
        strcpy(d->path, path);
    d->fd = fd;
    d->pipe_room = pipe_room;
    d->watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    note_file(d);
    prepare_held(d);
    d->out_frame = -1;
    dvring_setup(&d->ring);
    d->ring.user_wakes = &d->keep->user_wakes;
    pthread_mutex_init(&d->transmit, nullptr);
    if (!dvtransport_setup(&d->transport) || !dvtransport_start(&d->transport, "dv_clock", clock_loop, d)) {
        int saved = errno;
        free_device(d);
        errno = saved;
        return nullptr;
    }
    return &d->base;
}

static int soft_init(dvdev* dev, dv1394_init* init)
{
    return dvring_init(&of(dev)->ring, init);
}

static int soft_get_status(dvdev* dev, dv1394_status* status)
{
    soft_dev* d = of(dev);
    catch_up_late_clock(d);
    return dvring_get_status(&d->ring, status);
}

static int soft_submit_frames(dvdev* dev, unsigned int n_frames)
{
    soft_dev* d = of(dev);
    int started = 0;
    int rc = dvring_submit(&d->ring, n_frames, &started);
    if (started)
        dvtransport_wake(&d->transport);
    return rc;
}

static void* soft_mmap(dvdev* dev, size_t length)
{
    return dvring_mmap(&of(dev)->ring, length);
}

/* The clock's frame times are known: the user sleeps until the next one
 * is written, and is woken by the clock only when it is late. */
static int soft_wait_clear(dvdev* dev, int64_t until_ns)
{
    soft_dev* d = of(dev);
    return dvring_wait_clear_after(&d->ring, &d->clock_time.next_tick_ns, until_ns);
}

static int soft_close(dvdev* dev)
{
    soft_dev* d = of(dev);
    dvtransport_stop(&d->ring, &d->transport);
    park(d);
    free_device(d);
    return 0;
}

extern const dvdev_class dvdev_soft_class;
/* A regular file or a FIFO, by its device and inode (whatever name or
 * link leads to it); a file not there yet is created first, as the open
 * would, so that it has one.  Other files (/dev/null) are sinks any
 * instance may share. */
static int soft_identity(const char* name, char* id, size_t len)
{
    const char* path = name + strlen(DVDEV_SOFT_PREFIX);
    struct stat st;
    int known = stat(path, &st) == 0;
    if (!known && errno == ENOENT) {
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            known = fstat(fd, &st) == 0;
            close(fd);
        }
    }
    if (!known || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)))
        return 0;
    file_identity(st, id, len);
    return 1;
}

const dvdev_class dvdev_soft_class = {
    DVDEV_SOFT_PREFIX, nullptr,   soft_open, soft_init, soft_get_status, soft_submit_frames,
    soft_mmap,         soft_close, soft_identity, soft_wait_clear,
};
