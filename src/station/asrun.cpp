/*
 * asrun.cpp -- the as-run log (see asrun.h).
 *
 * The output thread notes, per aired frame, the time of the last frame and,
 * at an event's first and last frame, a stamp in a fixed ring that only it
 * writes and only the as-run thread reads.  Each stamp carries the number of
 * blocks ended so far (`blocks_ended`), which names the block on air: the
 * state controller counts a block's end when it leaves for post-roll, so the
 * as-run thread, seeing that count change, knows the block is over and turns
 * it into rows: the block's record (under lock_blocks; it stays until the
 * post-roll ends), the frame cache's per-event counters (the arrays stay
 * readable, and nothing cues for the five seconds of post-roll) and the
 * stamps.
 *
 * Rows wait in memory until they are in the file.  A row goes out in one
 * write to a descriptor opened with O_APPEND, followed by fdatasync; a write
 * that takes only part of a row is cut back, so the file never holds half a
 * row.  A file that cannot be written is reported once at LOG_ERR and tried
 * again every few seconds; the recovery is reported too.
 *
 * Thread: 'as-run' (loop_asrun), a pass every 20 ms; its writes may block on
 * the disk without touching the playout.
 */
#include "asrun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "korvane.h"
#include "log.h"
#include "modthread.h"
#include "mytimecode.h"

#define ASRUN_PASS_NS 20000000L
#define ASRUN_RETRY_S 5
/* Rows kept while the file cannot be written; the oldest go beyond it. */
#define ASRUN_MAX_WAITING 100000
/* Stamps the output can note before the as-run thread takes them: room for
 * seconds of one-frame events. */
#define STAMP_RING 1024

static const modthread_names names_asrun = {"start_asrun", "stop_asrun", "as-run", "as-run", "as-run",
                                            "start_asrun: Unable to start 'as-run' thread!"};

enum { STAMP_FIRST, STAMP_LAST };

struct air_stamp {
    uint64_t block; /* blocks_ended when the frame went out */
    int event;
    int kind;
    int64_t usec;
};

/* Output thread writes the slots and `stamps_head`; the as-run thread reads
 * them and writes `stamps_tail`. */
static air_stamp stamps[STAMP_RING];
static std::atomic<unsigned> stamps_head;
static std::atomic<unsigned> stamps_tail;
static std::atomic<int64_t> last_frame_usec;
static std::atomic<uint64_t> last_frame_block;
static std::atomic<int> noting; /* the log is on: the output notes frames */

/* What the as-run thread knows of the block on air. */
struct event_copy {
    std::string id, title;
    uint32_t tc = 0, sched_dur = 0;
};
struct block_copy {
    bool valid = false;
    int32_t sys_id = 0;
    std::string title;
    timeval start{}, end{};
    std::vector<event_copy> events;
};
static uint64_t tracked_block; /* blocks_ended while it is on air */
static int tracked_events;     /* events_cued seen while it was cued */
static block_copy tracked_copy;
static std::vector<int64_t> first_at, last_at;

/* The file. */
static std::deque<std::string> waiting;
static int log_fd = -1;
static std::string log_path;
static int failing;
static time_t retry_at;

static const char header[] =
    "row,aired_at,ended_at,instance,block_id,block_title,window_start,window_end,event,clip_id,event_title,"
    "in_point,scheduled_duration,cued_duration,frames_aired,outcome,trigger\r\n";

static int64_t realtime_usec()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* ---- output thread ---- */

void asrun_frame_aired(instance_item* instance, int event, bool first, bool last)
{
    if (!noting.load(std::memory_order_relaxed))
        return;
    int64_t usec = realtime_usec();
    uint64_t block = instance->blocks_ended.load();
    last_frame_usec.store(usec);
    last_frame_block.store(block);
    for (int kind : {STAMP_FIRST, STAMP_LAST}) {
        if (!(kind == STAMP_FIRST ? first : last))
            continue;
        unsigned head = stamps_head.load(std::memory_order_relaxed);
        if (head - stamps_tail.load(std::memory_order_acquire) >= STAMP_RING)
            return; /* the as-run thread is far behind: the stamp is lost, the row shows no time */
        stamps[head % STAMP_RING] = {block, event, kind, usec};
        stamps_head.store(head + 1, std::memory_order_release);
    }
}

/* ---- rows ---- */

std::string asrun_path(const char* pattern, time_t now)
{
    tm local;
    localtime_r(&now, &local);
    char path[KORVANE_TEXT_LEN * 2];
    size_t n = strftime(path, sizeof path, pattern, &local);
    return n ? std::string(path, n) : std::string(pattern);
}

std::string asrun_time_text(int64_t usec)
{
    if (usec <= 0)
        return "";
    timeval when = {(time_t)(usec / 1000000), (suseconds_t)(usec % 1000000)};
    char text[TIMEVAL2TC_LEN];
    timeval2tc(when, text);
    return text;
}

static std::string window_text(const timeval& tv)
{
    return asrun_time_text((int64_t)tv.tv_sec * 1000000 + tv.tv_usec);
}

