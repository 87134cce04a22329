/*
 * schd.h -- the schedule: block and event records, the schedule file parser,
 * the reloader thread that keeps the block list in step with the file, the
 * choice of the current block and the blacklist of played blocks.
 *
 * The parser and the choice of the current block are pure: they touch no
 * shared data, so tests, the fuzzer and other programs may call them from
 * any thread.  The reloader thread ('playlist reloader') sleeps until a
 * change in the directory of a schedule file (inotify), a request
 * (schd_request_reload), the release of a cued block (schd_release) or its
 * slow stat, and writes `blocks`,
 * `blocks_count` and `current_block` of the instance record and the file's
 * status in its own record; the state controller chooses `current_block`
 * afresh through schd_choose_again and forgets the loaded status
 * (schd_forget_loaded) to force a reload.
 */
#ifndef KORVANE_SCHD_H
#define KORVANE_SCHD_H

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct instance_item;

/*
 * The part of a schedule file's status that the reloader compares: the
 * modification and status-change times in whole seconds.  All zero means
 * "never loaded" and makes the next successful stat count as a change.
 */
struct file_times {
    std::atomic<int64_t> mtime{0};
    std::atomic<int64_t> ctime{0};

    void clear()
    {
        mtime.store(0);
        ctime.store(0);
    }
};

/* The blacklist of played blocks: the sys_ids of the blocks played since
 * the reloader started, so a reload does not cue them again.  Part of the
 * reloader's record; no lock of its own: callers hold lock_blocks (the
 * state controller when it adds, every choice of the current block and the
 * control socket when they search). */
struct schd_blacklist {
    int32_t* sys_id = nullptr;
    int count = 0;

    schd_blacklist() = default;
    schd_blacklist(const schd_blacklist&) = delete;
    schd_blacklist& operator=(const schd_blacklist&) = delete;
    ~schd_blacklist() { free(sys_id); }
};

/* The reloader's own state, one per instance (instance->reloader).  The
 * thread's fields are touched by the reloader thread only, between
 * start_schd and stop_schd; `wake_fd` is how other threads wake it, and
 * stays open from the first start to the end of the record. */
struct schd_reloader_item {
    /* The selected file's times as last seen, and as loaded last (written
     * by the reloader thread; schd_forget_loaded clears the loaded ones
     * from any thread, so the next poll loads the file). */
    file_times file_stat;
    file_times file_stat_loaded;
    struct stat loaded_stat;       /* status of the file at the last load */
    int load_failure_logged = 0;   /* a failure was logged for load_failure_stat */
    struct stat load_failure_stat; /* status of the file that failed to load */
    int missing_logged = 0;        /* the selected file's absence was logged */
    int inotify_fd = -1;           /* changes in the schedule files' directories; -1: stat only */
    int watches[2] = {-1, -1};     /* watch of the main and of the auxiliary file's directory */
    dev_t watched_dev[2] = {0, 0}; /* device and inode of the directory each watch was made on */
    ino_t watched_ino[2] = {0, 0};
    int load_put_off = 0;          /* the last poll found a change but a cue held lock_schd_file */
    std::atomic<int> wake_fd{-1};  /* eventfd: a reload asked for, or the stop; -1 before the first start */
    std::atomic<int> stopping{0};  /* raised by stop_schd before it wakes the thread */
    /* A cued block was built from the list in hand and has not been
     * de-cued: the list stays in force until then (schd_hold and
     * schd_release, from the frame cache's cue and de-cue). */
    std::atomic<int> in_use{0};
    schd_blacklist blacklist;      /* played blocks (under lock_blocks, see schd_blacklist) */
    /* Told of every new block list and newly chosen current block, on the
     * reloader thread: the state controller, which sleeps until its block's
     * next edge, is woken by it to look at once.  Null: nobody listens. */
    std::atomic<void (*)(instance_item* instance)> list_listener{nullptr};

    schd_reloader_item() = default;
    schd_reloader_item(const schd_reloader_item&) = delete;
    schd_reloader_item& operator=(const schd_reloader_item&) = delete;
    /* The record ends with the instance: its descriptors are closed. */
    ~schd_reloader_item()
    {
        int wake = wake_fd.exchange(-1);
        if (wake >= 0)
            close(wake);
        if (inotify_fd >= 0)
            close(inotify_fd);
    }
};

