/*
 * The as-run log's rows, file names and file failures, through the pass of
 * its thread with a given "now": the test plays the parts of the frame cache
 * (per-event counters), the output (frame notes) and the state controller
 * (the end of a block), and reads every file back with Python's csv module.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "asrun.h"
#include "korvane.h"
#include "log.h"
#include "mytimecode.h"
#include "ptykit.h"
#include "statectl.h"
#include "testkit.h"

/* Every row of a CSV file as Python's csv module reads it: fields joined
 * with '|', one row a line. */
static std::vector<std::string> csv_rows(const std::string& path)
{
    std::string out = run_capture(
        "python3 -c 'import csv,sys\n"
        "for r in csv.reader(open(sys.argv[1], newline=\"\", encoding=\"utf-8\")): print(\"|\".join(r))' '" +
        path + "'");
    std::vector<std::string> rows;
    size_t at = 0, nl;
    while ((nl = out.find('\n', at)) != std::string::npos) {
        rows.push_back(out.substr(at, nl - at));
        at = nl + 1;
    }
    return rows;
}

static std::string field(const std::string& row, int n)
{
    size_t at = 0;
    for (int i = 0; i < n; i++)
        at = row.find('|', at) + 1;
    return row.substr(at, row.find('|', at) - at);
}

enum { ROW, AIRED_AT, ENDED_AT, INSTANCE, BLOCK_ID, BLOCK_TITLE, WINDOW_START, WINDOW_END, EVENT, CLIP_ID,
       EVENT_TITLE, IN_POINT, SCHEDULED, CUED, AIRED, OUTCOME, TRIGGER, MISSING, LEFT_AT };

/* A block of up to four events, as the schedule and the cue leave it. */
struct fake_block {
    schd_block_item block{};
    schd_event_item events[4]{};
    std::atomic<int> length[4];
    std::atomic<int> remain[4];

    fake_block(const char* title, int n, const uint32_t* sched, const int* cued)
    {
        snprintf(block.title, sizeof block.title, "%s", title);
        block.sys_id = 117;
        block.start = {1797359400, 0};     /* 2026-12-15 18:30:00 UTC */
        block.end = {1797360300, 200000}; /* 18:45:00, frame 5 */
        block.events = events;
        block.events_count = n;
        for (int i = 0; i < n; i++) {
            snprintf(events[i].id, sizeof events[i].id, "clip%d", i + 1);
            snprintf(events[i].title, sizeof events[i].title, "Spot %d", i + 1);
            events[i].tc = 25 * i;
            events[i].sched_dur = sched[i];
            events[i].dur = (uint32_t)cued[i];
            length[i] = cued[i];
            remain[i] = cued[i];
        }
    }
};

class AsRun : public ::testing::Test {
protected:
    temp_dir dir;
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        set_defaults(&prg);
        prg.cfg_instance_no = 4;
        pattern("asrun-%Y-%m-%d.csv");
        asrun_reset(&prg);
    }
    void TearDown() override { prg.current_block = nullptr; }
    void pattern(const std::string& name)
    {
        snprintf(prg.cfg_asrun_log, sizeof prg.cfg_asrun_log, "%s", dir.file(name).c_str());
    }

    /* Cue `b`, let a pass see it, air `aired[i]` frames of each event (the
     * output's notes and the cache's counters), end the block with
     * `outcome` and let a pass at `now` write it. */
    void play(fake_block& b, const int* aired, int outcome, int trigger, time_t now)
    {
        prg.current_block = &b.block;
        prg.event_length = b.length;
        prg.event_remain = b.remain;
        prg.events_cued = outcome == BLOCK_CUE_FAILED ? 0 : b.block.events_count;
        prg.schd_state = outcome == BLOCK_CUE_FAILED ? SCHD_CUE_INIT : SCHD_CUE_DONE;
        asrun_pass(&prg, now);
        prg.schd_state = SCHD_PLAYBACK;
        for (int i = 0; i < b.block.events_count; i++) {
            for (int f = 0; f < aired[i]; f++) {
                b.remain[i].fetch_sub(1);
                asrun_frame_aired(&prg, i, f, true);
            }
        }
        prg.block_trigger = trigger;
        prg.block_outcome = outcome;
        prg.blocks_ended++;
        prg.schd_state = SCHD_POSTROLL;
        prg.events_cued = 0; /* the de-cue */
        asrun_pass(&prg, now);
    }
};

