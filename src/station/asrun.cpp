/*
 * asrun.cpp -- the as-run log (see asrun.h).
 *
 * The air side: for every block frame that goes out, the frame cache (on
 * the DV output thread) reports the frame's event.  Frames of one event
 * that follow one another make a run; the run in progress is kept in a few
 * atomics, read whole through a sequence count, and a finished run goes
 * into a fixed ring that only the air thread writes and only the as-run
 * thread reads.  No lock, no allocation, no I/O on that path.  Each run
 * carries the number of blocks ended so far (`blocks_ended`), which names
 * the block on air.
 *
 * The log side: the as-run thread copies the block's record and its cued
 * lengths when the block is cued (under lock_blocks), sums the runs into a
 * tally per event (every frame that went out counts, a looped block's
 * passes included), and when the state controller counts the block's end
 * it turns the copy and the tally into rows.  At the program's stop, a
 * block that was on air gets its rows too, with what aired up to the stop.
 *
 * Rows wait in memory until they are in the file.  A row goes out in one
 * write to a descriptor opened with O_APPEND, followed by fdatasync; a write
 * that takes only part of a row is cut back, so the file never holds half a
 * row.  Before each write the path is looked up again: a file moved or
 * removed under the program (log rotation) is left, and the path opened
 * anew.  A new file gets its header in the write of its first row, so no
 * file is left empty or without its header.  A file that cannot be written
 * is reported once at LOG_ERR and tried again every few seconds; the
 * recovery is reported too.
 *
 * Thread: 'as-run' (loop_asrun).  A pass runs when the thread is woken:
 * at every change of the playout state (a block cued, on air, ended), when
 * the ring of finished runs is half full, at the stop, and every few
 * seconds while rows wait for a file that cannot be written; otherwise the
 * thread sleeps.  Its writes may block on the disk without touching the
 * playout.  State: instance_item::asrun.
 */
#include "asrun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "korvane.h"
#include "log.h"
#include "modthread.h"
#include "mytimecode.h"

/* The pass period when the thread cannot be woken by the state controller
 * (all its watcher slots taken). */
#define ASRUN_PASS_MS 20
#define ASRUN_RETRY_S 5
/* Rows kept while the file cannot be written; the oldest go beyond it. */
#define ASRUN_MAX_WAITING 100000

static const modthread_names names_asrun = {"start_asrun", "stop_asrun", "as-run", "as-run", "as-run",
                                            "start_asrun: Unable to start 'as-run' thread!"};

static const char header[] =
    "row,aired_at,ended_at,instance,block_id,block_title,window_start,window_end,event,clip_id,event_title,"
    "in_point,scheduled_duration,cued_duration,frames_aired,outcome,trigger,frames_missing,picture_left_at\r\n";

static int64_t realtime_usec()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* The fields of the run in progress, each as it stands now. */
static asrun_run run_fields(const asrun_air& air)
{
    asrun_run r;
    r.id = air.run_id.load();
    r.block = air.run_block.load();
    r.event = air.run_event.load();
    r.on_air = air.run_on_air.load();
    r.first_index = air.run_first_index.load();
    r.frames = air.run_frames.load();
    r.first_usec = air.run_first.load();
    r.last_usec = air.run_last.load();
    return r;
}

/* ---- air side ---- */

/* The run in progress goes into the ring; 0 when the ring is full (the
 * as-run thread is far behind: the run is lost, its frames uncounted). */
static int finish_run(asrun_air& air)
{
    if (air.run_id.load() == 0 || air.run_frames.load() == 0)
        return 1;
    unsigned head = air.head.load(std::memory_order_relaxed);
    if (head - air.tail.load(std::memory_order_acquire) >= ASRUN_RUN_RING)
        return 0;
    air.ring[head % ASRUN_RUN_RING] = run_fields(air);
    air.head.store(head + 1, std::memory_order_release);
    /* The as-run thread sleeps until the block ends: woken to take the runs
     * before the ring fills.  At a run's end only, never per frame; the
     * write does not block. */
    if (head + 1 - air.tail.load(std::memory_order_acquire) >= ASRUN_RUN_RING / 2)
        modthread_wake(&air.wake_fd);
    return 1;
}

/* `delta` frames (1: one went out at `usec`, the `index`th of its event,
 * shown by the switcher or not as `on_air` says; -1: one taken back) of
 * event `event` of block `block`.  A frame taken back leaves the run in
 * progress when it is of the same event. */
