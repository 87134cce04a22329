/*
 * The as-run log's rows, file names and file failures, through the pass of
 * its thread with a given "now": the test plays the parts of the frame cache
 * (per-event counters), the output (frame notes) and the state controller
 * (the end of a block), and reads every file back with Python's csv module.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "asrun.h"
#include "korvane.h"
#include "log.h"
#include "mytimecode.h"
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
       EVENT_TITLE, IN_POINT, SCHEDULED, CUED, AIRED, OUTCOME, TRIGGER };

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
                int left = b.remain[i].fetch_sub(1);
                asrun_frame_aired(&prg, i, left == b.length[i], left == 1);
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
                           "trigger");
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
    asrun_frame_aired(&prg, 0, true, false);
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
                int left = b.remain[i].fetch_sub(1);
                asrun_frame_aired(&prg, i, left == b.length[i], left == 1);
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