TEST_F(AsRun, OutcomeOfEveryEventAndOfTheBlock)
{
    const struct {
        const char* name;
        int n;
        uint32_t sched[4];
        int cued[4];
        int aired[4];
        int outcome;
        int trigger;
        const char* expected[5]; /* the events' outcomes, then the block's */
        const char* trigger_text;
    } cases[] = {
        {"played whole", 2, {10, 20}, {10, 20}, {10, 20}, BLOCK_COMPLETE, PLAY_BY_DETECTOR,
         {"complete", "complete", "complete"}, "detector"},
        {"missing and trimmed", 3, {10, 20, 5}, {0, 15, 5}, {0, 15, 5}, BLOCK_COMPLETE, PLAY_BY_KEY,
         {"missing", "trimmed", "complete", "complete"}, "key"},
        {"stopped mid-event", 3, {10, 20, 5}, {10, 20, 5}, {10, 7, 0}, BLOCK_STOPPED, PLAY_BY_DETECTOR,
         {"complete", "stopped", "not-aired", "stopped"}, "detector"},
        {"aborted", 2, {10, 20}, {10, 20}, {4, 0}, BLOCK_ABORTED, PLAY_BY_KEY, {"aborted", "not-aired", "aborted"},
         "key"},
        {"never triggered", 2, {10, 20}, {10, 20}, {0, 0}, BLOCK_EXPIRED, PLAY_BY_NONE,
         {"not-aired", "not-aired", "expired"}, ""},
        {"cue failed", 2, {10, 20}, {0, 0}, {0, 0}, BLOCK_CUE_FAILED, PLAY_BY_NONE,
         {"missing", "missing", "cue-failed"}, ""},
    };
    time_t now = 1797360000;
    int expected_rows = 1; /* the header */
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_block b("Evening, \"late\" window", c.n, c.sched, c.cued);
        play(b, c.aired, c.outcome, c.trigger, now);
        std::vector<std::string> rows = csv_rows(asrun_path(prg.cfg_asrun_log, now));
        expected_rows += c.n + 1;
        ASSERT_EQ((int)rows.size(), expected_rows);
        ASSERT_EQ(rows[0], "row|aired_at|ended_at|instance|block_id|block_title|window_start|window_end|event|"
                           "clip_id|event_title|in_point|scheduled_duration|cued_duration|frames_aired|outcome|"
                           "trigger|frames_missing|picture_left_at");
        int aired_total = 0;
        for (int i = 0; i <= c.n; i++) {
            const std::string& row = rows[rows.size() - c.n - 1 + i];
            EXPECT_EQ(field(row, ROW), i < c.n ? "event" : "block");
            EXPECT_EQ(field(row, INSTANCE), "4");
            EXPECT_EQ(field(row, BLOCK_ID), "117");
            EXPECT_EQ(field(row, BLOCK_TITLE), "Evening, \"late\" window");
            EXPECT_EQ(field(row, WINDOW_START), "2026-12-15 18:30:00:00");
            EXPECT_EQ(field(row, WINDOW_END), "2026-12-15 18:45:00:05");
            EXPECT_EQ(field(row, OUTCOME), c.expected[i]) << row;
            if (i == c.n) {
                EXPECT_EQ(field(row, AIRED), std::to_string(aired_total));
                EXPECT_EQ(field(row, TRIGGER), c.trigger_text);
                EXPECT_EQ(field(row, AIRED_AT).empty(), aired_total == 0) << row;
                EXPECT_EQ(field(row, ENDED_AT).empty(), aired_total == 0) << row;
                continue;
            }
            EXPECT_EQ(field(row, EVENT), std::to_string(i + 1));
            EXPECT_EQ(field(row, CLIP_ID), "clip" + std::to_string(i + 1));
            EXPECT_EQ(field(row, EVENT_TITLE), "Spot " + std::to_string(i + 1));
            EXPECT_EQ(field(row, IN_POINT), "00:00:0" + std::to_string(i) + ":00");
            EXPECT_EQ(field(row, SCHEDULED), "00:00:00:" + std::string(c.sched[i] < 10 ? "0" : "") +
                                                 std::to_string(c.sched[i]));
            int aired = c.outcome == BLOCK_CUE_FAILED ? 0 : c.aired[i];
            aired_total += aired;
            EXPECT_EQ(field(row, AIRED), std::to_string(aired));
            EXPECT_EQ(field(row, AIRED_AT).empty(), aired == 0) << row;
            EXPECT_EQ(field(row, ENDED_AT).empty(), aired == 0) << row;
            EXPECT_EQ(field(row, TRIGGER), "");
        }
    }
}

