/* The DV output thread over the software DV device, with a scripted frame
 * ring in place of the frame cache.  What goes out is judged with ffmpeg
 * (pictures, sound) and libdv's own reader (timecode). */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdv/dv.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "cacheman.h"
#include "dvdev.h"
#include "dvout.h"
#include "korvane.h"
#include "testkit.h"
#include "wakekit.h"

static const size_t F = DV_FRAME_SIZE;

#if defined(__SANITIZE_THREAD__)
static const bool kv_thread_sanitizer = true;
#else
static const bool kv_thread_sanitizer = false;
#endif

/* ---- A scripted frame ring ------------------------------------------------
 * Slots hold frames of the raw test clip.  The output starts on slot 0; each
 * frame marked as sent moves it to the next slot of the script (then it stays
 * on the last one), or, in cycling mode, on round the ring, and counts the
 * frame in cacheman_frames_loaded, so every frame carries its own number. */
static std::vector<std::vector<unsigned char>> ring;
static std::vector<long> script;
static size_t script_pos;
static bool cycling;
static std::atomic<long> active{0};
static std::atomic<int> held{0};
static std::atomic<int> unbalanced{0};

unsigned char* get_active_frame(instance_item*, long* frame_no)
{
    if (held.exchange(1))
        unbalanced++;
    *frame_no = active;
    return ring[active].data();
}

void release_active_frame(instance_item*)
{
    if (!held.exchange(0))
        unbalanced++;
}

int mark_active_frame_clear(instance_item* instance)
{
    instance->cacheman_frames_loaded++;
    if (cycling)
        active = (active + 1) % (long)ring.size();
    else if (script_pos < script.size())
        active = script[script_pos++];
    return 1;
}

/* In cycling mode the ring moves back as asked, and so does the count that
 * the frames carry as their timecode. */
static std::atomic<int> rewound{0};
int rewind_active_frame(instance_item* instance, int count)
{
    if (!cycling)
        return 0;
    long slots = (long)ring.size();
    active = ((active - count) % slots + slots) % slots;
    instance->cacheman_frames_loaded -= count;
    rewound += count;
    return count;
}

static std::vector<unsigned char> clip_frames()
{
    static std::vector<unsigned char> data = read_file(fixture_raw_dv());
    return data;
}

static void setup_ring(size_t slots, const std::vector<long>& moves, bool cycle)
{
    std::vector<unsigned char> clip = clip_frames();
    ASSERT_GE(clip.size(), slots * F);
    ring.assign(slots, std::vector<unsigned char>(F));
    for (size_t i = 0; i < slots; i++)
        memcpy(ring[i].data(), clip.data() + i * F, F);
    script = moves;
    script_pos = 0;
    rewound = 0;
    cycling = cycle;
    active = 0;
}

static void setup_instance(const std::string& device, int ringbuffers)
{
    set_defaults(&prg);
    snprintf(prg.cfg_dv_dev_name, sizeof prg.cfg_dv_dev_name, "%s", device.c_str());
    prg.cfg_dv_ringbuffers = ringbuffers;
    prg.cacheman_frames_loaded = 1000;
}

static off_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}



/* The sound of every frame of a DV stream file, decoded by ffmpeg: 1920
 * stereo 16-bit samples per PAL frame at 48 kHz. */
static std::vector<std::string> frame_sounds(const std::string& path)
{
    std::string pcm = run_capture("ffmpeg -nostdin -hide_banner -loglevel error -f dv -i '" + path +
                                  "' -map 0:a -f s16le -c:a pcm_s16le - 2>/dev/null");
    std::vector<std::string> sounds;
    for (size_t at = 0; at + 7680 <= pcm.size(); at += 7680)
        sounds.push_back(pcm.substr(at, 7680));
    return sounds;
}

static bool silent(const std::string& sound)
{
    return sound.find_first_not_of('\0') == std::string::npos;
}

/* Runs the thread for a test and stops it, whatever the test's outcome. */
struct running_dvout {
    running_dvout() { EXPECT_EQ(start_dvout(&prg), 1); }
    ~running_dvout() { stop_dvout(&prg); }
};