static void count_frames(asrun_air& air, uint64_t block, int event, int index, int on_air, int delta, int64_t usec)
{
    bool same = air.run_id.load() != 0 && air.run_block.load() == block && air.run_event.load() == event &&
                (delta < 0 || air.run_on_air.load() == on_air);
    if (delta < 0 && !same)
        on_air = 1; /* a frame of an earlier run: counted back as shown */
    if (!same)
        finish_run(air);
    air.seq.fetch_add(1); /* odd: the run changes */
    if (same) {
        air.run_frames.fetch_add(delta);
    } else {
        air.run_id.store(air.next_id++);
        air.run_block.store(block);
        air.run_event.store(event);
        air.run_on_air.store(on_air);
        air.run_first_index.store(index);
        air.run_frames.store(delta);
        air.run_first.store(0);
        air.run_last.store(0);
    }
    if (delta > 0) {
        if (air.run_first.load() == 0)
            air.run_first.store(usec);
        air.run_last.store(usec);
    }
    air.seq.fetch_add(1);
}

void asrun_frame_aired(instance_item* instance, int event, int index, bool on_air)
{
    asrun_air& air = instance->asrun.air;
    if (!air.noting.load(std::memory_order_relaxed))
        return;
    count_frames(air, instance->blocks_ended.load(), event, index, on_air ? 1 : 0, 1, realtime_usec());
}

void asrun_frame_taken_back(instance_item* instance, int event)
{
    asrun_air& air = instance->asrun.air;
    if (!air.noting.load(std::memory_order_relaxed))
        return;
    count_frames(air, instance->blocks_ended.load(), event, 0, 1, -1, 0);
}

/* ---- the tally of the block followed ---- */

static void add_run(std::vector<asrun_tally>& tally, uint64_t block, const asrun_run& r)
{
    if (r.block != block || r.event < 0)
        return;
    if ((size_t)r.event >= tally.size())
        tally.resize((size_t)r.event + 1);
    asrun_tally& t = tally[(size_t)r.event];
    t.frames += r.frames;
    if (!r.on_air) {
        t.off_air += r.frames;
        if (t.left_at < 0 || r.first_index < t.left_at)
            t.left_at = r.first_index;
    }
    if (r.first_usec && (!t.first_usec || r.first_usec < t.first_usec))
        t.first_usec = r.first_usec;
    if (r.last_usec > t.last_usec)
        t.last_usec = r.last_usec;
}

static void take_runs(asrun_item& s)
{
    asrun_air& air = s.air;
    unsigned tail = air.tail.load(std::memory_order_relaxed);
    unsigned head = air.head.load(std::memory_order_acquire);
    for (; tail != head; tail++) {
        const asrun_run& r = air.ring[tail % ASRUN_RUN_RING];
        add_run(s.tally, s.tracked_block, r);
        s.counted_id = r.id;
    }
    air.tail.store(tail, std::memory_order_release);
}

/* The run in progress, read whole. */
static asrun_run run_in_progress(asrun_air& air)
{
    asrun_run r;
    for (;;) {
        unsigned seq = air.seq.load();
        if (seq & 1)
            continue; /* the air thread is between two stores: a few instructions */
        r = run_fields(air);
        if (air.seq.load() == seq)
            return r;
    }
}

/* The tally of the block followed with the run in progress: the runs are
 * taken before and after it is read, so a run that is finished meanwhile
 * is counted once. */