/* One event of a block: a clip, its in-point and its duration in frames. */
struct schd_event_item {
    char title[256]; /* at most 255 characters */
    char id[20];     /* clip identifier, at most 19 characters */
    uint32_t tc;     /* in-point, frames */
    uint32_t dur;    /* duration, frames (the cue fits its own copy to the clip) */
    uint32_t sched_dur; /* duration as the schedule gives it (never shortened) */
};

/* One block: a time window, an identifier, a title and its events. */
struct schd_block_item {
    char title[256];         /* at most 255 characters */
    timeval start;           /* window opens; tv_usec = frame x 40000 */
    timeval end;             /* window closes */
    double duration;         /* sum of the events' dur / 25.0, seconds */
    int32_t sys_id;          /* number in brackets; key of the blacklist */
    int32_t events_count;    /* entries in events */
    schd_event_item* events; /* owned by the block */
};

/* ---- Parser ---------------------------------------------------------- */

/* A schedule line the parser refused or dropped: `where` names the parser
 * function that found it, `line` counts from 0, and `reason` is the rest of
 * the message ("refused, longer than 1022 characters", "'<the line>' not
 * recongnized as event item!!!!!\n", ...). */
struct schd_refusal {
    const char* where;
    long line;
    const char* reason;
};

/* Where the parser hands each refusal as it finds it, on the parser's
 * thread; the refusal lives only for the call.  A null `fn` hears none. */
typedef void (*schd_refusal_fn)(const schd_refusal* refusal, void* context);
struct schd_refusal_sink {
    schd_refusal_fn fn;
    void* context;
};

/* The program's receiver: logs "<where>: line [<line>] <reason>" at
 * LOG_NOTICE. */
void schd_log_refusal(const schd_refusal* refusal, void* context);
inline constexpr schd_refusal_sink schd_log_refusals = {schd_log_refusal, nullptr};

/* Read `file` from its current position to its end into a newly allocated
 * block array stored in `blocks`; returns the number of blocks (0 and a null
 * array for a file without recognised block lines).  Lines that do not
 * convert are handed to `refused` and skipped; the events of a refused
 * block line are dropped with it (one refusal).  A physical line is one line: the rest of a
 * line over 1022 characters is discarded, and a block or event line that
 * long is refused.  When memory runs out, everything read so
 * far is released, `blocks` is null and -1 is returned.  The caller opens
 * and closes the file and later releases the array with schd_free. */
int schd_build(schd_block_item*& blocks, FILE* file, schd_refusal_sink refused = schd_log_refusals);

/* Release the event arrays of the first `count` blocks and the block array,
 * and set `blocks` to null.  Does nothing when `blocks` is null. */
void schd_free(schd_block_item*& blocks, long count);

/* Convert a block line without its '*' into `item` (cleared first).
 * Returns 1, or hands the refusal with `line` to `refused` and returns 0. */
int schd_block_load(char* text, schd_block_item* item, long line, schd_refusal_sink refused = schd_log_refusals);

/* Convert an event line without its '+' into `item` (cleared first).
 * Returns 1, or hands the refusal with `line` to `refused` and returns 0.
 * An identifier longer than 19 characters is refused; a title longer than
 * 255 characters is cut. */
int schd_event_load(char* text, schd_event_item* item, long line, schd_refusal_sink refused = schd_log_refusals);

/* ---- Current block ---------------------------------------------------- */

/* Why `block` can no longer be cued at `now` (seconds since the epoch) in
 * the way the state controller cues a block, in a whole second strictly
 * inside its window ("its window has closed", "its window is too short to
 * be cued"), or null when it still can. */
const char* schd_block_unfit(const schd_block_item* block, long now);

/* The index of the block to work on at `now` (seconds since the epoch), or
 * -1.  Blocks on `blacklist` (null: none) and blocks that can no longer be cued (see
 * schd_block_unfit) are passed over.  First choice: the first block in
 * file order whose window holds `now`; else the block with the earliest
 * start that opens later or opened at most 5 seconds ago (the first of
 * equal starts).  Only the seconds of start and end count. */
int schd_choose_current(const schd_block_item* blocks, int count, long now, const schd_blacklist* blacklist);

/* Choose the current block afresh from the loaded list at `now`, point
 * current_block at it (or null) and log the choice.  The caller holds
 * lock_blocks: the reloader after a load, the state controller when the
 * current block can no longer be cued or has been played. */