TEST_F(AsRun, AirTimesAreTheOutputsNotesInFrames)
{
    const uint32_t sched[2] = {3, 3};
    const int cued[2] = {3, 3}, aired[2] = {3, 3};
    fake_block b("Times", 2, sched, cued);
    timeval before = timeval_now();
    play(b, aired, BLOCK_COMPLETE, PLAY_BY_KEY, 1797360000);
    timeval after = timeval_now();
    std::vector<std::string> rows = csv_rows(asrun_path(prg.cfg_asrun_log, 1797360000));
    ASSERT_EQ(rows.size(), 4u);
    /* The times are the clock readings of the notes, in frames. */
    std::string low = asrun_time_text((int64_t)before.tv_sec * 1000000 + before.tv_usec / 40000 * 40000);
    std::string high = asrun_time_text((int64_t)after.tv_sec * 1000000 + after.tv_usec);
    for (int r = 1; r <= 3; r++)
        for (int f : {AIRED_AT, ENDED_AT}) {
            EXPECT_GE(field(rows[r], f), low) << rows[r];
            EXPECT_LE(field(rows[r], f), high) << rows[r];
        }
    EXPECT_EQ(field(rows[3], AIRED_AT), field(rows[1], AIRED_AT));
    EXPECT_EQ(field(rows[3], ENDED_AT), field(rows[2], ENDED_AT));
    EXPECT_EQ(asrun_time_text(1797359400LL * 1000000 + 5 * 40000 + 39999), "2026-12-15 18:30:00:05");
    EXPECT_EQ(asrun_time_text(0), "");
}

TEST_F(AsRun, NotesOfAnEndedBlockDoNotReachTheNext)
{
    const uint32_t sched[1] = {5};
    const int cued[1] = {5}, aired_none[1] = {0};
    fake_block first("First", 1, sched, cued), second("Second", 1, sched, cued);
    play(first, aired_none, BLOCK_EXPIRED, PLAY_BY_NONE, 1797360000);
    /* A note that comes after the first block ended belongs to no block. */
    asrun_frame_aired(&prg, 0, 0, true);
    prg.blocks_ended++;
    prg.block_outcome = BLOCK_EXPIRED;
    asrun_pass(&prg, 1797360000);
    play(second, aired_none, BLOCK_EXPIRED, PLAY_BY_NONE, 1797360000);
    std::vector<std::string> rows = csv_rows(asrun_path(prg.cfg_asrun_log, 1797360000));
    ASSERT_GE(rows.size(), 3u);
    for (size_t r = 1; r < rows.size(); r++)
        EXPECT_EQ(field(rows[r], AIRED_AT), "") << rows[r];
}