static std::vector<asrun_tally> tally_now(asrun_item& s)
{
    take_runs(s);
    asrun_run current = run_in_progress(s.air);
    take_runs(s);
    std::vector<asrun_tally> tally = s.tally;
    if (current.id > s.counted_id)
        add_run(tally, s.tracked_block, current);
    return tally;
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

/* An event's outcome from its cued frames, the frames sent, those of them
 * the switcher did not show, and how the block ended. */
static const char* event_outcome(int outcome, uint32_t sched_dur, int cued, int sent, int off_air)
{
    if (outcome == BLOCK_CUE_FAILED || cued <= 0)
        return "missing";
    if (sent <= 0 || off_air >= sent)
        return "not-aired";
    if (off_air > 0)
        return "cut";
    if (sent >= cued)
        return (uint32_t)cued < sched_dur ? "trimmed" : "complete";
    return outcome == BLOCK_ABORTED ? "aborted" : "stopped";
}

/* `text` without a UTF-8 sequence cut short at its end (a title cut to its
 * field's length may end in part of a character), so the file stays valid
 * UTF-8. */
static std::string whole_characters(const char* text, size_t size)
{
    size_t n = strnlen(text, size);
    size_t lead = n;
    while (lead > 0 && n - lead < 4 && ((unsigned char)text[lead - 1] & 0xC0) == 0x80)
        lead--;
    if (lead > 0) {
        unsigned char c = (unsigned char)text[lead - 1];
        size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (c >= 0x80 && (lead - 1) + want > n)
            n = lead - 1;
    }
    return std::string(text, n);
}

/* Copy the block on air and the lengths the cue gave its events, under
 * lock_blocks.  The lengths are there while the block is cued; a block
 * whose cue failed has none. */
static void copy_block(instance_item* instance)
{
    asrun_item& s = instance->asrun;
    pthread_mutex_lock(&instance->lock_blocks);
    const schd_block_item* block = instance->current_block.load();
    if (block) {
        int cued = instance->events_cued;
        std::atomic<int>* length = cued ? instance->event_length.load() : nullptr;
        s.copied = true;
        s.sys_id = block->sys_id;
        s.title = whole_characters(block->title, sizeof block->title);
        s.start = block->start;
        s.end = block->end;
        s.events.clear();
        for (int i = 0; i < block->events_count; i++) {
            const schd_event_item& e = block->events[i];
            asrun_event_copy c;
            c.id = std::string(e.id, strnlen(e.id, sizeof e.id));
            c.title = whole_characters(e.title, sizeof e.title);
            c.tc = e.tc;
            c.sched_dur = e.sched_dur;
            c.cued = length && i < cued ? length[i].load() : 0;
            s.events.push_back(c);
        }
    }
    pthread_mutex_unlock(&instance->lock_blocks);
}

static asrun_tally tally_of(const std::vector<asrun_tally>& tally, size_t i)
{
    return i < tally.size() ? tally[i] : asrun_tally();
}

/* The rows of the block followed: its events, then the block. */
static void block_rows(instance_item* instance, int outcome, int trigger)
{
    asrun_item& s = instance->asrun;
    if (!s.copied)
        copy_block(instance);
    if (!s.copied)
        return;
    std::vector<asrun_tally> tally = tally_now(s);
    std::string inst = std::to_string(instance->cfg_instance_no), id = std::to_string(s.sys_id);
    std::string start = window_text(s.start), end = window_text(s.end);

    int64_t began = 0, ended = 0;
    long sched_total = 0, cued_total = 0, aired_total = 0, missing_total = 0;
    for (size_t i = 0; i < s.events.size(); i++) {
        const asrun_event_copy& e = s.events[i];
        int cued = outcome == BLOCK_CUE_FAILED ? 0 : e.cued;
        asrun_tally t = tally_of(tally, i);
        int sent = cued > 0 && t.frames > 0 ? t.frames : 0;
        int off_air = sent ? std::min(std::max(t.off_air, 0), sent) : 0;
        int aired = sent - off_air;
        int64_t first = sent ? t.first_usec : 0, last = sent ? t.last_usec : 0;
        if (first && (!began || first < began))
            began = first;
        if (last > ended)
            ended = last;
        sched_total += e.sched_dur;
        cued_total += cued;
        aired_total += aired;
        missing_total += off_air;
        const char* result = event_outcome(outcome, e.sched_dur, cued, sent, off_air);
        std::string left_at = off_air && t.left_at >= 0 ? tc_text((uint32_t)t.left_at) : "";
        s.waiting.push_back(csv_row({"event", asrun_time_text(first), asrun_time_text(last), inst, id, s.title,
                                     start, end, std::to_string(i + 1), e.id, e.title, tc_text(e.tc),
                                     tc_text(e.sched_dur), tc_text((uint32_t)cued), std::to_string(aired), result,
                                     "", std::to_string(off_air), left_at}));
    }
    static const char* const triggers[] = {"", "detector", "key", "control"};
    s.waiting.push_back(csv_row({"block", asrun_time_text(began), asrun_time_text(began ? ended : 0), inst, id,
                                 s.title, start, end, "", "", "", "", tc_text((uint32_t)sched_total),
                                 tc_text((uint32_t)cued_total), std::to_string(aired_total),
                                 block_outcomes[outcome], trigger >= 0 && trigger <= 3 ? triggers[trigger] : "",
                                 std::to_string(missing_total), ""}));
    while (s.waiting.size() > ASRUN_MAX_WAITING)
        s.waiting.pop_front();
}

/* Frames of the block followed that went out so far. */
static long frames_on_air(asrun_item& s)
{
    long frames = 0;
    for (const asrun_tally& t : tally_now(s))
        frames += t.frames;
    return frames;
}

/* Start following the block now on air. */
static void track(asrun_item& s, uint64_t block)
{
    s.tracked_block = block;
    s.copied = false;
    s.events.clear();
    s.tally.clear();
}

/* ---- the file ---- */

static void report_failure(asrun_item& s, const char* what)
{
    if (!s.failing)
        log_msg(LOG_ERR, "asrun: unable to %s '%s': %s; rows are kept and tried again", what, s.path.c_str(),
                strerror(errno));
    s.failing = 1;
}

/* Append `text` (whole rows): one write, cut back if it went in part, then
 * fdatasync. */
static int append(asrun_item& s, const std::string& text)
{
    struct stat st;
    if (fstat(s.fd, &st) != 0)
        return 0;
    ssize_t n = write(s.fd, text.data(), text.size());
    if (n != (ssize_t)text.size()) {
        int saved = n < 0 ? errno : ENOSPC;
        if (n > 0) {
            int cut = ftruncate(s.fd, st.st_size);
            (void)cut; /* nothing more can be done for a file that cannot even be cut */
        }
        errno = saved;
        return 0;
    }
    return fdatasync(s.fd) == 0;
}

static void close_log(asrun_item& s)
{
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
}

/* The open file is still the one `path` names (not moved away, removed or
 * replaced since it was opened). */
static bool path_names_open_file(const asrun_item& s)
{
    struct stat st;
    return stat(s.path.c_str(), &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino;
}

/* Have `path` open for appending: the file open already, unless the path
 * names another file now or none; else the path opened anew. */
static int open_log(asrun_item& s, const std::string& path)
{
    if (s.fd >= 0 && path == s.path) {
        if (path_names_open_file(s))
            return 1;
        log_msg(LOG_NOTICE, "asrun: '%s' was moved or removed, opened anew", path.c_str());
    }
    close_log(s);
    s.path = path;
    s.fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct stat st;
    if (s.fd >= 0 && fstat(s.fd, &st) == 0) {
        s.dev = st.st_dev;
        s.ino = st.st_ino;
    }
    return s.fd >= 0;
}

/* The next waiting row, with the header before it when the file is new. */
static int append_next(asrun_item& s)
{
    struct stat st;
    if (fstat(s.fd, &st) != 0)
        return 0;
    if (st.st_size == 0)
        return append(s, header + s.waiting.front());
    return append(s, s.waiting.front());
}

static void write_waiting(instance_item* instance, time_t now)
{
    asrun_item& s = instance->asrun;
    if (s.waiting.empty() || (s.failing && now < s.retry_at))
        return;
    s.retry_at = now + ASRUN_RETRY_S;
    std::string path = asrun_path(instance->cfg_asrun_log, now);
    while (!s.waiting.empty()) {
        if (!open_log(s, path)) {
            report_failure(s, "open");
            return;
        }
        if (!append_next(s)) {
            report_failure(s, "write");
            return;
        }
        if (auto heard = instance->asrun_listener.load())
            heard(instance, s.waiting.front().data(), s.waiting.front().size());
        s.waiting.pop_front();
    }
    if (s.failing)
        log_msg(LOG_ERR, "asrun: '%s' written again", s.path.c_str());
    s.failing = 0;
}

void asrun_pass(instance_item* instance, time_t now)
{
    asrun_item& s = instance->asrun;
    uint64_t ended = instance->blocks_ended.load();
    take_runs(s);
    if (ended != s.tracked_block) {
        block_rows(instance, instance->block_outcome, instance->block_trigger);
        track(s, ended);
        take_runs(s);
    } else if (!s.copied) {
        int state = instance->schd_state;
        if ((state == SCHD_CUE_DONE || state == SCHD_PLAYBACK) && instance->events_cued > 0)
            copy_block(instance);
    }
    write_waiting(instance, now);
}

void asrun_stop_pass(instance_item* instance, time_t now)
{
    asrun_item& s = instance->asrun;
    s.retry_at = 0;
    asrun_pass(instance, now);
    /* A block on air when the program stops: what aired up to the stop. */
    if (frames_on_air(s) > 0) {
        block_rows(instance, BLOCK_STOPPED, instance->block_trigger);
        track(s, s.tracked_block);
    }
    s.retry_at = 0;
    write_waiting(instance, now);
    if (s.waiting.empty())
        return;
    log_msg(LOG_ERR, "asrun: %zu rows could not be written to '%s' and are lost", s.waiting.size(),
            s.path.c_str());
    fprintf(stderr, "ERROR: asrun: %zu rows could not be written to '%s' and are lost\n", s.waiting.size(),
            s.path.c_str());
}

void asrun_reset(instance_item* instance)
{
    asrun_item& s = instance->asrun;
    asrun_air& air = s.air;
    air.noting = instance->cfg_asrun_log[0] != 0;
    air.seq = 0;
    air.run_id = 0;
    air.run_block = 0;
    air.run_event = -1;
    air.run_frames = 0;
    air.run_first = 0;
    air.run_last = 0;
    air.next_id = 1;
    air.head = 0;
    air.tail = 0;
    s.counted_id = 0;
    track(s, instance->blocks_ended.load());
    s.waiting.clear();
    close_log(s);
    s.path.clear();
    s.failing = 0;
    s.retry_at = 0;
}

/* The file of today can be opened for appending.  A file that is not there
 * is created to find out and removed again: the file comes with its first
 * row. */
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
    bool created = false;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        created = fd >= 0;
    }
    if (fd < 0) {
        log_refuse("--as-run-log=%s: '%s' cannot be opened for appending: %s", pattern, path.c_str(),
                   strerror(errno));
        return 0;
    }
    close(fd);
    if (created)
        unlink(path.c_str());
    return 1;
}