void schd_choose_again(instance_item* instance, long now);

/* ---- Reloader --------------------------------------------------------- */

/* The reloader looks at the selected schedule file itself (the slow stat)
 * at least this often while a change to it may raise no inotify event here:
 * such a change is still taken within this period. */
#define SCHD_SLOW_STAT_MS 500

/* ... and this often while every change to it that matters does raise one.
 * Only a writer that has written the file but not yet closed it is left to
 * the slow stat then (single writes are not watched, see schd_watch_dirs in
 * schd.cpp), and it is taken when the writer closes the file anyway; a
 * longer period would only make that rare writer wait longer. */
#define SCHD_QUIET_STAT_MS 10000

/* What the reloader knows of the selected schedule file's place, read at
 * every pass: whether a change to it is sure to raise an inotify event. */
struct schd_file_sight {
    bool dir_watched;  /* inotify watches the directory the path names */
    uint32_t dir_fs;   /* statfs f_type of that directory; 0 when unknown */
    bool symlink;      /* the path itself is a symbolic link: changes to its
                          target (in a directory not watched, or under another
                          name) raise no event for the path */
    bool load_put_off; /* a change is waiting for a cue to give back
                          lock_schd_file (held briefly, and no call tells the
                          reloader when it is given back) */
};

/* How long the reloader sleeps, at most, before its next slow stat of the
 * file in `sight`: SCHD_SLOW_STAT_MS while a change could come without an
 * event or a load waits for the schedule lock, SCHD_QUIET_STAT_MS
 * otherwise.  A change can come unseen when the directory is not watched
 * (no inotify, the directory absent for now, too many watches), when the
 * path is a symbolic link, and on a file system whose files change
 * elsewhere than through this machine's kernel: a network file system
 * (changed from another machine), a cluster file system on a shared disk
 * (from another node), FUSE (behind its daemon), or one not known. */
int schd_slow_stat_period_ms(const schd_file_sight& sight);

int start_schd(instance_item* instance);
int stop_schd(instance_item* instance);

/* Ask the reloader to read the selected schedule file now (the control
 * socket's "reload", a switch to the other file, the end of a post-roll):
 * the file counts as changed and the reloader wakes at once (a cue in
 * progress keeps the list in hand until it is done).  Any thread; without
 * a running reloader the file is read at its start. */
void schd_request_reload(instance_item* instance);

/* Forget the status of the file loaded last, so the next poll loads it,
 * without waking the reloader (the state controller, every pass of the
 * post-roll: the poll that follows the post-roll loads the file).  Any
 * thread. */
void schd_forget_loaded(instance_item* instance);

/* One poll of the reloader at `now`: stat the selected file and, when it
 * changed and the playout is not in SCHD_POSTROLL, reload it.  Returns 1 when
 * a load replaced the block list, else 0.  Runs on the reloader thread;
 * takes lock_schd_file only if it is free (a cue reads the list), then
 * lock_blocks for the exchange; a list held by a cued block is kept. */
int schd_poll(instance_item* instance, long now);

/* A cue built its block from the list in hand (the caller holds
 * lock_schd_file, so no load comes between the reading and this): the list
 * stays in force until schd_release.  The frame cache's cue. */
void schd_hold(instance_item* instance);

/* The cued block is closed: a changed file may be loaded again, and the
 * reloader is woken to load one that changed meanwhile.  Any thread (the
 * frame cache's de-cue). */
void schd_release(instance_item* instance);

/* 1 while a cued block holds the list in hand. */
int schd_in_use(const instance_item* instance);

/* ---- Blacklist of played blocks ----------------------------------------
 * The instance's list is instance->reloader.blacklist; see schd_blacklist
 * for its locking. */

/* Append `sys_id` and log it at LOG_ERR. */
void blacklist_blocks_add(schd_blacklist* list, long sys_id);

/* 1 when `sys_id` is on the blacklist, else 0. */
int blacklist_blocks_present(const schd_blacklist* list, long sys_id);

/* Empty the blacklist and release its memory (start_schd, stop_schd). */
void blacklist_blocks_clear(schd_blacklist* list);

/* For tests: the function the parser and the blacklist grow their arrays
 * with (realloc when null or not set), so memory exhaustion can be shown. */
typedef void* (*schd_realloc_fn)(void* ptr, size_t size);
void schd_set_realloc(schd_realloc_fn fn);

#endif