TEST(DvOutput, StampsTimecodeSilencesRepeatsAndSendsTheRingsFrames)
{
    temp_dir dir;
    std::string out = dir.file("out.dv");
    /* Slots sent: 0 0 1 1 1 2 3 3 3 ... */
    setup_ring(4, {0, 1, 1, 1, 2, 3}, false);
    setup_instance("file:" + out, 3);
    log_capture log;
    {
        running_dvout run;
        ASSERT_TRUE(wait_until([&] { return file_size(out) >= (off_t)(12 * F); }, 10000));
        EXPECT_EQ(prg.dvout_active, 1);
        EXPECT_TRUE(wait_until([] { return prg.dvout_state_txt.load() == std::string("GETSTAT"); }, 1000));
    }
    EXPECT_EQ(unbalanced, 0) << "every get_active_frame is released once";
    EXPECT_EQ(prg.dvout_active, 0);
    EXPECT_TRUE(log.contains("loop_dvout: started"));
    EXPECT_TRUE(log.contains("loop_dvout: [OPENDEV] success open device 'file:" + out + "'  at "));
    EXPECT_TRUE(log.contains("loop_dvout: [INITDEV] success DV1394_IOC_INIT at "));

    std::vector<unsigned char> data = read_file(out);
    ASSERT_EQ(data.size() % F, 0u);
    size_t frames = data.size() / F;
    ASSERT_GE(frames, 12u);

    const long slots[] = {0, 0, 1, 1, 1, 2, 3};
    /* The first send of every frame keeps its sound, the very first one of
     * the run included; every repeat is silent. */
    const bool muted[] = {false, true, false, true, true, false, false};
    std::vector<std::string> clip_pictures = ffmpeg_video_md5s(fixture_raw_dv(), "-f dv");
    std::vector<std::string> pictures = ffmpeg_video_md5s(out, "-f dv");
    std::vector<std::string> sounds = frame_sounds(out);
    std::string clip = run_capture("ffmpeg -nostdin -hide_banner -loglevel error -f dv -i '" + fixture_raw_dv() +
                                   "' -map 0:a -f s16le -c:a pcm_s16le - 2>/dev/null");
    ASSERT_EQ(pictures.size(), frames);
    ASSERT_EQ(sounds.size(), frames);
    for (size_t i = 0; i < frames; i++) {
        long slot = i < 7 ? slots[i] : 3;
        bool mute = i < 7 ? muted[i] : true;
        EXPECT_EQ(pictures[i], clip_pictures[slot]) << "frame " << i;
        if (mute)
            EXPECT_TRUE(silent(sounds[i])) << "frame " << i << " is a repeat";
        else
            EXPECT_EQ(sounds[i], clip.substr(slot * 7680, 7680)) << "frame " << i << " keeps its sound";
        EXPECT_EQ(dv_frame_timecode(&data[i * F]), 1000 + (long)i) << "frame " << i;
    }
}

TEST(DvOutput, StoppingWhileFramesFlowWindsTheDeviceDown)
{
    temp_dir dir;
    std::string out = dir.file("out.dv");
    setup_ring(4, {}, true);
    setup_instance("file:" + out, 3);
    log_capture log;
    ASSERT_EQ(start_dvout(&prg), 1);
    ASSERT_TRUE(wait_until([&] { return file_size(out) >= (off_t)(3 * F); }, 10000));
    log.clear();
    auto asked = std::chrono::steady_clock::now();
    stop_dvout(&prg);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_GE(took, 0.9) << "the one-second sleep of the wind-down";

    std::vector<std::string> expected = {"stop_dvout: Waiting for 'dv_out' thread exit",
                                         "loop_dvout: [UMAPBUF] exiting...  at ",
                                         "loop_dvout: [UMAPBUF] exiting...  at ",
                                         "loop_dvout: [CLOSEDEV] closing the device: the output stops  at ",
                                         "loop_dvout: finished",
                                         "stop_dvout: 'dv_out' exits with '0x00000000' "};
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
    EXPECT_EQ(prg.threads.dvout.running, 0);
    EXPECT_EQ(prg.dvout_active, 0);
    EXPECT_EQ(file_size(out) % F, 0) << "no frame cut short";
}

/* Over a device that wakes it when it clears a buffer, the output thread
 * wakes once per frame it sends, not in short steps around each one. */