/* ---- the thread ---- */

/* How long the thread may sleep after a pass, ms (-1: until woken).  Rows
 * that wait for a file that failed are tried again at their time; taken
 * whole, the sleep never wakes the thread before it. */
int asrun_wait_ms(const instance_item* instance)
{
    const asrun_item& s = instance->asrun;
    if (!s.watching)
        return ASRUN_PASS_MS;
    return s.waiting.empty() ? -1 : ASRUN_RETRY_S * 1000;
}

/* Sleep until woken or `timeout_ms` passes; takes the wake-up. */
static void asrun_wait(instance_item* instance, int timeout_ms)
{
    modthread_wait_wake(&instance->asrun.air.wake_fd, timeout_ms);
}

static void* loop_asrun(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    modthread_set_timer_slack(MODTHREAD_SLACK_BACKGROUND_NS);
    log_msg(LOG_NOTICE, "loop_asrun: started");
    while (instance->threads.asrun.running && !instance->f_exit) {
        asrun_pass(instance, time(nullptr));
        asrun_wait(instance, asrun_wait_ms(instance));
    }
    log_msg(LOG_NOTICE, "loop_asrun: finished");
    return nullptr;
}

static void wake_for_stop(void* instance)
{
    modthread_wake(&((instance_item*)instance)->asrun.air.wake_fd);
}