static std::string tc_text(uint32_t frames)
{
    char text[16];
    tc_frames2txt(frames, text);
    return text;
}

/* A field as RFC 4180 writes it: quoted when it holds a comma, a quote or a
 * line break, quotes doubled. */
static std::string csv_field(const std::string& value)
{
    if (value.find_first_of(",\"\r\n") == std::string::npos)
        return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

static std::string csv_row(const std::vector<std::string>& fields)
{
    std::string row;
    for (size_t i = 0; i < fields.size(); i++)
        row += (i ? "," : "") + csv_field(fields[i]);
    return row + "\r\n";
}

static const char* const block_outcomes[] = {"complete", "stopped", "aborted", "expired", "cue-failed"};

/* An event's outcome from its cued frames, the frames aired and how the
 * block ended. */
static const char* event_outcome(int outcome, uint32_t sched_dur, int cued, int aired)
{
    if (outcome == BLOCK_CUE_FAILED || cued <= 0)
        return "missing";
    if (aired <= 0)
        return "not-aired";
    if (aired >= cued)
        return (uint32_t)cued < sched_dur ? "trimmed" : "complete";
    return outcome == BLOCK_ABORTED ? "aborted" : "stopped";
}

static void copy_block(const schd_block_item* block, block_copy* copy)
{
    copy->valid = true;
    copy->sys_id = block->sys_id;
    copy->title = block->title;
    copy->start = block->start;
    copy->end = block->end;
    copy->events.clear();
    for (int i = 0; i < block->events_count; i++) {
        const schd_event_item& e = block->events[i];
        copy->events.push_back({std::string(e.id, strnlen(e.id, sizeof e.id)), e.title, e.tc, e.sched_dur});
    }
}

static void copy_current_block(instance_item* instance)
{
    pthread_mutex_lock(&instance->lock_blocks);
    if (const schd_block_item* block = instance->current_block.load())
        copy_block(block, &tracked_copy);
    pthread_mutex_unlock(&instance->lock_blocks);
}

static void take_stamps()
{
    unsigned tail = stamps_tail.load(std::memory_order_relaxed);
    unsigned head = stamps_head.load(std::memory_order_acquire);
    for (; tail != head; tail++) {
        const air_stamp& s = stamps[tail % STAMP_RING];
        if (s.block != tracked_block || s.event < 0)
            continue;
        std::vector<int64_t>& at = s.kind == STAMP_FIRST ? first_at : last_at;
        if ((size_t)s.event >= at.size())
            at.resize((size_t)s.event + 1, 0);
        /* A looped block airs its events again: the first time stays first. */
        if (s.kind == STAMP_LAST || at[(size_t)s.event] == 0)
            at[(size_t)s.event] = s.usec;
    }
    stamps_tail.store(tail, std::memory_order_release);
}

static int64_t stamp_of(const std::vector<int64_t>& at, size_t i)
{
    return i < at.size() ? at[i] : 0;
}

/* The rows of the block that has just ended: its events, then the block. */
static void block_rows(instance_item* instance)
{
    copy_current_block(instance);
    if (!tracked_copy.valid)
        return;
    int outcome = instance->block_outcome;
    std::atomic<int>* length = tracked_events ? instance->event_length.load() : nullptr;
    std::atomic<int>* remain = tracked_events ? instance->event_remain.load() : nullptr;
    int64_t block_last = last_frame_block.load() == tracked_block ? last_frame_usec.load() : 0;
    std::string inst = std::to_string(instance->cfg_instance_no), id = std::to_string(tracked_copy.sys_id);
    std::string start = window_text(tracked_copy.start), end = window_text(tracked_copy.end);

    int64_t began = 0;
    long sched_total = 0, cued_total = 0, aired_total = 0;
    for (size_t i = 0; i < tracked_copy.events.size(); i++) {
        const event_copy& e = tracked_copy.events[i];
        bool counted = length && (int)i < tracked_events && outcome != BLOCK_CUE_FAILED;
        int cued = counted ? length[i].load() : 0;
        int aired = counted ? cued - remain[i].load() : 0;
        if (aired < 0 || aired > cued) /* a looped block: counted again from its start */
            aired = cued;
        int64_t first = aired ? stamp_of(first_at, i) : 0;
        int64_t last = aired == cued ? stamp_of(last_at, i) : (aired ? block_last : 0);
        if (first && (!began || first < began))
            began = first;
        sched_total += e.sched_dur;
        cued_total += cued;
        aired_total += aired;
        waiting.push_back(csv_row({"event", asrun_time_text(first), asrun_time_text(last), inst, id,
                                   tracked_copy.title, start, end, std::to_string(i + 1), e.id, e.title,
                                   tc_text(e.tc), tc_text(e.sched_dur), tc_text((uint32_t)cued),
                                   std::to_string(aired), event_outcome(outcome, e.sched_dur, cued, aired), ""}));
    }
    static const char* const triggers[] = {"", "detector", "key"};
    int trigger = instance->block_trigger;
    waiting.push_back(csv_row({"block", asrun_time_text(began), asrun_time_text(aired_total ? block_last : 0), inst,
                               id, tracked_copy.title, start, end, "", "", "", "", tc_text((uint32_t)sched_total),
                               tc_text((uint32_t)cued_total), std::to_string(aired_total), block_outcomes[outcome],
                               trigger >= 0 && trigger <= 2 ? triggers[trigger] : ""}));
    while (waiting.size() > ASRUN_MAX_WAITING)
        waiting.pop_front();
}

/* Start following the block now on air. */
static void track(uint64_t block)
{
    tracked_block = block;
    tracked_events = 0;
    tracked_copy = block_copy();
    first_at.clear();
    last_at.clear();
}

/* ---- the file ---- */

static void report_failure(const char* what)
{
    if (!failing)
        log_msg(LOG_ERR, "asrun: unable to %s '%s': %s; rows are kept and tried again", what, log_path.c_str(),
                strerror(errno));
    failing = 1;
}

/* Append one row: one write, cut back if it went in part, then fdatasync. */
static int append(const std::string& row)
{
    struct stat st;
    if (fstat(log_fd, &st) != 0)
        return 0;
    ssize_t n = write(log_fd, row.data(), row.size());
    if (n != (ssize_t)row.size()) {
        int saved = n < 0 ? errno : ENOSPC;
        if (n > 0) {
            int cut = ftruncate(log_fd, st.st_size);
            (void)cut; /* nothing more can be done for a file that cannot even be cut */
        }
        errno = saved;
        return 0;
    }
    return fdatasync(log_fd) == 0;
}

static int open_log(const std::string& path)
{
    if (log_fd >= 0 && path == log_path)
        return 1;
    if (log_fd >= 0)
        close(log_fd);
    log_path = path;
    log_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return log_fd >= 0;
}

static void write_waiting(instance_item* instance, time_t now)
{
    if (waiting.empty() || (failing && now < retry_at))
        return;
    retry_at = now + ASRUN_RETRY_S;
    if (!open_log(asrun_path(instance->cfg_asrun_log, now))) {
        report_failure("open");
        return;
    }
    struct stat st;
    if (fstat(log_fd, &st) == 0 && st.st_size == 0 && !append(header)) {
        report_failure("write");
        return;
    }
    while (!waiting.empty()) {
        if (!append(waiting.front())) {
            report_failure("write");
            return;
        }
        waiting.pop_front();
    }
    if (failing)
        log_msg(LOG_ERR, "asrun: '%s' written again", log_path.c_str());
    failing = 0;
}

void asrun_pass(instance_item* instance, time_t now)
{
    uint64_t ended = instance->blocks_ended.load();
    take_stamps();
    if (ended != tracked_block) {
        block_rows(instance);
        track(ended);
        take_stamps();
    } else {
        int state = instance->schd_state;
        int cued = instance->events_cued;
        if ((state == SCHD_CUE_DONE || state == SCHD_PLAYBACK) && cued > 0 && !tracked_events) {
            tracked_events = cued;
            copy_current_block(instance);
        }
    }
    write_waiting(instance, now);
}

void asrun_reset(instance_item* instance)
{
    noting = instance->cfg_asrun_log[0] != 0;
    stamps_head = 0;
    stamps_tail = 0;
    last_frame_usec = 0;
    last_frame_block = 0;
    track(instance->blocks_ended.load());
    waiting.clear();
    if (log_fd >= 0)
        close(log_fd);
    log_fd = -1;
    log_path.clear();
    failing = 0;
    retry_at = 0;
}

int asrun_check(const instance_item* instance)
{
    const char* pattern = instance->cfg_asrun_log;
    if (!pattern[0])
        return 1;
    std::string path = asrun_path(pattern, time(nullptr));
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log_refuse("--as-run-log=%s: directory '%s' does not exist", pattern, dir.c_str());
        return 0;
    }
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_refuse("--as-run-log=%s: '%s' cannot be opened for appending: %s", pattern, path.c_str(),
                   strerror(errno));
        return 0;
    }
    close(fd);
    return 1;
}

/* ---- the thread ---- */

static void* loop_asrun(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    modthread_set_timer_slack(MODTHREAD_SLACK_BACKGROUND_NS);
    log_msg(LOG_NOTICE, "loop_asrun: started");
    while (instance->threads.asrun.running && !instance->f_exit) {
        asrun_pass(instance, time(nullptr));
        modthread_sleep_ns(ASRUN_PASS_NS);
    }
    log_msg(LOG_NOTICE, "loop_asrun: finished");
    return nullptr;
}

int start_asrun(instance_item* instance)
{
    asrun_reset(instance);
    if (!instance->cfg_asrun_log[0])
        return 1;
    return modthread_start(&instance->threads.asrun, &names_asrun, loop_asrun, instance);
}

int stop_asrun(instance_item* instance)
{
    if (!instance->cfg_asrun_log[0])
        return 1;
    modthread_stop(&instance->threads.asrun, &names_asrun);
    noting = 0;
    /* The rows of a block that ended just before the stop still go out. */
    retry_at = 0;
    asrun_pass(instance, time(nullptr));
    if (log_fd >= 0)
        close(log_fd);
    log_fd = -1;
    return 1;
}