TEST(DvOutput, WhileFramesFlowTheThreadWakesOncePerFrame)
{
    temp_dir dir;
    std::string out = dir.file("out.dv");
    setup_ring(4, {}, true);
    setup_instance("file:" + out, 3);
    log_capture log;
    running_dvout run;
    ASSERT_TRUE(wait_until([&] { return file_size(out) >= (off_t)(10 * F); }, 10000));
    long frames_before = prg.counters.frames_sent;
    long before = switches_of_threads_named("dv_out");
    ASSERT_GT(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    long woke = switches_of_threads_named("dv_out") - before;
    long frames = prg.counters.frames_sent - frames_before;
    EXPECT_GT(frames, 0);
    /* About 100 frames go out in four seconds; waking early and then in
     * 1 ms steps took three wake-ups or more per frame. */
    EXPECT_LE(woke, frames * 3 / 2 + 10) << woke << " wake-ups for " << frames << " frames";
}

TEST(DvOutput, MissingDeviceIsRetriedEverySecondUntilItAppears)
{
    temp_dir dir;
    std::string sub = dir.file("later");
    std::string out = sub + "/out.dv";
    setup_ring(2, {}, true);
    setup_instance("file:" + out, 3);
    log_capture log;
    running_dvout run;
    std::string failed = "loop_dvout: [OPENDEV] failed to open device 'file:" + out + "' (No such file or directory)  at ";
    ASSERT_TRUE(log.wait_for(failed, 5000));
    ASSERT_TRUE(log.wait_for("loop_dvout: [CLOSEDEV] closing the device to open it again  at ", 5000));
    ASSERT_TRUE(wait_until([&] { return log.count(failed) >= 2; }, 5000)) << "tried again";
    EXPECT_EQ(prg.dvout_active, 0);

    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    EXPECT_TRUE(log.wait_for("loop_dvout: [OPENDEV] success open device 'file:" + out + "'", 5000));
    EXPECT_TRUE(wait_until([&] { return file_size(out) >= (off_t)(3 * F); }, 5000)) << "frames flow";
    EXPECT_EQ(prg.dvout_active, 1);
}

TEST(DvOutput, RefusedInitIsRetriedAfterASecond)
{
    temp_dir dir;
    std::string out = dir.file("out.dv");
    setup_ring(2, {}, true);
    setup_instance("file:" + out, 1); /* the driver wants two buffers at least */
    log_capture log;
    running_dvout run;
    ASSERT_TRUE(log.wait_for("loop_dvout: [INITDEV] failed to DV1394_IOC_INIT result: '-1'  at ", 5000));
    ASSERT_TRUE(log.wait_for("loop_dvout: [CLOSEDEV] closing the device to open it again  at ", 5000));
    ASSERT_TRUE(wait_until([&] { return log.count("success open device") >= 2; }, 5000)) << "opened again";
    EXPECT_FALSE(log.contains("[UMAPBUF]")) << "nothing was mapped";
    EXPECT_EQ(prg.dvout_active, 0);
    EXPECT_EQ(file_size(out), 0);
}

/* The watchdog's rules over a given time, for a device of three buffers.
 * Each case is a run of status reads: the time, what the device reports,
 * how many frames the thread submitted just before, and the verdict. */
struct watch_read {
    int64_t at_ms;
    int active;
    unsigned int clear;
    unsigned int dropped;
    unsigned int submitted_before;
    int verdict;
};

/* Reads every `step` ms from `from` to `to` of a device that takes a frame
 * every 40 ms (and is refilled at once), reporting `dropped` with each. */
static std::vector<watch_read> healthy(int64_t from, int64_t to, int64_t step, unsigned int dropped, int verdict)
{
    std::vector<watch_read> reads;
    for (int64_t t = from; t <= to; t += step) {
        bool tick = t % 40 == 0;
        reads.push_back({t, (int)(t / 40 % 3), 0, tick ? dropped : 0, tick ? 1u : 0u,
                         tick && dropped ? verdict : DVOUT_WATCH_OK});
    }
    return reads;
}

static std::vector<watch_read> operator+(std::vector<watch_read> a, const std::vector<watch_read>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DvOutput, WatchdogWatchesTheDeviceNotTheThread)
{
    const int OK = DVOUT_WATCH_OK, DROPPED = DVOUT_WATCH_DROPPED, DROPPING = DVOUT_WATCH_DROPPING,
              STALLED = DVOUT_WATCH_STALLED;
    const struct {
        const char* name;
        std::vector<watch_read> reads;
    } cases[] = {
        {"a late thread with frames still queued: no restart",
         {{0, 0, 0, 0, 3, OK}, {300, 0, 0, 0, 0, OK}, {301, 0, 0, 0, 0, OK}, {305, 1, 1, 0, 0, OK}}},
        {"a late thread whose device took frames meanwhile: no restart",
         {{0, 0, 0, 0, 3, OK}, {500, -1, 3, 0, 0, OK}, {501, 0, 0, 0, 3, OK}, {560, 0, 0, 0, 0, OK}}},
        {"a device that takes nothing for 80 ms while holding frames: no restart yet",
         {{0, 0, 0, 0, 3, OK}, {40, 0, 0, 0, 0, OK}, {79, 0, 0, 0, 0, OK}, {80, 0, 0, 0, 0, OK}}},
        {"a device that takes nothing for 81 ms while holding frames: restart",
         {{0, 0, 0, 0, 3, OK}, {40, 0, 0, 0, 0, OK}, {80, 0, 0, 0, 0, OK}, {81, 0, 0, 0, 0, STALLED}}},
        {"a device that frees a buffer but keeps its active frame is taking frames",
         {{0, 0, 0, 0, 3, OK}, {50, 0, 1, 0, 0, OK}, {100, 0, 1, 0, 1, OK}, {120, 0, 1, 0, 0, OK}}},
        {"an open device that never frees a buffer: restart",
         {{0, -1, 0, 0, 0, OK}, {40, -1, 0, 0, 0, OK}, {80, -1, 0, 0, 0, OK}, {81, -1, 0, 0, 0, STALLED}}},
        {"a device holding nothing is not stalled, however long",
         {{0, -1, 3, 0, 0, OK}, {100, -1, 3, 0, 0, OK}, {1000, -1, 3, 0, 0, OK}}},
        {"dropped frames that stop at once: no restart",
         healthy(0, 400, 10, 0, OK) + std::vector<watch_read>{{401, 1, 0, 2, 2, DROPPED}} +
             healthy(410, 1000, 10, 0, OK)},
        {"dropped frames reported once after the thread slept: no restart",
         {{0, 0, 0, 0, 3, OK}, {700, -1, 3, 14, 0, DROPPED}, {701, 0, 0, 0, 3, OK}, {740, 1, 1, 0, 0, OK}}},
        {"dropped frames that go on while the ring is filled: restart",
         healthy(0, 200, 10, 1, DROPPED) + healthy(240, 240, 10, 1, DROPPING)},
        {"dropped frames every 80 ms go on; one after a quiet spell starts afresh",
         healthy(0, 0, 10, 1, DROPPED) + healthy(10, 70, 10, 0, OK) + healthy(80, 80, 10, 1, DROPPED) +
             healthy(90, 150, 10, 0, OK) + healthy(160, 160, 10, 1, DROPPED) + healthy(170, 230, 10, 0, OK) +
             healthy(240, 240, 10, 1, DROPPING)},
        {"a drop after more than 80 quiet ms is a new run",
         healthy(0, 0, 10, 1, DROPPED) + healthy(10, 110, 10, 0, OK) + healthy(120, 120, 10, 1, DROPPED) +
             healthy(130, 310, 10, 0, OK) + healthy(320, 320, 10, 1, DROPPED)},
    };
    for (const auto& c : cases) {
        dvout_watch w;
        dvout_watch_start(&w, 3, c.reads.front().at_ms);
        for (const watch_read& r : c.reads) {
            for (unsigned int i = 0; i < r.submitted_before; i++)
                dvout_watch_submitted(&w);
            dv1394_status status = {};
            status.active_frame = r.active;
            status.n_clear_frames = r.clear;
            status.dropped_frames = r.dropped;
            EXPECT_EQ(dvout_watch_status(&w, &status, 3, r.at_ms), r.verdict) << c.name << ", read at " << r.at_ms;
        }
    }
}

/* The state machine over the software device, with a given time: a stall
 * names its length and gives the device up, and with nothing to fill the
 * thread sleeps until just before the next buffer is due. */
TEST(DvOutput, StallIsLoggedWithItsLengthAndIdleTurnsSleep)
{
    temp_dir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); /* a viewer that leaves once the device is open */
    ASSERT_GE(reader, 0);
    setup_ring(4, {}, true);
    setup_instance("file:" + fifo, 3);
    prg.threads.dvout.running = 1;
    log_capture log;
    timeval now = {1000, 0};
    int64_t t = 5000;
    dvout_begin(&prg, t);
    for (const char* name : {"OPENDEV", "INITDEV", "MAPBUFS", "WAITFRM"}) {
        ASSERT_EQ(dvout_step(&prg, now, t), 1);
        EXPECT_STREQ(prg.dvout_state_txt.load(), name);
    }
    close(reader);
    for (int i = 0; i < 3; i++)
        for (const char* name : {"GETSTAT", "CPYDATA", "SUBMITF"}) {
            ASSERT_EQ(dvout_step(&prg, now, t), 1);
            EXPECT_STREQ(prg.dvout_state_txt.load(), name);
            EXPECT_EQ(dvout_wake_at_ms(&prg), 0) << "no sleep while buffers are free";
        }
    /* A turn with nothing (more) to fill sleeps. */
    ASSERT_TRUE(wait_until(
        [&] {
            dvout_step(&prg, now, t);
            return dvout_wake_at_ms(&prg) != 0;
        },
        5000));
    EXPECT_GT(dvout_wake_at_ms(&prg), t) << "a sleep until the next buffer is due";
    EXPECT_LE(dvout_wake_at_ms(&prg), t + 40 + 10) << "(a device that wakes the thread: until 10 ms past it)";
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); /* the clock has ticked its fill */
    /* A read at the same time, which sees the clock's first tick whether or
     * not the reads above came before it, and adds no stillness. */
    ASSERT_EQ(dvout_step(&prg, now, t), 1);
    int64_t still_from = t + 1;
    for (t = still_from; t <= still_from + 120 && !log.contains("device stalled"); t += 10)
        dvout_step(&prg, now, t);
    EXPECT_TRUE(log.contains("loop_dvout: [GETSTAT] device stalled: no frame taken for 81 ms with "))
        << "the first read after 80 ms: 1 ms, then reads every 10 ms";
    EXPECT_STREQ(prg.dvout_state_txt.load(), "GETSTAT");
    ASSERT_EQ(dvout_step(&prg, now, t), 1);
    EXPECT_STREQ(prg.dvout_state_txt.load(), "UMAPBUF");
    EXPECT_EQ(prg.dvout_restarts, 1);
    prg.threads.dvout.running = 0;
    for (int i = 0; i < 10 && dvout_step(&prg, now, t); i++) {
    }
    EXPECT_STREQ(prg.dvout_state_txt.load(), "CLOSEDEV");
    EXPECT_EQ(rewound, 3) << "the frames left in the device's ring go out again";
    EXPECT_TRUE(log.contains("loop_dvout: [CLOSEDEV] 3 block frames left in the device go out again after the "
                             "restart  at 1000.000000"));
    dvout_end(&prg);
}