int start_asrun(instance_item* instance)
{
    asrun_reset(instance);
    if (!instance->cfg_asrun_log[0])
        return 1;
    asrun_item& s = instance->asrun;
    if (!modthread_make_wake(&s.air.wake_fd)) {
        log_msg(LOG_ERR, "start_asrun: unable to make the as-run thread's wake-up: %s", strerror(errno));
        return 0;
    }
    /* Without a watcher slot the thread passes every ASRUN_PASS_MS. */
    s.watching = statectl_watch(&instance->statectl, s.air.wake_fd.load());
    if (!modthread_start(&instance->threads.asrun, &names_asrun, loop_asrun, instance)) {
        statectl_unwatch(&instance->statectl, s.air.wake_fd.load());
        s.watching = false;
        return 0;
    }
    return 1;
}

int stop_asrun(instance_item* instance)
{
    if (!instance->cfg_asrun_log[0])
        return 1;
    modthread_stop(&instance->threads.asrun, &names_asrun, wake_for_stop, instance);
    statectl_unwatch(&instance->statectl, instance->asrun.air.wake_fd.load());
    instance->asrun.watching = false;
    instance->asrun.air.noting = 0;
    /* The output has stopped: the rows of a block that ended before the
     * stop, or was on air at it, go out now. */
    asrun_stop_pass(instance, time(nullptr));
    close_log(instance->asrun);
    return 1;
}
