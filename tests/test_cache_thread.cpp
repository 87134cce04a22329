/*
 * The frame cache with threads: the cache manager thread and the state
 * controller play a block of real clips to a consumer that works as the DV
 * output does (one frame every 40 ms); a new cue while the output holds a
 * frame; a stop while a block is cued.  Run under ThreadSanitizer.
 */
#include <pthread.h>

#include <atomic>
#include <thread>

#include "mono.h"
#include "ptykit.h"
#include "statectl.h"
#include "test_cache_support.h"

namespace {

/* 1 when a cued block holds the schedule's list; the schedule's lock is
 * never left held between passes. */
int schd_file_locked()
{
    if (pthread_mutex_trylock(&prg.lock_schd_file) != 0) {
        ADD_FAILURE() << "lock_schd_file left held";
        return -1;
    }
    pthread_mutex_unlock(&prg.lock_schd_file);
    return schd_in_use(&prg);
}

/* Stand-in for the DV output: one frame every 40 ms.  It keeps the frames
 * that the ring counted as played. */
struct consumer {
    std::atomic<int> run{1};
    std::atomic<int> held_first{0}; /* first_sent_in_cue_done is set */
    /* Read only after stop(). */
    std::vector<std::vector<unsigned char>> played;
    std::vector<unsigned char> first_sent_in_cue_done;
    std::thread thread;