/* A viewer on a FIFO that stops reading for a while (an encoder busy for a
 * moment, a recorder waiting on its disk) is late, not gone: the device
 * holds the frames the pipe cannot take and keeps its clock, the viewer
 * catches up, and the device is never restarted.  Every frame comes once
 * and in order, and the lateness is logged once with its length. */
TEST(DvOutput, LateFifoViewerIsAbsorbedWithoutARestart)
{
    for (double pause : {0.2, 1.0, 3.0}) {
        SCOPED_TRACE("viewer paused " + std::to_string(pause) + " s");
        temp_dir dir;
        std::string fifo = dir.file("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        setup_ring(6, {}, true);
        setup_instance("file:" + fifo, 3);
        log_capture log;

        std::vector<unsigned char> got;
        /* Read for `seconds`, or until `done` says so, or the end of the
         * stream (`to_end`: the device was closed for good). */
        auto read_for = [&](double seconds, const std::function<bool()>& done = [] { return false; },
                            bool to_end = false) {
            auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            unsigned char buf[65536];
            while (std::chrono::steady_clock::now() < until && !done()) {
                ssize_t n = read(reader, buf, sizeof buf);
                if (n > 0)
                    got.insert(got.end(), buf, buf + n);
                else if (n == 0 && to_end)
                    return;
                else /* empty */
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        };
        {
            running_dvout run;
            read_for(1.0);
            std::this_thread::sleep_for(std::chrono::duration<double>(pause)); /* the viewer is busy */
            std::string late = "dvdev_soft: the viewer of '" + fifo + "' was late for ";
            read_for(30.0, [&] { return log.contains(late); }); /* a slow reader (a sanitizer) catches up later */
            /* Under ThreadSanitizer the device's clock thread itself may be
             * held up past the watchdog before the viewer is late; the
             * restart then ends the lateness unlogged. */
            if (!kv_thread_sanitizer || !log.contains("device stalled")) {
                ASSERT_TRUE(log.contains(late)) << "the viewer caught up";
            }
            read_for(0.5);
        }
        read_for(10.0, [] { return false; }, true); /* what is left in the pipe after the stop */
        close(reader);

        /* Under ThreadSanitizer on a loaded machine the device's own clock
         * thread can be held up past the watchdog: there a restart is
         * allowed, and every frame must still come once and in order. */
        if (!kv_thread_sanitizer) {
            EXPECT_FALSE(log.contains("device stalled")) << "a late viewer is no stalled device";
            EXPECT_EQ(log.count("success open device"), 1) << "never restarted";
            EXPECT_EQ(prg.dvout_restarts, 0);
            EXPECT_GE(log.count("was late for "), 1);
            EXPECT_EQ(prg.dvout_viewer_late, log.count("was late for ")) << "each lateness logged once, and counted";
            EXPECT_GE(prg.dvout_viewer_late_ms, (long)(pause * 1000) - 400) << "its length is counted";
        }
        ASSERT_EQ(got.size() % F, 0u) << "whole frames only";
        size_t frames = got.size() / F;
        ASSERT_GE(frames, 40u);
        long previous = -1;
        for (size_t i = 0; i < frames; i++) {
            long tc = dv_frame_timecode(&got[i * F]);
            ASSERT_GE(tc, 1000) << "frame " << i;
            if (previous >= 0) {
                ASSERT_EQ(tc, previous + 1) << "frame " << i << " lost, sent twice or out of order";
            }
            previous = tc;
        }
    }
}

/* When to open the device again: at once after a device that ran; after a
 * second while it fails to open or fails again before it runs (or soon
 * after a reopen at once), and after a wait that doubles up to its bound
 * once it has kept failing for ten seconds. */
TEST(DvOutput, RetryReopensAtOnceAfterARunningDeviceAndBacksOffWhileItFails)
{
    struct failure {
        int ran;
        int64_t at_ms;
        int64_t delay_ms;
    };
    struct Case {
        const char* name;
        std::vector<failure> failures;
    } cases[] = {
        {"a device that ran, given up now and then", {{1, 0, 0}, {1, 5000, 0}, {1, 60000, 0}}},
        {"no device: every second for ten seconds, then longer up to the bound",
         {{0, 0, 1000},
          {0, 1000, 1000},
          {0, 9000, 1000},
          {0, 10000, 2000},
          {0, 12000, 4000},
          {0, 16000, 8000},
          {0, 24000, 8000}}},
        {"back after failures: at once again, and the wait starts anew",
         {{0, 0, 1000}, {0, 10000, 2000}, {1, 60000, 0}, {0, 70000, 1000}, {0, 71000, 1000}}},
        {"failing again within a second of a reopen at once: a wait",
         {{1, 0, 0}, {1, 300, 1000}, {1, 1400, 0}, {1, 1500, 1000}, {1, 10000, 0}}},
    };
    for (const Case& c : cases) {
        dvout_retry r = {};
        for (const failure& f : c.failures)
            EXPECT_EQ(dvout_retry_delay(&r, f.ran, f.at_ms), f.delay_ms) << c.name << ", at " << f.at_ms;
    }
}
