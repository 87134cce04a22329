/*
 * schd.cpp -- the schedule module: the parser of schedule files, the
 * reloader thread ('playlist reloader') that reloads the selected file when
 * its status changes, the choice of the current block and the blacklist of
 * played blocks.
 *
 * Threads: the parser and the choice run on whichever thread calls them and
 * keep no state.  loop_schd runs on its own thread and writes `blocks`,
 * `blocks_count` and `current_block` (under lock_blocks, after trying
 * lock_schd_file, which a cue holds while it reads the list, and only
 * while no cued block holds the list: schd_hold), and the file's status
 * seen and loaded in its own record.  The
 * state controller also points `current_block` at a new choice
 * (schd_choose_again).  The blacklist (in the reloader's record) is added
 * to by the state controller and searched by every choice, all under
 * lock_blocks.
 */
#include "schd.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "korvane.h"
#include "log.h"
#include "modthread.h"
#include "mytimecode.h"
#include "pal.h"

/* Longest line the parser takes, newline included: the rest of a longer
 * line is discarded and a block or event line is refused. */
#define SCHD_LINE_MAX 1022

/* Largest schedule file read: far above any real schedule (100,000 blocks
 * take about 10 MB), small enough that a runaway file cannot eat memory. */
#define SCHD_FILE_MAX (64L * 1024 * 1024)

/* The reloader sleeps until a change in a schedule file's directory, a
 * request, a released block or its slow stat (SCHD_SLOW_STAT_MS while
 * inotify may miss a change, SCHD_QUIET_STAT_MS otherwise: see
 * schd_slow_stat_period_ms).  It rests its heartbeat while it sleeps, so
 * the service watchdog does not take the long sleep for a hang. */
#define SCHD_TIMER_SLACK_NS MODTHREAD_SLACK_BACKGROUND_NS

/* Magic numbers of cluster and parallel file systems that <linux/magic.h>
 * does not give. */
#define SCHD_LUSTRE_MAGIC 0x0BD00BD0u
#define SCHD_GPFS_MAGIC 0x47504653u
#define SCHD_GFS2_MAGIC 0x01161970u

/* A block that opened at most this many seconds ago may still be chosen. */
#define SCHD_LATE_START_SEC 5

/* The allocator the parser and the blacklist grow their arrays with: a
 * test sets it to show what memory exhaustion does.  Process-wide like the
 * allocator it stands in for: it belongs to no instance, and the program
 * itself never sets it. */
static std::atomic<schd_realloc_fn> schd_realloc_hook{nullptr};

static const modthread_names names_schd = {"start_schd",
                                           "stop_schd",
                                           "playlist reloader",
                                           "playlist reloader",
                                           "playlist reloader",
                                           "start_schd: Unable to start 'playlist reloader' thread!"};

void schd_set_realloc(schd_realloc_fn fn)
{
    schd_realloc_hook.store(fn);
}

static void* schd_realloc(void* ptr, size_t size)
{
    schd_realloc_fn fn = schd_realloc_hook.load();
    return fn ? fn(ptr, size) : realloc(ptr, size);
}

/* ---- Parser ---------------------------------------------------------- */

/* A date and time of a block line as written: year, month, day, hour,
 * minute, second, frame. */
struct schd_when {
    int year, month, day, hour, minute, second, frame;
};