    void start()
    {
        prg.dvout_active = 1; /* it stands in for a running output device */
        thread = std::thread([this] {
            int64_t next_ns = mono_now_ns();
            while (run) {
                int cue_done = prg.schd_state == SCHD_CUE_DONE && prg.cacheman_frames_loaded > 0;
                int sent_before = prg.cacheman_frames_sent;
                std::vector<unsigned char> frame = send_frame();
                /* Only this thread counts frames sent: a count that went up
                 * means the ring took this frame as a block frame played. */
                if (prg.cacheman_frames_sent != sent_before)
                    played.push_back(frame);
                else if (cue_done && !held_first) {
                    first_sent_in_cue_done = frame;
                    held_first = 1;
                }
                next_ns += 40000000;
                timespec next = mono_deadline(next_ns);
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
        });
    }
    void stop()
    {
        run = 0;
        if (thread.joinable())
            thread.join();
    }
};

/* Stops whatever runs when the scope ends, also when an assertion ends a
 * test early, so no thread outlives its test. */
struct stop_all_at_exit {
    consumer* out;
    ~stop_all_at_exit()
    {
        stop_statectl(&prg);
        if (out)
            out->stop();
        stop_cacheman(&prg);
    }
};

class CacheThread : public ::testing::Test {
protected:
    clip_dir clips;
    log_capture log;
    void SetUp() override
    {
        clips.add("short", fixture_short_raw(), ".raw");
        clips.add("avi", fixture_type2_avi(), ".avi");
    }
    /* A fresh instance whose frame cache has `slots` slots and reads these clips. */
    void use_clips_with_ring(int slots)
    {
        set_defaults(&prg);
        prg.cfg_cache_buffer_length = slots;
        snprintf(prg.cfg_video_path, sizeof prg.cfg_video_path, "%s", clips.dir.path.c_str());
    }
    /* The current block: the first 10 frames of the short clip, on a ring
     * of four slots. */
    test_block ten_frames;
    void use_ten_frame_block()
    {
        use_clips_with_ring(4);
        ten_frames.add("short", 0, 10);
        prg.current_block = ten_frames.get();
    }
    /* Cue the current block as the state controller does (the stored states
     * wake the threads that watch them), until the ring is full. */
    void cue_through_the_states()
    {
        prg.f_cue = 1;
        statectl_store(&prg, SCHD_CUE_INIT, clock_now());
        ASSERT_TRUE(wait_until([] { return prg.f_cued == 1; }, 20000)) << "woken to cue";
        statectl_store(&prg, SCHD_CUE_DONE, clock_now());
        ASSERT_TRUE(wait_until([] { return prg.cacheman_frames_loaded == 4; }, 20000));
    }
};

/* A block of three events plays through: every frame once, in order, no
 * underrun, with a ring smaller than the block so that it is refilled. */
TEST_F(CacheThread, BlockPlaysThroughWithStateController)
{
    use_clips_with_ring(40);
    prg.cfg_statectl_out_delay = 0;
    test_block b;
    b.add("short", 10, 30).add("avi", 0, 20).add("short", 0, 25);
    timeval now;
    gettimeofday(&now, nullptr);
    schd_block_item* block = b.get();
    block->start.tv_sec = now.tv_sec - 10;
    block->end.tv_sec = now.tv_sec + 600;
    block->sys_id = 7;

    consumer out;
    {
        stop_all_at_exit stop{&out};
        ASSERT_EQ(start_cacheman(&prg), 1);
        out.start();
        pthread_mutex_lock(&prg.lock_blocks);
        prg.current_block = block;
        pthread_mutex_unlock(&prg.lock_blocks);
        ASSERT_EQ(start_statectl(&prg), 1);

        ASSERT_TRUE(wait_until([] { return prg.schd_state == SCHD_CUE_DONE; }, 20000)) << "cued";
        EXPECT_TRUE(log.contains("loop_cacheman: cue() OK at "));
        EXPECT_EQ(prg.playback_length, 75);
        ASSERT_TRUE(wait_until([] { return prg.cacheman_frames_loaded >= 40; }, 20000)) << "first fill";
        ASSERT_TRUE(wait_until([&] { return out.held_first == 1; }, 5000));
        EXPECT_EQ(schd_file_locked(), 1) << "the reloader is put off while the block is cued";

        prg.f_play = 1;
        ASSERT_TRUE(wait_until([] { return prg.schd_state == SCHD_POSTROLL; }, 60000)) << "played to the end";
        /* the manager clears f_cued, then logs: wait for the message */
        ASSERT_TRUE(log.wait_for("loop_cacheman: decue() at ", 10000)) << "de-cued";
        EXPECT_EQ(prg.f_cued, 0);
        EXPECT_EQ(schd_file_locked(), 0);
    }
    EXPECT_EQ(log.count("underrun"), 0);
    EXPECT_EQ(log.count("failed to load"), 0);

    std::vector<std::string> shortm = ffmpeg_video_md5s(fixture_short_raw(), "-f dv");
    std::vector<std::string> avim = ffmpeg_video_md5s(fixture_type2_avi());
    ASSERT_EQ(shortm.size(), 50u);
    ASSERT_GE(avim.size(), 20u);
    std::vector<std::string> want;
    for (int k = 10; k < 40; k++)
        want.push_back(shortm[k]);
    for (int k = 0; k < 20; k++)
        want.push_back(avim[k]);
    for (int k = 0; k < 25; k++)
        want.push_back(shortm[k]);
    EXPECT_EQ(sent_frames_md5s(out.played), want);
    EXPECT_EQ(sent_frames_md5s({out.first_sent_in_cue_done}), std::vector<std::string>{shortm[10]})
        << "the cued block's first frame is held before playback";
}

/* The output holds a frame of the old block while a new cue refills the
 * ring: the held frame stays whole, and the new block starts at slot 0. */
TEST_F(CacheThread, NewCueLeavesTheHeldFrameWhole)
{
    struct {
        const char* name;
        int frames_played; /* of the old block before the hold */
        bool pass_waits;   /* the held slot is among those the pass reloads */
    } cases[] = {{"holding slot 0", 0, false}, {"holding slot 3", 3, true}};
    std::vector<unsigned char> raw = read_file(fixture_short_raw());
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_ring_only(8, clips.dir.path);
        test_block old_block, new_block;
        old_block.add("short", 0, 10);
        new_block.add("short", 20, 10);
        prg.current_block = old_block.get();
        ASSERT_EQ(cue(&prg), 1);
        cache(&prg);
        prg.schd_state = SCHD_PLAYBACK;
        for (int i = 0; i < c.frames_played; i++)
            send_frame();

        long slot = -1;
        unsigned char* held = get_active_frame(&prg, &slot);
        ASSERT_EQ(slot, c.frames_played);
        prg.schd_state = SCHD_POSTROLL;
        decue(&prg);
        prg.current_block = new_block.get();
        ASSERT_EQ(cue(&prg), 1);
        prg.schd_state = SCHD_CUE_DONE;

        std::atomic<int> pass_done{0};
        std::thread filler([&] {
            cache(&prg);
            pass_done = 1;
        });
        if (c.pass_waits) {
            usleep(300000);
            EXPECT_EQ(pass_done, 0) << "the pass waits for the release";
        } else {
            EXPECT_TRUE(wait_until([&] { return pass_done == 1; }, 20000));
        }
        EXPECT_EQ(memcmp(held, raw.data() + c.frames_played * DV_FRAME_SIZE, DV_FRAME_SIZE), 0)
            << "the held frame is whole";
        release_active_frame(&prg);
        filler.join();

        long now_slot = -1;
        std::vector<unsigned char> first = send_frame(&now_slot);
        EXPECT_EQ(now_slot, 0);
        EXPECT_EQ(memcmp(first.data(), raw.data() + 20 * DV_FRAME_SIZE, DV_FRAME_SIZE), 0);
        prg.schd_state = SCHD_PLAYBACK;
        for (int k = 0; k < 7; k++)
            EXPECT_EQ(raw_frame_index(send_frame(), raw), 20 + k);
        decue(&prg);
        cacheman_ring_free(&prg);
    }
}

/* Stopping the program while a block is cued: the thread de-cues it on its
 * way out (releasing the schedule lock it took), then the ring is freed. */
TEST_F(CacheThread, StopWhileCuedDecues)
{
    use_ten_frame_block();
    stop_all_at_exit stop{nullptr};
    ASSERT_EQ(start_cacheman(&prg), 1);
    ASSERT_NO_FATAL_FAILURE(cue_through_the_states());
    EXPECT_EQ(schd_file_locked(), 1);

    EXPECT_EQ(stop_cacheman(&prg), 1);
    EXPECT_TRUE(log.contains("stop_cacheman: Waiting for 'cacheman' thread exit"));
    EXPECT_TRUE(log.contains("stop_cacheman: 'cacheman' exits with '0x00000000' "));
    EXPECT_TRUE(log.contains("loop_cacheman: finished"));
    EXPECT_EQ(schd_file_locked(), 0);
    EXPECT_EQ(prg.playback_length, 0);
}

/* The cache manager sleeps while it has nothing to do: idle it rests
 * without waking at all; with a cued block whose frames fill the ring it
 * wakes only twice a second as a safety net.  It is woken by what gives it
 * work: a change of state (the cue) and the room the output frees (half
 * this ring of four: the next frames are loaded into it). */
TEST_F(CacheThread, SleepsUntilAStateChangeOrAFreedSlot)
{
    use_ten_frame_block();
    stop_all_at_exit stop{nullptr};
    const auto before = threads_now();
    ASSERT_EQ(start_cacheman(&prg), 1);
    ASSERT_TRUE(wait_until([this] { return log.contains("loop_cacheman: started"); }, 20000));
    ASSERT_TRUE(wait_until([] { return prg.beat_cacheman.resting.load(); }, 20000));
    EXPECT_LE(wakeups_over(2000, before), 1) << "wake-ups of the cache manager in two idle seconds";

    ASSERT_NO_FATAL_FAILURE(cue_through_the_states());
    EXPECT_LE(wakeups_over(2000, before), 6) << "wake-ups in two seconds with the ring full and frames to load";

    statectl_store(&prg, SCHD_PLAYBACK, clock_now());
    send_frame();
    send_frame();
    EXPECT_TRUE(wait_until([] { return prg.cacheman_frames_loaded == 6; }, 20000)) << "woken by the freed room";
    EXPECT_LE(wakeups_over(2000, before), 6) << "wake-ups in two seconds with no frame sent";
    send_frame();
    send_frame();
    EXPECT_TRUE(wait_until([] { return prg.cacheman_frames_loaded == 8; }, 20000));
    EXPECT_EQ(prg.counters.underruns.load(), 0u);
    EXPECT_EQ(stop_cacheman(&prg), 1);
}

/* A block cued by a direct call on another thread while the manager runs
 * idle is left alone by the manager thread. */
TEST_F(CacheThread, BlockCuedOnAnotherThreadIsLeftToIt)
{
    use_ten_frame_block();
    stop_all_at_exit stop{nullptr};
    ASSERT_EQ(start_cacheman(&prg), 1);
    ASSERT_EQ(cue(&prg), 1);
    usleep(200000);
    EXPECT_EQ(log.count("decue()"), 0);
    EXPECT_EQ(prg.playback_length, 10);
    EXPECT_EQ(decue(&prg), 1);
    EXPECT_EQ(schd_file_locked(), 0);
    stop_cacheman(&prg);
}

} // namespace