TEST_F(AsRun, ADayChangeStartsTheNextFile)
{
    const uint32_t sched[1] = {5};
    const int cued[1] = {5}, aired[1] = {5};
    fake_block a("Before midnight", 1, sched, cued), b("After midnight", 1, sched, cued);
    time_t late = 1797379199; /* 2026-12-15 23:59:59 UTC */
    EXPECT_EQ(asrun_path(prg.cfg_asrun_log, late), dir.file("asrun-2026-12-15.csv"));
    EXPECT_EQ(asrun_path(prg.cfg_asrun_log, late + 1), dir.file("asrun-2026-12-16.csv"));
    play(a, aired, BLOCK_COMPLETE, PLAY_BY_KEY, late);
    play(b, aired, BLOCK_COMPLETE, PLAY_BY_KEY, late + 1);
    std::vector<std::string> day1 = csv_rows(dir.file("asrun-2026-12-15.csv"));
    std::vector<std::string> day2 = csv_rows(dir.file("asrun-2026-12-16.csv"));
    ASSERT_EQ(day1.size(), 3u);
    ASSERT_EQ(day2.size(), 3u);
    EXPECT_EQ(day1[0], day2[0]); /* each file has its header */
    EXPECT_EQ(field(day1[2], BLOCK_TITLE), "Before midnight");
    EXPECT_EQ(field(day2[2], BLOCK_TITLE), "After midnight");
}

TEST_F(AsRun, AnUnwritableFileIsReportedOnceAndItsRowsWaitForIt)
{
    log_capture log;
    pattern("later/asrun.csv");
    const uint32_t sched[1] = {5};
    const int cued[1] = {5}, aired[1] = {5};
    fake_block a("One", 1, sched, cued), b("Two", 1, sched, cued);
    time_t now = 1797360000;
    play(a, aired, BLOCK_COMPLETE, PLAY_BY_KEY, now);
    play(b, aired, BLOCK_STOPPED, PLAY_BY_KEY, now + 6);
    asrun_pass(&prg, now + 7);
    EXPECT_EQ(log.count("asrun: unable to open"), 1);
    ASSERT_EQ(mkdir(dir.file("later").c_str(), 0755), 0);
    asrun_pass(&prg, now + 8); /* tried again only after five seconds */
    EXPECT_FALSE(log.contains("written again"));
    asrun_pass(&prg, now + 12);
    EXPECT_EQ(log.count("asrun: '" + dir.file("later/asrun.csv") + "' written again"), 1);
    std::vector<std::string> rows = csv_rows(dir.file("later/asrun.csv"));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(field(rows[2], BLOCK_TITLE), "One");
    EXPECT_EQ(field(rows[4], BLOCK_TITLE), "Two");
    EXPECT_EQ(field(rows[4], OUTCOME), "stopped");
}

TEST_F(AsRun, StartUpCheckRefusesAMissingDirectory)
{
    EXPECT_EQ(asrun_check(&prg), 1);
    pattern("no-such-dir/asrun-%Y.csv");
    EXPECT_EQ(asrun_check(&prg), 0);
    prg.cfg_asrun_log[0] = '\0';
    EXPECT_EQ(asrun_check(&prg), 1);
}

