/*
 * asrun_state.h -- the as-run log's own state, one per instance record
 * (instance_item::asrun).  Only asrun.cpp touches it; it lives here, apart
 * from asrun.h, so the instance record can hold it without taking in the
 * log's functions.
 *
 * Two sides:
 *   - the air side, written by the thread that reports aired frames (the DV
 *     output, through the frame cache): the run of frames in progress and a
 *     ring of finished runs;
 *   - the log side, the 'as-run' thread's: the block it follows, its tally
 *     of frames per event, the rows waiting for the file and the file.
 */
#ifndef KORVANE_ASRUN_STATE_H
#define KORVANE_ASRUN_STATE_H

#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

/* Finished runs the air side can hold before the as-run thread takes them:
 * a run ends only where the event changes, so this is hours of events of a
 * few seconds, while the thread waits on a slow disk. */
#define ASRUN_RUN_RING 1024

/* Frames of one event that went out one after another. `frames` is
 * negative for frames taken back (sent again after a device restart). */
struct asrun_run {
    uint64_t id = 0;    /* 1, 2, ... in the order the runs began; 0: none */
    uint64_t block = 0; /* blocks_ended when its frames went out: names the block on air */
    int event = -1;
    int on_air = 1;     /* 1: the switcher showed them; 0: they went out while it had left */
    int first_index = 0; /* its first frame's place in the event (0 on) */
    int frames = 0;
    int64_t first_usec = 0; /* wall clock of its first and last frame */
    int64_t last_usec = 0;
};

/* The air side.  The run in progress is written by the air thread alone and
 * read whole by the as-run thread through `seq` (odd while it changes). */
struct asrun_air {
    std::atomic<int> noting{0}; /* the log is on: frames are reported */
    std::atomic<unsigned> seq{0};
    std::atomic<uint64_t> run_id{0}, run_block{0};
    std::atomic<int> run_event{-1}, run_on_air{1}, run_first_index{0}, run_frames{0};
    std::atomic<int64_t> run_first{0}, run_last{0};
    uint64_t next_id = 1; /* air thread only */
    /* Finished runs: the air thread writes the slots and `head`, the as-run
     * thread reads them and writes `tail`. */
    asrun_run ring[ASRUN_RUN_RING];
    std::atomic<unsigned> head{0}, tail{0};
    /* The as-run thread's wake-up (an eventfd, non-blocking): written by
     * the air thread when a run it finishes leaves the ring half full or
     * more, by the state controller at every change of state and by the
     * stop.  Made at the first start, closed with the record. */
    std::atomic<int> wake_fd{-1};

    asrun_air() = default;
    asrun_air(const asrun_air&) = delete;
    asrun_air& operator=(const asrun_air&) = delete;
    ~asrun_air()
    {
        int fd = wake_fd.exchange(-1);
        if (fd >= 0)
            close(fd);
    }
};

/* What the as-run thread keeps of one event of the block it follows. */
struct asrun_event_copy {
    std::string id, title;
    uint32_t tc = 0, sched_dur = 0;
    int cued = 0; /* frames the cue gave it */
};

/* Frames of one event that went out, and the times of the first and last. */
struct asrun_tally {
    int frames = 0;   /* sent */
    int off_air = 0;  /* of them, sent while the switcher had left the picture */
    int left_at = -1; /* the first of those: its place in the event; -1: none */
    int64_t first_usec = 0, last_usec = 0;
};

struct asrun_item {
    asrun_air air;

    /* The thread's wake-up is in the state controller's watchers. */
    bool watching = false;

    /* The block followed (as-run thread). */
    uint64_t tracked_block = 0; /* blocks_ended while it is on air */
    bool copied = false;        /* its record and cued lengths are copied */
    int32_t sys_id = 0;
    std::string title;
    timeval start{}, end{};
    std::vector<asrun_event_copy> events;
    std::vector<asrun_tally> tally; /* from the runs taken so far */
    uint64_t counted_id = 0;        /* the last run taken into the tally */

    /* The file (as-run thread; main after the thread has stopped). */
    std::deque<std::string> waiting;
    int fd = -1;
    std::string path;
    dev_t dev = 0; /* the file `fd` was opened as */
    ino_t ino = 0;
    int failing = 0;
    time_t retry_at = 0;
};

#endif