static int schd_days_in_month(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

/* Every field of a written date and time within its range: a month 13 or
 * a frame 99 is a typo, not a time to be normalised into another one, and
 * so is a year outside the four-digit years of the clock (1970 to 9999).
 * 24:00:00:00 is the end of the day as schedules write it (the next day's
 * midnight), and stays accepted; any other hour 24 is refused. */
static int schd_when_valid(const schd_when& w)
{
    int end_of_day = w.hour == 24 && w.minute == 0 && w.second == 0 && w.frame == 0;
    int time_valid = (w.hour >= 0 && w.hour <= 23 && w.minute >= 0 && w.minute <= 59 && w.second >= 0 &&
                      w.second <= 59 && w.frame >= 0 && w.frame <= 24) ||
                     end_of_day;
    return w.year >= 1970 && w.year <= 9999 && w.month >= 1 && w.month <= 12 && w.day >= 1 && w.day <= schd_days_in_month(w.year, w.month) &&
           time_valid;
}

/* a is later than b.  Compared field by field: a year far in the future
 * gives seconds whose microseconds do not fit in 64 bits. */
static int schd_later(const timeval& a, const timeval& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_usec > b.tv_usec;
}

/* The length of `text` without its line end, for messages that quote it. */
static int schd_text_len(const char* text)
{
    size_t n = strcspn(text, "\r\n");
    return n > INT_MAX ? INT_MAX : (int)n;
}

/* Where a written local time falls among the changes of daylight saving. */
enum schd_dst { SCHD_DST_PLAIN, SCHD_DST_GAP, SCHD_DST_OVERLAP };

/* 1 when another instant, stored in *other_sec, shows the wall clock `at`
 * of `sec` too (the hour repeated when daylight saving ends).  Such an
 * instant lies across a change of UTC offset a few hours away: it is `sec`
 * moved by the difference of the two offsets.  Two conversions of known
 * instants, where asking mktime for the other daylight-saving flag makes it
 * search the calendar for one, which in a zone without daylight saving
 * costs the whole load of a long schedule many times over. */
static bool clock_shown_twice(time_t sec, const tm& at, time_t* other_sec)
{
    const time_t reach = 3 * 3600; /* wider than any change of offset */
    for (time_t probe : {sec - reach, sec + reach}) {
        tm near, other;
        if (!localtime_r(&probe, &near) || near.tm_gmtoff == at.tm_gmtoff)
            continue;
        *other_sec = sec + (at.tm_gmtoff - near.tm_gmtoff);
        if (localtime_r(other_sec, &other) && other.tm_mday == at.tm_mday && other.tm_hour == at.tm_hour &&
            other.tm_min == at.tm_min && other.tm_sec == at.tm_sec)
            return true;
    }
    return false;
}

/* Turn a written local date and time into a clock reading.  mktime decides
 * whether daylight-saving time is in force, so the window opens at the
 * local wall-clock time written in the file all year.  A time the clock
 * skips (the hour lost in spring) comes out moved by mktime: *dst says
 * SCHD_DST_GAP.  A time the clock shows twice (the hour repeated in autumn)
 * is taken as mktime takes it: *dst says SCHD_DST_OVERLAP.  Returns 0 when
 * the date cannot be represented. */
static int schd_when_to_timeval(const schd_when& w, timeval* tv, schd_dst* dst)
{
    long long year = (long long)w.year - 1900;
    long long month = (long long)w.month - 1;
    if (year < INT_MIN || year > INT_MAX || month < INT_MIN)
        return 0;
    tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = (int)year;
    t.tm_mon = (int)month;
    t.tm_mday = w.day;
    t.tm_hour = w.hour;
    t.tm_min = w.minute;
    t.tm_sec = w.second;
    t.tm_isdst = -1;
    const tm asked = t;
    time_t sec = mktime(&t);
    if (sec == (time_t)-1)
        return 0;
    tv->tv_usec = (suseconds_t)((long)w.frame * PAL_USEC_PER_FRAME);
    /* Only a time within the day can fall in a change (24:00 is the next
     * midnight, and comes out as such). */
    *dst = SCHD_DST_PLAIN;
    auto same_clock = [&](const tm& a) {
        return a.tm_mday == asked.tm_mday && a.tm_hour == asked.tm_hour && a.tm_min == asked.tm_min &&
               a.tm_sec == asked.tm_sec;
    };
    time_t other_sec = 0;
    if (w.hour < 24 && !same_clock(t)) {
        *dst = SCHD_DST_GAP;
    } else if (w.hour < 24 && clock_shown_twice(sec, t, &other_sec)) {
        /* The first time the clock shows it: which of the two mktime
         * gives depends on the times it converted before. */
        *dst = SCHD_DST_OVERLAP;
        sec = std::min(sec, other_sec);
    }
    tv->tv_sec = sec;
    return 1;
}

/* Say that window edge `edge` ("start", "end"), written as `w`, falls in a
 * change of daylight saving, and what time it becomes. */
static void schd_note_dst(schd_refusal_sink refused, long line, const char* edge, const schd_when& w,
                          const timeval& tv, schd_dst dst);

void schd_log_refusal(const schd_refusal* refusal, void* context)
{
    (void)context;
    log_msg(LOG_NOTICE, "%s: line [%ld] %s", refusal->where, refusal->line, refusal->reason);
}

/* Hand line `line`'s refusal, found by `where`, to `refused`; the reason
 * is formatted from `format`. */
static void schd_refuse(schd_refusal_sink refused, const char* where, long line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
static void schd_refuse(schd_refusal_sink refused, const char* where, long line, const char* format, ...)
{
    if (!refused.fn)
        return;
    /* Room for the longest line quoted whole with its longest reason. */
    char reason[SCHD_LINE_MAX + 256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(reason, sizeof reason, format, ap);
    va_end(ap);
    schd_refusal refusal = {where, line, reason};
    refused.fn(&refusal, refused.context);
}

int schd_block_load(char* text, schd_block_item* item, long line, schd_refusal_sink refused)
{
    memset(item, 0, sizeof *item);
    schd_when s, e;
    int sys_id = 0;
    int n = sscanf(text, "%d-%d-%d %d:%d:%d:%d   %d-%d-%d %d:%d:%d:%d  [%d]  %255[^\n]", &s.year, &s.month,
                   &s.day, &s.hour, &s.minute, &s.second, &s.frame, &e.year, &e.month, &e.day, &e.hour,
                   &e.minute, &e.second, &e.frame, &sys_id, item->title);
    schd_dst start_dst = SCHD_DST_PLAIN, end_dst = SCHD_DST_PLAIN;
    if (n != 16 || !schd_when_to_timeval(s, &item->start, &start_dst) ||
        !schd_when_to_timeval(e, &item->end, &end_dst)) {
        schd_refuse(refused, "schd_block_load", line, "'%s' not recongnized as block item!!!!!\n", text);
        memset(item, 0, sizeof *item);
        return 0;
    }
    const char* refusal = nullptr;
    if (!schd_when_valid(s) || !schd_when_valid(e))
        refusal = "a date or time out of range";
    else if (!schd_later(item->end, item->start))
        refusal = "the window ends no later than it starts";
    if (refusal) {
        schd_refuse(refused, "schd_block_load", line, "refused, %s: '%.*s'", refusal, schd_text_len(text), text);
        memset(item, 0, sizeof *item);
        return 0;
    }
    item->sys_id = sys_id;
    schd_note_dst(refused, line, "start", s, item->start, start_dst);
    schd_note_dst(refused, line, "end", e, item->end, end_dst);
    return 1;
}

static void schd_note_dst(schd_refusal_sink refused, long line, const char* edge, const schd_when& w,
                          const timeval& tv, schd_dst dst)
{
    if (dst == SCHD_DST_PLAIN)
        return;
    char written[64], becomes[TIMEVAL2TC_LEN];
    snprintf(written, sizeof written, "%04d-%02d-%02d %02d:%02d:%02d:%02d", w.year, w.month, w.day, w.hour,
             w.minute, w.second, w.frame);
    timeval2tc(tv, becomes);
    time_t sec = tv.tv_sec;
    tm local;
    localtime_r(&sec, &local);
    int minutes = (int)(labs(local.tm_gmtoff) / 60 % (24 * 60));
    char utc[16];
    snprintf(utc, sizeof utc, "UTC%c%02d:%02d", local.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
    if (dst == SCHD_DST_GAP)
        schd_refuse(refused, "schd_block_load", line,
                    "the window %s %s falls in the hour skipped when daylight saving starts: it becomes %s (%s)",
                    edge, written, becomes, utc);
    else
        schd_refuse(refused, "schd_block_load", line,
                    "the window %s %s falls in the hour repeated when daylight saving ends: it is taken as %s (%s)",
                    edge, written, becomes, utc);
}

/* An in-point or duration as written, hours:minutes:seconds:frames, each
 * field within its range (0-23, 0-59, 0-59, 0-24): a minute 99 or a frame
 * -5 is a typo, not a time to be carried into the next field. */
static int schd_timecode_valid(const int f[4])
{
    return f[0] >= 0 && f[0] <= 23 && f[1] >= 0 && f[1] <= 59 && f[2] >= 0 && f[2] <= 59 && f[3] >= 0 &&
           f[3] < PAL_FPS;
}

/* hours:minutes:seconds:frames (each within its range) as a frame count at
 * 25 frames per second. */
static uint32_t schd_frames(int h, int m, int s, int f)
{
    return (uint32_t)h * (3600u * PAL_FPS) + (uint32_t)m * (60u * PAL_FPS) + (uint32_t)s * PAL_FPS + (uint32_t)f;
}

int schd_event_load(char* text, schd_event_item* item, long line, schd_refusal_sink refused)
{
    memset(item, 0, sizeof *item);
    /* The identifier is read whole and refused when it does not fit: a cut
     * identifier could name a different clip. */
    char id[SCHD_LINE_MAX + 2];
    int t[4], d[4];
    int n = sscanf(text, "%1023s %d:%d:%d:%d %d:%d:%d:%d %255[^\n]", id, &t[0], &t[1], &t[2], &t[3], &d[0],
                   &d[1], &d[2], &d[3], item->title);
    if (n != 10 || strlen(id) >= sizeof item->id) {
        schd_refuse(refused, "schd_event_load", line, "'%s' not recongnized as event item!!!!!\n", text);
        memset(item, 0, sizeof *item);
        return 0;
    }
    const char* refusal = nullptr;
    if (!schd_timecode_valid(t) || !schd_timecode_valid(d))
        refusal = "a time field out of range";
    else if (schd_frames(d[0], d[1], d[2], d[3]) == 0)
        refusal = "a duration of zero";
    if (refusal) {
        schd_refuse(refused, "schd_event_load", line, "refused, %s: '%.*s'", refusal, schd_text_len(text), text);
        memset(item, 0, sizeof *item);
        return 0;
    }
    memcpy(item->id, id, strlen(id) + 1);
    item->tc = schd_frames(t[0], t[1], t[2], t[3]);
    item->dur = schd_frames(d[0], d[1], d[2], d[3]);
    item->sched_dur = item->dur;
    return 1;
}

/* What the build knows of the block line last read. */
struct schd_build_state {
    schd_block_item* blocks;
    int count;
    long refused_line;  /* line of a refused block line whose events are dropped; -1 none */
    int events_dropped; /* event lines dropped after it */
    schd_refusal_sink refused;
};

/* Close the account of a refused block line: one notice for its events. */
static void schd_build_end_refused(schd_build_state& b)
{
    if (b.refused_line >= 0 && b.events_dropped > 0)
        schd_refuse(b.refused, "schd_build", b.refused_line, "block item refused, its %d event item(s) dropped",
                    b.events_dropped);
    b.refused_line = -1;
    b.events_dropped = 0;
}

/* Append a block line's block to the array.  A refused line's events are
 * dropped with it: they must not join the block above.  Returns 0 only
 * when memory runs out. */
static int schd_build_block(schd_build_state& b, char* text, long line, int cut)
{
    schd_build_end_refused(b);
    schd_block_item scratch;
    if (cut)
        schd_refuse(b.refused, "schd_build", line, "refused, longer than %d characters", SCHD_LINE_MAX);
    if (cut || !schd_block_load(text, &scratch, line, b.refused)) {
        b.refused_line = line;
        return 1;
    }
    void* grown = schd_realloc(b.blocks, sizeof *b.blocks * ((size_t)b.count + 1));
    if (!grown)
        return 0;
    b.blocks = (schd_block_item*)grown;
    b.blocks[b.count++] = scratch;
    return 1;
}

/* Append an event line's event to the last block.  Returns 0 only when
 * memory runs out. */
static int schd_build_event(schd_build_state& b, char* text, long line, int cut)
{
    if (b.refused_line >= 0) {
        b.events_dropped++;
        return 1;
    }
    if (cut) {
        schd_refuse(b.refused, "schd_build", line, "refused, longer than %d characters", SCHD_LINE_MAX);
        return 1;
    }
    schd_event_item scratch;
    if (!schd_event_load(text, &scratch, line, b.refused))
        return 1;
    if (b.count == 0) {
        schd_refuse(b.refused, "schd_build", line, "event item before the first block item dropped");
        return 1;
    }
    schd_block_item* block = &b.blocks[b.count - 1];
    void* grown = schd_realloc(block->events, sizeof *block->events * ((size_t)block->events_count + 1));
    if (!grown)
        return 0;
    block->events = (schd_event_item*)grown;
    block->events[block->events_count++] = scratch;
    return 1;
}

/* Read one physical line into `buffer` (SCHD_LINE_MAX + 1 bytes): at most
 * SCHD_LINE_MAX characters, the newline included when it fits.  The rest of
 * a longer line is read and discarded, and *cut is set.  0 at the end of
 * the file. */
static int schd_read_line(FILE* file, char* buffer, int* cut)
{
    int length = 0, c = 0, read_any = 0;
    *cut = 0;
    while ((c = getc_unlocked(file)) != EOF) {
        read_any = 1;
        if (length < SCHD_LINE_MAX)
            buffer[length++] = (char)c;
        else if (c != '\n')
            *cut = 1;
        if (c == '\n')
            break;
    }
    buffer[length] = '\0';
    return read_any;
}

/* Each block's duration: the sum of its events' dur, taken as a 32-bit
 * signed sum (wrapping, as such a sum does), over 25 frames a second. */
static void schd_build_durations(schd_block_item* blocks, int count)
{
    for (int i = 0; i < count; i++) {
        uint32_t sum = 0;
        for (int j = 0; j < blocks[i].events_count; j++)
            sum += blocks[i].events[j].dur;
        blocks[i].duration = (int32_t)sum / (double)PAL_FPS;
    }
}

int schd_build(schd_block_item*& blocks, FILE* file, schd_refusal_sink refused)
{
    schd_build_state b = {nullptr, 0, -1, 0, refused};
    char buffer[SCHD_LINE_MAX + 1];
    int ok = 1, cut = 0;
    for (long line = 0; ok && schd_read_line(file, buffer, &cut); line++) {
        if (buffer[0] == '*')
            ok = schd_build_block(b, buffer + 1, line, cut);
        else if (buffer[0] == '+')
            ok = schd_build_event(b, buffer + 1, line, cut);
    }
    if (!ok) {
        schd_free(b.blocks, b.count);
        blocks = nullptr;
        return -1;
    }
    schd_build_end_refused(b);
    schd_build_durations(b.blocks, b.count);
    blocks = b.blocks;
    return b.count;
}

void schd_free(schd_block_item*& blocks, long count)
{
    if (!blocks)
        return;
    for (long i = 0; i < count; i++)
        free(blocks[i].events);
    free(blocks);
    blocks = nullptr;
}

/* ---- Current block ---------------------------------------------------- */

const char* schd_block_unfit(const schd_block_item* block, long now)
{
    /* The controller cues a block in a second strictly inside its window:
     * there must be one, and it must not have passed. */
    long first = block->start.tv_sec + 1 > now ? block->start.tv_sec + 1 : now;
    if (block->end.tv_sec - block->start.tv_sec < 2)
        return "its window is too short to be cued";
    if (first >= block->end.tv_sec)
        return "its window has closed";
    return nullptr;
}

static int schd_eligible(const schd_block_item* block, long now, const schd_blacklist* blacklist)
{
    return !(blacklist && blacklist_blocks_present(blacklist, block->sys_id)) && !schd_block_unfit(block, now);
}

int schd_choose_current(const schd_block_item* blocks, int count, long now, const schd_blacklist* blacklist)
{
    for (int i = 0; i < count; i++)
        if (blocks[i].start.tv_sec <= now && now <= blocks[i].end.tv_sec && schd_eligible(&blocks[i], now, blacklist))
            return i;

    int chosen = -1;
    for (int i = 0; i < count; i++) {
        if (blocks[i].start.tv_sec < now - SCHD_LATE_START_SEC || !schd_eligible(&blocks[i], now, blacklist))
            continue;
        if (chosen < 0 || blocks[i].start.tv_sec < blocks[chosen].start.tv_sec)
            chosen = i;
    }
    return chosen;
}

/* ---- Blacklist --------------------------------------------------------- */

void blacklist_blocks_add(schd_blacklist* list, long sys_id)
{
    void* grown = schd_realloc(list->sys_id, sizeof *list->sys_id * ((size_t)list->count + 1));
    if (!grown) {
        log_msg(LOG_ERR, "blacklist_blocks_add: not enough memory, #%d not added", (int)sys_id);
        return;
    }
    list->sys_id = (int32_t*)grown;
    list->sys_id[list->count++] = (int32_t)sys_id;
    log_msg(LOG_ERR, "blacklist_blocks_add: added #%d", (int)sys_id);
}

int blacklist_blocks_present(const schd_blacklist* list, long sys_id)
{
    for (int i = 0; i < list->count; i++)
        if (list->sys_id[i] == sys_id)
            return 1;
    return 0;
}

void blacklist_blocks_clear(schd_blacklist* list)
{
    free(list->sys_id);
    list->sys_id = nullptr;
    list->count = 0;
}

/* ---- Reloader ---------------------------------------------------------- */

static const char* schd_selected_path(const instance_item* instance)
{
    return instance->f_aux_schedule ? instance->cfg_blocks_file_aux : instance->cfg_blocks_file;
}

static int same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/* The same file in the same state: device, inode, size and the full
 * modification and status-change times. */
static int same_status(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

/* Stat `path` into `st` and the reloader's `file_stat`.  Modified when the seconds of
 * the modification or status-change time differ from the loaded status
 * (which the state controller clears to force a load), or when the file
 * differs from the one loaded in any other part of its status: a file
 * caught half-written within the second of its completion, or replaced
 * within the same second, is read again.  A file that cannot be stat'ed
 * counts as unmodified, and its absence is logged once until it is back. */
static int schd_file_is_modified(instance_item* instance, const char* path, struct stat* st)
{
    schd_reloader_item* r = &instance->reloader;
    if (stat(path, st) != 0) {
        if (!r->missing_logged)
            log_msg(LOG_NOTICE, "schd_file_load: schedule file '%s' cannot be found (%s), the loaded blocks are kept",
                    path, strerror(errno));
        r->missing_logged = 1;
        return 0;
    }
    r->missing_logged = 0;
    instance->reloader.file_stat.mtime.store(st->st_mtim.tv_sec);
    instance->reloader.file_stat.ctime.store(st->st_ctim.tv_sec);
    if (instance->reloader.file_stat.mtime.load() != instance->reloader.file_stat_loaded.mtime.load() ||
        instance->reloader.file_stat.ctime.load() != instance->reloader.file_stat_loaded.ctime.load())
        return 1;
    return !same_status(*st, r->loaded_stat);
}

/* Log a load failure once for each status of the file: a file that stays
 * unreadable is retried at every poll without a message at every poll. */
static void schd_load_failure(schd_reloader_item* r, const struct stat* st, const char* format, const char* path)
{
    if (r->load_failure_logged && same_status(r->load_failure_stat, *st))
        return;
    log_msg(LOG_NOTICE, format, path);
    r->load_failure_logged = 1;
    r->load_failure_stat = *st;
}

void schd_choose_again(instance_item* instance, long now)
{
    int i = schd_choose_current(instance->blocks, instance->blocks_count, now, &instance->reloader.blacklist);
    if (i < 0) {
        log_msg(LOG_NOTICE, "loop_schd: no current blocks found");
        instance->current_block = nullptr;
        return;
    }
    schd_block_item* block = &instance->blocks[i];
    log_msg(LOG_NOTICE, "loop_schd: current block is %d (sys_id='%d', title='%s')", i, (int)block->sys_id,
            block->title);
    instance->current_block = block;
}

/* Read the whole of `path` into memory, without ever blocking: only a
 * regular file (a symbolic link to one is followed) of at most
 * SCHD_FILE_MAX bytes is read.  Returns the text (its length in *size) or
 * null with the reason in *why. */
static char* schd_file_read(const char* path, size_t* size, const char** why)
{
    *why = "Error in opening file '%s'";
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    size_t capacity = 0, got = 0;
    char* text = nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        *why = "'%s' is not a regular file, not read";
    else if (st.st_size > SCHD_FILE_MAX)
        *why = "'%s' is too large for a schedule file, not read";
    else
        capacity = (size_t)st.st_size + 4096;
    /* Read to the end, growing the buffer if the file grew meanwhile. */
    while (capacity > 0) {
        if (got == capacity || !text) {
            capacity = got == capacity ? capacity * 2 : capacity;
            char* grown = (char*)realloc(text, capacity);
            if (!grown) {
                *why = "Not enough memory to read '%s', old blocks kept";
                break;
            }
            text = grown;
        }
        ssize_t n = read(fd, text + got, capacity - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            *size = got;
            close(fd);
            return text;
        }
        if (n < 0) {
            *why = "Error in reading file '%s'";
            break;
        }
        got += (size_t)n;
        if (got > (size_t)SCHD_FILE_MAX) {
            *why = "'%s' is too large for a schedule file, not read";
            break;
        }
    }
    free(text);
    close(fd);
    return nullptr;
}

/* Parse `size` bytes of schedule text.  As schd_build. */
static int schd_build_text(schd_block_item*& blocks, char* text, size_t size)
{
    blocks = nullptr;
    if (size == 0)
        return 0;
    FILE* file = fmemopen(text, size, "r");
    if (!file)
        return -1;
    int count = schd_build(blocks, file, schd_log_refusals);
    fclose(file);
    return count;
}

void schd_hold(instance_item* instance)
{
    instance->reloader.in_use.store(1);
}

void schd_release(instance_item* instance)
{
    instance->reloader.in_use.store(0);
    modthread_wake(&instance->reloader.wake_fd);
}

int schd_in_use(const instance_item* instance)
{
    return instance->reloader.in_use.load();
}

/* Read `path` (whose status is `st`) and replace the block list with it.
 * Returns 1 on success; 0 when the schedule is in use (a cue reads it,
 * holding lock_schd_file, or a cued block holds it), when the file is not a
 * readable regular file of a sensible size or memory runs out, leaving the
 * old list in place. */
static int schd_file_load(instance_item* instance, const char* path, const struct stat* st, long now)
{
    /* Anything but a regular file is turned away before it is opened: a
     * FIFO would wait for a writer, a device could be read for ever. */
    if (!S_ISREG(st->st_mode)) {
        schd_load_failure(&instance->reloader, st, "schd_file_load: '%s' is not a regular file, not read", path);
        return 0;
    }
    if (pthread_mutex_trylock(&instance->lock_schd_file) != 0) {
        instance->reloader.load_put_off = 1;
        return 0;
    }
    if (schd_in_use(instance)) {
        pthread_mutex_unlock(&instance->lock_schd_file);
        return 0;
    }

    /* Parsing touches nothing shared, so lock_blocks is taken only for the
     * exchange and the state controller's passes are not held up by the
     * reading. */
    size_t size = 0;
    const char* why = nullptr;
    char* text = schd_file_read(path, &size, &why);
    if (!text) {
        pthread_mutex_unlock(&instance->lock_schd_file);
        std::string format = std::string("schd_file_load: ") + why;
        schd_load_failure(&instance->reloader, st, format.c_str(), path);
        return 0;
    }
    schd_block_item* fresh = nullptr;
    int count = schd_build_text(fresh, text, size);
    free(text);
    if (count < 0) {
        pthread_mutex_unlock(&instance->lock_schd_file);
        schd_load_failure(&instance->reloader, st, "schd_file_load: Not enough memory to read '%s', old blocks kept", path);
        return 0;
    }
    log_msg(LOG_NOTICE, "loop_schd: blocks file reloaded [%d blocks]", count);

    pthread_mutex_lock(&instance->lock_blocks);
    schd_free(instance->blocks, instance->blocks_count);
    instance->blocks = fresh;
    instance->blocks_count = count;
    instance->current_block = nullptr;
    schd_choose_again(instance, now);
    /* Recorded before lock_schd_file is released, so a post-roll that
     * follows a cue of the new list always finds its forced reload. */
    instance->reloader.file_stat_loaded.mtime.store(instance->reloader.file_stat.mtime.load());
    instance->reloader.file_stat_loaded.ctime.store(instance->reloader.file_stat.ctime.load());
    pthread_mutex_unlock(&instance->lock_blocks);
    pthread_mutex_unlock(&instance->lock_schd_file);

    instance->reloader.loaded_stat = *st;
    instance->reloader.load_failure_logged = 0;
    return 1;
}

/* Tell the listener (the state controller) of a new list or block. */
static void tell_new_list(instance_item* instance)
{
    if (auto listener = instance->reloader.list_listener.load())
        listener(instance);
}

/* The reload that a post-roll forces (it clears the loaded status) cannot
 * be made when the file is gone or unreadable: the next block is then
 * chosen from the list in hand, once, so the blocks already loaded still
 * play.  The loaded status is marked so that the file, once back, counts as
 * modified and is loaded. */
static void schd_choose_from_list_in_hand(instance_item* instance, long now)
{
    if (instance->schd_state != SCHD_IDLE || instance->reloader.file_stat_loaded.mtime.load() != 0 ||
        instance->reloader.file_stat_loaded.ctime.load() != 0)
        return;
    pthread_mutex_lock(&instance->lock_blocks);
    if (!instance->current_block && instance->blocks_count > 0) {
        log_msg(LOG_NOTICE, "loop_schd: schedule file not read, next block chosen from the %d blocks loaded",
                instance->blocks_count);
        schd_choose_again(instance, now);
        tell_new_list(instance);
    }
    instance->reloader.file_stat_loaded.mtime.store(-1);
    pthread_mutex_unlock(&instance->lock_blocks);
}

int schd_poll(instance_item* instance, long now)
{
    const char* path = schd_selected_path(instance);
    struct stat st;
    instance->reloader.load_put_off = 0;
    int modified = schd_file_is_modified(instance, path, &st);
    if (instance->schd_state == SCHD_POSTROLL)
        return 0;
    if (modified && schd_file_load(instance, path, &st, now)) {
        tell_new_list(instance);
        return 1;
    }
    schd_choose_from_list_in_hand(instance, now);
    return 0;
}

/* ---- Waking the reloader ----------------------------------------------- */

/* The directory part of `path` ("." for a bare name). */
static std::string schd_dir_of(const char* path)
{
    const char* slash = strrchr(path, '/');
    if (!slash)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, (size_t)(slash - path));
}

/* Stop watching `wd`, for every file whose directory it watched (both
 * files' watch is one when they share a directory). */
static void schd_unwatch(schd_reloader_item* r, int wd)
{
    inotify_rm_watch(r->inotify_fd, wd);
    for (int& watch : r->watches)
        if (watch == wd)
            watch = -1;
}

/* Watch the directories of both schedule files for files closed after a
 * write, moved in or out, created, removed or changed in their status.
 * Single writes are not watched: a directory may also hold files written
 * all the time (a recording written 25 times a second, a log), each write
 * of which would wake the reloader; a schedule is taken when its writer
 * closes it, or at the slow stat.  A directory that cannot be watched
 * (absent for now, too many watches) is left to the short slow stat, and
 * watched from the next pass on once it can be.  A watch stays with the
 * directory it was made on: when the path names another directory now
 * (the old one moved away, a symbolic link pointed elsewhere, a file system
 * mounted over it) the watch is made again on the new one.  Called at the
 * start of every pass, before the poll: a change made after a watch is
 * made raises an event, one made before is found by the poll. */
static void schd_watch_dirs(instance_item* instance)
{
    schd_reloader_item* r = &instance->reloader;
    if (r->inotify_fd < 0)
        return;
    const char* paths[2] = {instance->cfg_blocks_file, instance->cfg_blocks_file_aux};
    for (int i = 0; i < 2; i++) {
        std::string dir = schd_dir_of(paths[i]);
        struct stat st;
        bool there = stat(dir.c_str(), &st) == 0;
        if (r->watches[i] >= 0 && there && st.st_dev == r->watched_dev[i] && st.st_ino == r->watched_ino[i])
            continue;
        if (r->watches[i] >= 0)
            schd_unwatch(r, r->watches[i]);
        if (!there)
            continue;
        r->watches[i] = inotify_add_watch(r->inotify_fd, dir.c_str(),
                                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                              IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        r->watched_dev[i] = st.st_dev;
        r->watched_ino[i] = st.st_ino;
    }
}

/* Files on a file system of type `fs_type` (statfs f_type; 0: unknown) may
 * change without an inotify event here (see schd_slow_stat_period_ms). */
static bool schd_fs_changes_unseen(uint32_t fs_type)
{
    static const uint32_t unseen[] = {
        0, /* unknown */
        NFS_SUPER_MAGIC,   SMB_SUPER_MAGIC,   CIFS_SUPER_MAGIC,  SMB2_SUPER_MAGIC, NCP_SUPER_MAGIC,
        AFS_SUPER_MAGIC,   AFS_FS_MAGIC,      CODA_SUPER_MAGIC,  V9FS_MAGIC,       CEPH_SUPER_MAGIC,
        FUSE_SUPER_MAGIC,  OCFS2_SUPER_MAGIC, SCHD_GFS2_MAGIC,   SCHD_LUSTRE_MAGIC, SCHD_GPFS_MAGIC,
    };
    for (uint32_t type : unseen)
        if (type == fs_type)
            return true;
    return false;
}

int schd_slow_stat_period_ms(const schd_file_sight& sight)
{
    bool blind = !sight.dir_watched || schd_fs_changes_unseen(sight.dir_fs) || sight.symlink;
    return blind || sight.load_put_off ? SCHD_SLOW_STAT_MS : SCHD_QUIET_STAT_MS;
}

/* Look at the place of the selected schedule file: its directory's watch
 * and file system, and whether the path is a symbolic link.  Only the
 * selected file counts: the other is not read until a switch, which comes
 * with a request (schd_request_reload) that wakes the reloader. */
static schd_file_sight schd_look_at_place(const instance_item* instance)
{
    const schd_reloader_item* r = &instance->reloader;
    int selected = instance->f_aux_schedule ? 1 : 0;
    const char* path = selected ? instance->cfg_blocks_file_aux : instance->cfg_blocks_file;
    schd_file_sight sight = {};
    sight.dir_watched = r->watches[selected] >= 0;
    struct statfs fs;
    if (statfs(schd_dir_of(path).c_str(), &fs) == 0)
        sight.dir_fs = (uint32_t)fs.f_type;
    struct stat st;
    sight.symlink = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    sight.load_put_off = r->load_put_off;
    return sight;
}

/* The last part of `path`. */
static const char* schd_base_of(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* Read what inotify has.  1 when an event names one of the schedule files
 * (or its directory went away, so the file did too).  A watch that ended
 * (its directory removed or moved) is dropped and set up again later. */
static int schd_read_changes(instance_item* instance)
{
    schd_reloader_item* r = &instance->reloader;
    const char* names[2] = {schd_base_of(instance->cfg_blocks_file), schd_base_of(instance->cfg_blocks_file_aux)};
    int relevant = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(r->inotify_fd, buffer, sizeof buffer);
        if (n <= 0)
            return relevant;
        for (ssize_t at = 0; at + (ssize_t)sizeof(inotify_event) <= n;) {
            const inotify_event* ev = (const inotify_event*)(buffer + at);
            at += (ssize_t)sizeof(inotify_event) + ev->len;
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW))
                relevant = 1;
            for (int i = 0; i < 2; i++) {
                if (ev->wd == r->watches[i] && (ev->mask & IN_IGNORED))
                    r->watches[i] = -1;
                if (ev->wd == r->watches[i] && ev->len > 0 && strcmp(ev->name, names[i]) == 0)
                    relevant = 1;
            }
        }
    }
}

void schd_forget_loaded(instance_item* instance)
{
    instance->reloader.file_stat_loaded.clear();
}

void schd_request_reload(instance_item* instance)
{
    schd_forget_loaded(instance);
    modthread_wake(&instance->reloader.wake_fd);
}

/* Sleep until a schedule file's directory changes, a request or the stop
 * comes, or `timeout_ms` passes. */
static void schd_wait(instance_item* instance, int timeout_ms)
{
    schd_reloader_item* r = &instance->reloader;
    pollfd fds[2] = {{r->wake_fd.load(), POLLIN, 0}, {r->inotify_fd, POLLIN, 0}};
    int count = r->inotify_fd >= 0 ? 2 : 1;
    int ready = poll(fds, (nfds_t)count, timeout_ms);
    if (ready <= 0)
        return;
    eventfd_t value;
    if (fds[0].revents & POLLIN)
        eventfd_read(fds[0].fd, &value);
    if (count == 2 && (fds[1].revents & POLLIN))
        schd_read_changes(instance);
}

/* The reloader thread: a poll at every wake-up, then a sleep until the
 * next event or slow stat, whose period follows what inotify can see of the
 * selected file (schd_slow_stat_period_ms).  cfg_reload_interval plays no
 * part: a change is taken as soon as it is seen. */
static void* loop_schd(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    modthread_share_cpu();
    modthread_set_timer_slack(SCHD_TIMER_SLACK_NS);
    log_msg(LOG_NOTICE, "loop_schd: started");
    while (instance->threads.schd.running && !instance->f_exit && !instance->reloader.stopping) {
        instance->beat_schd.beat();
        schd_watch_dirs(instance);
        timeval now;
        gettimeofday(&now, nullptr);
        schd_poll(instance, (long)now.tv_sec);
        int period_ms = schd_slow_stat_period_ms(schd_look_at_place(instance));
        instance->beat_schd.rest();
        schd_wait(instance, period_ms);
    }
    log_msg(LOG_NOTICE, "loop_schd: finished");
    return nullptr;
}

/* Close the inotify descriptor and forget its watches (the reloader
 * thread's alone).  The wake-up stays open: another thread may be about to
 * write to it, and a descriptor closed under it could meanwhile name
 * another file. */
static void schd_close_watches(schd_reloader_item* r)
{
    if (r->inotify_fd >= 0)
        close(r->inotify_fd);
    r->inotify_fd = -1;
    r->watches[0] = r->watches[1] = -1;
}

int start_schd(instance_item* instance)
{
    schd_reloader_item* r = &instance->reloader;
    blacklist_blocks_clear(&r->blacklist);
    schd_close_watches(r);
    r->load_failure_logged = 0;
    r->missing_logged = 0;
    r->load_put_off = 0;
    r->stopping = 0;
    memset(&r->loaded_stat, 0, sizeof r->loaded_stat);
    /* Without inotify the slow stat alone finds a change; without an
     * eventfd the thread cannot be woken at all, and does not start. */
    if (!modthread_make_wake(&r->wake_fd)) {
        log_msg(LOG_ERR, "start_schd: unable to make the reloader's wake-up: %s", strerror(errno));
        return 0;
    }
    r->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    schd_watch_dirs(instance);
    if (!modthread_start(&instance->threads.schd, &names_schd, loop_schd, instance)) {
        schd_close_watches(r);
        return 0;
    }
    return 1;
}

int stop_schd(instance_item* instance)
{
    instance->reloader.stopping = 1;
    schd_request_reload(instance);
    modthread_stop(&instance->threads.schd, &names_schd);
    schd_close_watches(&instance->reloader);
    blacklist_blocks_clear(&instance->reloader.blacklist);
    return 1;
}