TEST_F(AsRun, NotesFromAnotherThreadWhileThePassesRun)
{
    /* The output thread notes frames while the as-run thread passes; the
     * stamps cross between them through the ring alone. */
    const uint32_t sched[4] = {200, 200, 200, 200};
    const int cued[4] = {200, 200, 200, 200};
    fake_block b("Threads", 4, sched, cued);
    prg.current_block = &b.block;
    prg.event_length = b.length;
    prg.event_remain = b.remain;
    prg.events_cued = 4;
    prg.schd_state = SCHD_PLAYBACK;
    std::atomic<int> done{0};
    std::thread output([&] {
        for (int i = 0; i < 4; i++)
            for (int f = 0; f < 200; f++) {
                b.remain[i].fetch_sub(1);
                asrun_frame_aired(&prg, i, f, true);
                if (f % 20 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        prg.block_trigger = PLAY_BY_DETECTOR;
        prg.block_outcome = BLOCK_COMPLETE;
        prg.blocks_ended++;
        done = 1;
    });
    while (!done)
        asrun_pass(&prg, 1797360000);
    output.join();
    asrun_pass(&prg, 1797360000);
    std::vector<std::string> rows = csv_rows(asrun_path(prg.cfg_asrun_log, 1797360000));
    ASSERT_EQ(rows.size(), 6u);
    for (int r = 1; r <= 4; r++) {
        EXPECT_EQ(field(rows[r], OUTCOME), "complete");
        EXPECT_NE(field(rows[r], AIRED_AT), "") << rows[r];
        EXPECT_LE(field(rows[r], AIRED_AT), field(rows[r], ENDED_AT));
        if (r > 1) {
            EXPECT_LE(field(rows[r - 1], ENDED_AT), field(rows[r], AIRED_AT));
        }
    }
    EXPECT_EQ(field(rows[5], AIRED), "800");
}

/* The thread sleeps while nothing happens.  A change of the playout state
 * wakes it (the block is copied as it is cued; its rows are written as it
 * ends), and so does the ring of runs once half full: a block of more runs
 * than the ring holds, during which no state changes, is counted whole. */
TEST_F(AsRun, TheThreadSleepsUntilThePlayoutMoves)
{
    const uint32_t sched[2] = {1000, 1000};
    const int cued[2] = {1000, 1000};
    fake_block b("Woken", 2, sched, cued);
    log_capture log;
    const auto before = threads_now();
    ASSERT_EQ(start_asrun(&prg), 1);
    ASSERT_TRUE(log.wait_for("loop_asrun: started", 10000));
    EXPECT_LE(wakeups_over(1000, before), 3) << "wake-ups of the as-run thread in an idle second";

    prg.current_block = &b.block;
    prg.event_length = b.length;
    prg.event_remain = b.remain;
    prg.events_cued = 2;
    statectl_store(&prg, SCHD_CUE_DONE, clock_now());
    statectl_store(&prg, SCHD_PLAYBACK, clock_now());
    /* 2000 runs of one frame each (the events alternate), paced well below
     * the ring's 1024 in the time the thread takes to wake. */
    for (int f = 0; f < 2000; f++) {
        b.remain[f % 2].fetch_sub(1);
        asrun_frame_aired(&prg, f % 2, f / 2, true);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    prg.block_trigger = PLAY_BY_KEY;
    prg.block_outcome = BLOCK_COMPLETE;
    prg.blocks_ended++;
    prg.events_cued = 0; /* the de-cue */
    statectl_store(&prg, SCHD_POSTROLL, clock_now());

    const std::string path = asrun_path(prg.cfg_asrun_log, time(nullptr));
    std::vector<std::string> rows;
    for (int i = 0; i < 200 && rows.size() < 4; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            rows = csv_rows(path);
    }
    ASSERT_EQ(rows.size(), 4u) << "the rows are written once the block ends";
    EXPECT_EQ(field(rows[1], AIRED), "1000");
    EXPECT_EQ(field(rows[2], AIRED), "1000");
    EXPECT_EQ(field(rows[3], AIRED), "2000");
    EXPECT_EQ(field(rows[3], OUTCOME), "complete");
    EXPECT_EQ(stop_asrun(&prg), 1);
}

/* Rows that wait for a file that cannot be written are tried again at
 * their time, although nothing wakes the thread meanwhile. */
TEST_F(AsRun, TheThreadTriesWaitingRowsAgainWithoutBeingWoken)
{
    log_capture log;
    pattern("later/asrun.csv");
    ASSERT_EQ(start_asrun(&prg), 1);
    const uint32_t sched[1] = {5};
    const int cued[1] = {5};
    fake_block a("One", 1, sched, cued);
    prg.current_block = &a.block;
    prg.event_length = a.length;
    prg.event_remain = a.remain;
    prg.events_cued = 1;
    statectl_store(&prg, SCHD_CUE_DONE, clock_now());
    statectl_store(&prg, SCHD_PLAYBACK, clock_now());
    for (int f = 0; f < 5; f++)
        asrun_frame_aired(&prg, 0, f, true);
    prg.block_outcome = BLOCK_COMPLETE;
    prg.blocks_ended++;
    statectl_store(&prg, SCHD_POSTROLL, clock_now());
    ASSERT_TRUE(log.wait_for("asrun: unable to open", 10000));
    ASSERT_EQ(mkdir(dir.file("later").c_str(), 0755), 0);
    EXPECT_TRUE(log.wait_for("asrun: '" + dir.file("later/asrun.csv") + "' written again", 20000));
    EXPECT_EQ(stop_asrun(&prg), 1);
    EXPECT_EQ(csv_rows(dir.file("later/asrun.csv")).size(), 3u);
}

TEST_F(AsRun, ALoopedBlockCountsEveryFrameThatAired)
{
    /* Three passes and a half of a block of 10 + 4 frames. */
    const uint32_t sched[2] = {10, 4};
    const int cued[2] = {10, 4}, aired[2] = {35, 14};
    fake_block b("Looped", 2, sched, cued);
    play(b, aired, BLOCK_STOPPED, PLAY_BY_KEY, 1797360000);
    std::vector<std::string> rows = csv_rows(asrun_path(prg.cfg_asrun_log, 1797360000));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(field(rows[1], AIRED), "35");
    EXPECT_EQ(field(rows[2], AIRED), "14");
    EXPECT_EQ(field(rows[3], AIRED), "49");
    EXPECT_EQ(field(rows[1], OUTCOME), "complete");
}

TEST_F(AsRun, FramesTakenBackAreNotCounted)
{
    const uint32_t sched[2] = {10, 10};
    const int cued[2] = {10, 10};
    fake_block b("Restart", 2, sched, cued);
    prg.current_block = &b.block;
    prg.event_length = b.length;
    prg.event_remain = b.remain;
    prg.events_cued = 2;
    prg.schd_state = SCHD_CUE_DONE;
    asrun_pass(&prg, 1797360000);
    prg.schd_state = SCHD_PLAYBACK;
    /* Event 1 whole and 3 frames of event 2 sent; the device is given up
     * with 5 of them in it (2 of event 1), which go out again. */
    for (int f = 0; f < 13; f++)
        asrun_frame_aired(&prg, f < 10 ? 0 : 1, f < 10 ? f : f - 10, true);
    for (int f = 0; f < 5; f++)
        asrun_frame_taken_back(&prg, f < 3 ? 1 : 0);
    for (int f = 8; f < 20; f++)
        asrun_frame_aired(&prg, f < 10 ? 0 : 1, f < 10 ? f : f - 10, true);
    prg.block_outcome = BLOCK_COMPLETE;
    prg.blocks_ended++;
    asrun_pass(&prg, 1797360000);
    std::vector<std::string> rows = csv_rows(asrun_path(prg.cfg_asrun_log, 1797360000));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(field(rows[1], AIRED), "10");
    EXPECT_EQ(field(rows[2], AIRED), "10");
    EXPECT_EQ(field(rows[3], OUTCOME), "complete");
}

/* The program stops while a block plays: the frame cache has already given
 * its per-event arrays back when the as-run log's last pass runs. */
TEST_F(AsRun, AStopWhileABlockPlaysWritesWhatAired)
{
    const uint32_t sched[3] = {10, 20, 5};
    const int cued[3] = {10, 20, 5};
    fake_block b("Stopped by the service manager", 3, sched, cued);
    prg.current_block = &b.block;
    prg.event_length = b.length;
    prg.event_remain = b.remain;
    prg.events_cued = 3;
    prg.schd_state = SCHD_CUE_DONE;
    asrun_pass(&prg, 1797360000);
    prg.schd_state = SCHD_PLAYBACK;
    prg.block_trigger = PLAY_BY_DETECTOR;
    for (int f = 0; f < 17; f++)
        asrun_frame_aired(&prg, f < 10 ? 0 : 1, f < 10 ? f : f - 10, true);
    asrun_pass(&prg, 1797360000); /* the run in progress stays uncounted by the pass */
    prg.events_cued = 0;
    prg.event_length = nullptr;
    prg.event_remain = nullptr;
    asrun_stop_pass(&prg, 1797360000);
    std::vector<std::string> rows = csv_rows(asrun_path(prg.cfg_asrun_log, 1797360000));
    ASSERT_EQ(rows.size(), 5u);
    const char* outcomes[] = {"complete", "stopped", "not-aired", "stopped"};
    const char* frames[] = {"10", "7", "0", "17"};
    for (int r = 1; r <= 4; r++) {
        EXPECT_EQ(field(rows[r], OUTCOME), outcomes[r - 1]) << rows[r];
        EXPECT_EQ(field(rows[r], AIRED), frames[r - 1]) << rows[r];
    }
    EXPECT_EQ(field(rows[2], CUED), "00:00:00:20");
    EXPECT_EQ(field(rows[4], TRIGGER), "detector");
    EXPECT_NE(field(rows[4], ENDED_AT), "");
}

TEST_F(AsRun, AStopWithABlockOnlyCuedWritesNoRow)
{
    const uint32_t sched[1] = {10};
    const int cued[1] = {10};
    fake_block b("Only cued", 1, sched, cued);
    prg.current_block = &b.block;
    prg.event_length = b.length;
    prg.event_remain = b.remain;
    prg.events_cued = 1;
    prg.schd_state = SCHD_CUE_DONE;
    asrun_pass(&prg, 1797360000);
    asrun_stop_pass(&prg, 1797360000);
    struct stat st;
    EXPECT_NE(stat(asrun_path(prg.cfg_asrun_log, 1797360000).c_str(), &st), 0) << "a file without rows";
}

TEST_F(AsRun, RowsThatCannotBeWrittenAtTheStopAreSaidOnStandardError)
{
    log_capture log;
    pattern("gone/asrun.csv");
    const uint32_t sched[1] = {10};
    const int cued[1] = {10}, aired[1] = {10};
    fake_block b("Lost", 1, sched, cued);
    play(b, aired, BLOCK_COMPLETE, PLAY_BY_KEY, 1797360000);
    testing::internal::CaptureStderr();
    asrun_stop_pass(&prg, 1797360000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: asrun: 2 rows could not be written to '" + dir.file("gone/asrun.csv")), std::string::npos)
        << err;
    EXPECT_TRUE(log.contains("asrun: 2 rows could not be written"));
}

/* Log rotation moves the file away, or an operator removes it: the rows
 * that follow go to a new file at the configured path, with its header. */
TEST_F(AsRun, AFileMovedOrRemovedIsOpenedAnew)
{
    log_capture log;
    pattern("asrun.csv");
    const uint32_t sched[1] = {5};
    const int cued[1] = {5}, aired[1] = {5};
    fake_block a("One", 1, sched, cued), b("Two", 1, sched, cued), c("Three", 1, sched, cued);
    time_t now = 1797360000;
    play(a, aired, BLOCK_COMPLETE, PLAY_BY_KEY, now);
    ASSERT_EQ(rename(dir.file("asrun.csv").c_str(), dir.file("asrun.csv.1").c_str()), 0);
    play(b, aired, BLOCK_COMPLETE, PLAY_BY_KEY, now);
    ASSERT_EQ(unlink(dir.file("asrun.csv").c_str()), 0);
    play(c, aired, BLOCK_COMPLETE, PLAY_BY_KEY, now);
    std::vector<std::string> moved = csv_rows(dir.file("asrun.csv.1"));
    std::vector<std::string> now_rows = csv_rows(dir.file("asrun.csv"));
    ASSERT_EQ(moved.size(), 3u);
    ASSERT_EQ(now_rows.size(), 3u);
    EXPECT_EQ(now_rows[0], moved[0]); /* the header */
    EXPECT_EQ(field(moved[2], BLOCK_TITLE), "One");
    EXPECT_EQ(field(now_rows[2], BLOCK_TITLE), "Three");
    EXPECT_EQ(log.count("asrun: '" + dir.file("asrun.csv") + "' was moved or removed, opened anew"), 2);
}

TEST_F(AsRun, NoFileWithoutRows)
{
    pattern("asrun-%Y-%m-%d.csv");
    std::string today = asrun_path(prg.cfg_asrun_log, time(nullptr));
    EXPECT_EQ(asrun_check(&prg), 1);
    struct stat st;
    EXPECT_NE(stat(today.c_str(), &st), 0) << "the start-up check left a file";
    asrun_pass(&prg, time(nullptr));
    EXPECT_NE(stat(today.c_str(), &st), 0) << "a pass without rows made a file";
    /* A file that is there (from earlier in the day) is kept. */
    ASSERT_TRUE(write_file(today, "x", 1));
    EXPECT_EQ(asrun_check(&prg), 1);
    EXPECT_EQ(stat(today.c_str(), &st), 0);
}

TEST_F(AsRun, TitlesCutInACharacterAreCutBeforeIt)
{
    const uint32_t sched[1] = {5};
    const int cued[1] = {5}, aired[1] = {5};
    fake_block b("", 1, sched, cued);
    /* 254 bytes of 'a' and the first byte of a two-byte character: the
     * parser's cut at 255 bytes. */
    memset(b.block.title, 'a', 254);
    b.block.title[254] = '\xc3';
    b.block.title[255] = 0;
    snprintf(b.events[0].title, sizeof b.events[0].title, "Caf\xc3\xa9 \xe2\x82");
    play(b, aired, BLOCK_COMPLETE, PLAY_BY_KEY, 1797360000);
    std::vector<std::string> rows = csv_rows(asrun_path(prg.cfg_asrun_log, 1797360000));
    ASSERT_EQ(rows.size(), 3u); /* Python's decoder took the file */
    EXPECT_EQ(field(rows[2], BLOCK_TITLE), std::string(254, 'a'));
    EXPECT_EQ(field(rows[1], EVENT_TITLE), "Caf\xc3\xa9 ");
}

/* The switcher leaves the picture (an output fault) in the second event and
 * takes it back at the fourth's start: the first event aired complete, the
 * second is cut where the picture was left, the third went out unseen, the
 * fourth aired; the block row gives the frames missing from air. */
TEST_F(AsRun, EventsCutByALostPictureAndTakenBack)
{
    const uint32_t sched[4] = {10, 20, 5, 10};
    const int cued[4] = {10, 20, 5, 10};
    fake_block b("Fault", 4, sched, cued);
    prg.current_block = &b.block;
    prg.event_length = b.length;
    prg.event_remain = b.remain;
    prg.events_cued = 4;
    prg.schd_state = SCHD_CUE_DONE;
    asrun_pass(&prg, 1797360000);
    prg.schd_state = SCHD_PLAYBACK;
    int frame = 0;
    for (int e = 0; e < 4; e++)
        for (int f = 0; f < cued[e]; f++, frame++) {
            bool seen = !(frame >= 17 && frame < 35); /* left at event 2's frame 7, back at event 4 */
            asrun_frame_aired(&prg, e, f, seen);
            if (frame % 7 == 0)
                asrun_pass(&prg, 1797360000); /* passes between the frames take finished runs */
        }
    prg.block_trigger = PLAY_BY_KEY;
    prg.block_outcome = BLOCK_COMPLETE;
    prg.blocks_ended++;
    asrun_pass(&prg, 1797360000);
    std::vector<std::string> rows = csv_rows(asrun_path(prg.cfg_asrun_log, 1797360000));
    ASSERT_EQ(rows.size(), 6u);
    const struct {
        const char *outcome, *aired, *missing, *left_at;
    } want[] = {{"complete", "10", "0", ""},
                {"cut", "7", "13", "00:00:00:07"},
                {"not-aired", "0", "5", "00:00:00:00"},
                {"complete", "10", "0", ""},
                {"complete", "27", "18", ""}};
    for (int r = 1; r <= 5; r++) {
        SCOPED_TRACE(rows[r]);
        EXPECT_EQ(field(rows[r], OUTCOME), want[r - 1].outcome);
        EXPECT_EQ(field(rows[r], AIRED), want[r - 1].aired);
        EXPECT_EQ(field(rows[r], MISSING), want[r - 1].missing);
        EXPECT_EQ(field(rows[r], LEFT_AT), want[r - 1].left_at);
    }
}
