/*
 * The frame cache on one thread: the cue of real clips through the factory,
 * the mapping of block frames to clip frames, the fill pass and the ring as
 * the DV output sees it, and the cache manager's pass by playout state.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <syslog.h>

#include <climits>
#include <cstring>

#include "black_dv_frame.h"
#include "frames_source.h"
#include "modthread.h"
#include "test_cache_support.h"

namespace {

/* Entries of a directory of /proc, "." and ".." included. */
int proc_entries(const char* path)
{
    int n = 0;
    DIR* d = opendir(path);
    while (d && readdir(d))
        n++;
    if (d)
        closedir(d);
    return n;
}

int open_fds()
{
    return proc_entries("/proc/self/fd");
}

int thread_count()
{
    return proc_entries("/proc/self/task");
}

/* 1 when a cued block holds the schedule's list (what the reloader's load
 * sees).  The schedule's lock itself is never left held between passes. */
int schd_file_locked()
{
    if (pthread_mutex_trylock(&prg.lock_schd_file) != 0) {
        ADD_FAILURE() << "lock_schd_file left held";
        return -1;
    }
    pthread_mutex_unlock(&prg.lock_schd_file);
    return schd_in_use(&prg);
}

std::vector<int> event_counts(std::atomic<std::atomic<int>*>& array)
{
    std::vector<int> v;
    std::atomic<int>* a = array.load();
    for (int i = 0; i < prg.events_cued; i++)
        v.push_back(a[i]);
    return v;
}

class Cache : public ::testing::Test {
protected:
    clip_dir clips;
    log_capture log;
    std::vector<unsigned char> raw; /* the 50-frame raw clip's bytes */

    void SetUp() override
    {
        clips.add("long", fixture_long_avi(160), ".avi");
        clips.add("short", fixture_short_raw(), ".raw");
        clips.add("avi", fixture_type2_avi(), ".avi");
        raw = read_file(fixture_short_raw());
        ASSERT_EQ(raw.size(), 50u * DV_FRAME_SIZE);
    }
    void TearDown() override { cacheman_ring_free(&prg); }

    void start(int slots) { start_ring_only(slots, clips.dir.path); }

    /* The block the test fills, cued on a ring of `slots` (the cue must
     * succeed); play_block also makes the first fill pass and starts
     * playback. */
    test_block block;
    void cue_block(int slots)
    {
        start(slots);
        prg.current_block = block.get();
        ASSERT_EQ(cue(&prg), 1);
    }
    void play_block(int slots)
    {
        ASSERT_NO_FATAL_FAILURE(cue_block(slots));
        cache(&prg);
        prg.schd_state = SCHD_PLAYBACK;
    }
};

/* The block of the mapping example: (tc 100, dur 50), a clip that does not
 * open, (tc 0, dur 25). */
test_block example_block()
{
    test_block b;
    b.add("long", 100, 50).add("missing", 0, 10).add("short", 0, 25);
    return b;
}

TEST_F(Cache, MappingOfTheExampleBlock)
{
    start(100);
    test_block b = example_block();
    prg.current_block = b.get();
    ASSERT_EQ(cue(&prg), 1);
    EXPECT_TRUE(log.contains("cue: 'long' OK[160]"));
    EXPECT_TRUE(log.contains("cue: 'missing' FAILED!"));
    EXPECT_TRUE(log.contains("cue: 'short' OK[50]"));
    EXPECT_EQ(prg.playback_length, 75);
    EXPECT_EQ(prg.playback_remain, 75);
    EXPECT_EQ(event_counts(prg.event_length), (std::vector<int>{50, 0, 25}));
    EXPECT_EQ(event_counts(prg.event_remain), (std::vector<int>{50, 0, 25}));

    struct {
        long global;
        int found;
        long source, local;
    } cases[] = {
        {0, 1, 0, 100}, {49, 1, 0, 149}, {50, 1, 2, 0}, {74, 1, 2, 24},
        {75, 0, 2, 24}, /* past the end: the block's last frame */
        {-1, 0, 2, 24}, {1000000, 0, 2, 24},
    };
    for (auto& c : cases) {
        SCOPED_TRACE("global " + std::to_string(c.global));
        log.clear();
        long source = -7, local = -7;
        EXPECT_EQ(global2local(&prg, c.global, &source, &local, "global2local()"), c.found);
        EXPECT_EQ(source, c.source);
        EXPECT_EQ(local, c.local);
        EXPECT_EQ(log.count("is out of range"), c.found ? 0 : 1);
    }
    log.clear();
    long source = -1, local = -1;
    global2local(&prg, 75, &source, &local, "cache()");
    EXPECT_TRUE(log.contains("global2local: something wrong. global_frame_no(75) is out of range (caller='cache()',"
                             "playback_length=75,playback_remain=75,cacheman_frames_sent="));
    decue(&prg);
}

/* With nothing cued the fallback finds nothing either: outputs untouched. */
TEST_F(Cache, MappingWithoutFramesLeavesOutputs)
{
    start(4);
    long source = 123, local = 456;
    EXPECT_EQ(global2local(&prg, 0, &source, &local, "cache()"), 0);
    EXPECT_EQ(source, 123);
    EXPECT_EQ(local, 456);
    EXPECT_TRUE(log.contains("global2local: problem!!!!"));
}

/* First fill: slot k holds block frame k and nothing is loaded past the
 * block; playback walks it and holds the last frame in its own slot, so no
 * frame of the block is sent twice as a fresh one.  Frames are checked by
 * decoding them with ffmpeg. */
TEST_F(Cache, FirstFillThenPlaybackHoldsTheLastFrame)
{
    start(100);
    test_block b = example_block();
    prg.current_block = b.get();
    ASSERT_EQ(cue(&prg), 1);
    prg.schd_state = SCHD_CUE_DONE;
    log.clear();
    cache(&prg);
    EXPECT_EQ(prg.cacheman_frames_loaded, 75);
    EXPECT_EQ(log.count("is out of range"), 0) << "nothing mapped past the block";
    EXPECT_EQ(log.count("failed to load"), 0);

    /* Cued, not playing: the ring does not move. */
    long slot = -1;
    send_frame(&slot);
    send_frame(&slot);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(prg.playback_remain, 75);

    prg.schd_state = SCHD_PLAYBACK;
    std::vector<std::vector<unsigned char>> sent;
    for (int i = 0; i < 77; i++) {
        sent.push_back(send_frame(&slot));
        ASSERT_EQ(slot, i < 75 ? i : 74);
    }
    EXPECT_EQ(prg.playback_remain, 0);
    EXPECT_EQ(prg.cacheman_frames_sent, 75);
    EXPECT_EQ(event_counts(prg.event_remain), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(log.count("underrun"), 0);

    std::vector<std::string> got = sent_frames_md5s(sent);
    std::vector<std::string> long_md5 = ffmpeg_video_md5s(fixture_long_avi(160));
    std::vector<std::string> short_md5 = ffmpeg_video_md5s(fixture_short_raw(), "-f dv");
    ASSERT_EQ(long_md5.size(), 160u);
    ASSERT_EQ(short_md5.size(), 50u);
    ASSERT_EQ(got.size(), 77u);
    for (int k = 0; k < 77; k++) {
        std::string want = k < 50 ? long_md5[100 + k] : short_md5[k < 75 ? k - 50 : 24];
        EXPECT_EQ(got[k], want) << "frame " << k;
    }
    decue(&prg);
}

/* A ring smaller than the block: refilled during playback; an underrun holds
 * the active slot and no frame is skipped. */
TEST_F(Cache, RefillAndUnderrunSkipNoFrame)
{
    block.add("short", 0, 50);
    ASSERT_NO_FATAL_FAILURE(play_block(8));

    std::vector<int> order;
    int underruns_expected = 0;
    for (int i = 0; prg.playback_remain > 0 && i < 200; i++) {
        /* Refill every third frame, but let the ring run dry once. */
        if (i % 3 == 0 && !(i >= 20 && i < 32))
            cache(&prg);
        int before = prg.playback_remain;
        order.push_back(raw_frame_index(send_frame(), raw));
        if (prg.playback_remain == before)
            underruns_expected++;
    }
    EXPECT_GT(underruns_expected, 0);
    EXPECT_EQ(log.count("mark_active_frame_clear(): buffer underrun 1 frames!"), underruns_expected);

    /* Collapse the repeats of held frames: every frame once, in order. */
    std::vector<int> distinct;
    for (int f : order)
        if (distinct.empty() || distinct.back() != f)
            distinct.push_back(f);
    ASSERT_EQ(distinct.size(), 50u);
    for (int k = 0; k < 50; k++)
        EXPECT_EQ(distinct[k], k);
    decue(&prg);
}

/* How much room is worth waking the cache manager for: a second of frames,
 * at most half the ring, at most what the block has left, at least one. */
TEST(CacheRoomWanted, ASecondAtMostHalfTheRingAtMostWhatIsLeft)
{
    struct room_case {
        int buffer_length;
        long frames_left;
        int want;
    } cases[] = {
        {250, 1000, 25}, {250, 10, 10}, {250, LONG_MAX, 25}, {8, 1000, 4},
        {8, 2, 2},       {2, 1000, 1},  {1, 1000, 1},        {250, 1, 1},
    };
    for (const room_case& k : cases)
        EXPECT_EQ(cacheman_room_wanted(k.buffer_length, k.frames_left), k.want)
            << "ring " << k.buffer_length << ", " << k.frames_left << " frames left";
}

/* While a block plays with its ring full, the output wakes the cache
 * manager once, when it has freed the room the manager waits for: not at
 * each frame before, and never once the whole block is loaded. */
TEST_F(Cache, TheOutputWakesTheManagerOnceTheRoomItWaitsForIsFree)
{
    block.add("short", 0, 30);
    ASSERT_NO_FATAL_FAILURE(play_block(8));
    ASSERT_EQ(modthread_make_wake(&prg.cache.wake_fd), 1);
    int fd = prg.cache.wake_fd.load();
    eventfd_t woken = 0;
    auto was_woken = [&] { return eventfd_read(fd, &woken) == 0; };

    for (int pass = 0; pass < 8 && prg.cacheman_frames_loaded < 30; pass++) {
        long left = 30 - prg.cacheman_frames_loaded;
        int want = left < 4 ? (int)left : 4; /* half the ring of 8, or what the block has left */
        ASSERT_EQ(cacheman_wait_for_room(&prg), 1) << "the ring is full: the manager sleeps";
        for (int k = 1; k < want; k++) {
            send_frame();
            EXPECT_FALSE(was_woken()) << "woken after " << k << " of " << want << " frames";
        }
        send_frame();
        EXPECT_TRUE(was_woken()) << "not woken after the " << want << " frames it waits for";
        EXPECT_EQ(cacheman_wait_for_room(&prg), -1) << "the room is there: it loads at once";
        cache(&prg);
    }
    EXPECT_EQ(prg.cacheman_frames_loaded, 30);
    EXPECT_EQ(cacheman_wait_for_room(&prg), 0) << "nothing left to load";
    while (prg.playback_remain > 1)
        send_frame();
    EXPECT_FALSE(was_woken()) << "woken with nothing left to load";
    decue(&prg);
}

/* Frames that went to the output device but never out of it (the device
 * was given up) are sent again: the ring moves back over them, and a slot
 * the fill pass reloaded meanwhile gets its frame back from the clip.  The
 * block then goes on with every frame once, in order, and its counters end
 * at zero. */
TEST_F(Cache, RewindSendsFramesLeftInTheDeviceAgain)
{
    const struct {
        const char* name;
        int sent, refill_after; /* frames sent, and after how many of them a fill pass ran (0: none) */
        int back, moved;
    } cases[] = {
        {"slots still clear", 5, 0, 3, 3},
        {"slots reloaded since", 5, 5, 3, 3},
        {"one slot clear, the others reloaded", 8, 7, 4, 4},
        {"no further back than the block's start", 2, 0, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        block = test_block();
        block.add("short", 0, 50);
        ASSERT_NO_FATAL_FAILURE(play_block(8));
        std::vector<int> order;
        for (int i = 0; i < c.sent; i++) {
            order.push_back(raw_frame_index(send_frame(), raw));
            if (i + 1 == c.refill_after)
                cache(&prg);
        }
        EXPECT_EQ(rewind_active_frame(&prg, c.back), c.moved);
        EXPECT_EQ(prg.playback_remain, 50 - c.sent + c.moved);
        for (int i = 0; prg.playback_remain > 0 && i < 200; i++) {
            if (i % 3 == 0)
                cache(&prg);
            order.push_back(raw_frame_index(send_frame(), raw));
        }
        std::vector<int> expected;
        for (int k = 0; k < c.sent; k++)
            expected.push_back(k);
        for (int k = c.sent - c.moved; k < 50; k++)
            expected.push_back(k);
        EXPECT_EQ(order, expected);
        EXPECT_EQ(event_counts(prg.event_remain), std::vector<int>{0});
        cacheman_ring_free(&prg);
    }
}

/* The block's last frame, held in its own slot, is taken back without the
 * ring moving: the frames before it come again, then the last one, held. */
TEST_F(Cache, RewindOverTheHeldLastFrame)
{
    block.add("short", 0, 6);
    ASSERT_NO_FATAL_FAILURE(play_block(8));
    std::vector<int> order;
    for (int i = 0; i < 6; i++)
        order.push_back(raw_frame_index(send_frame(), raw));
    EXPECT_EQ(prg.playback_remain, 0);
    EXPECT_EQ(rewind_active_frame(&prg, 3), 3);
    EXPECT_EQ(prg.playback_remain, 3);
    EXPECT_EQ(event_counts(prg.event_remain), (std::vector<int>{3}));
    for (int i = 0; i < 5; i++)
        order.push_back(raw_frame_index(send_frame(), raw));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 3, 4, 5, 5, 5}));
    EXPECT_EQ(prg.playback_remain, 0);
    EXPECT_EQ(prg.cacheman_frames_sent, 6);
    decue(&prg);
}

/* Outside playback nothing moves back. */
TEST_F(Cache, RewindOnlyWhileTheBlockPlays)
{
    block.add("short", 0, 50);
    ASSERT_NO_FATAL_FAILURE(cue_block(8));
    cache(&prg);
    prg.schd_state = SCHD_CUE_DONE;
    send_frame();
    EXPECT_EQ(rewind_active_frame(&prg, 3), 0);
    EXPECT_EQ(raw_frame_index(send_frame(), raw), 0);
    decue(&prg);
}

/* With f_loop the block starts again right after its last frame, frame
 * after frame with no repeat, whatever the ring's length against the
 * block's, and playback_remain never reaches 0.  Loop switched on at the
 * block's last frame still goes on to its first. */
TEST_F(Cache, LoopPlaysTheBlockAgainWithoutARepeat)
{
    struct {
        int slots, length;
        bool loop_late;
    } cases[] = {{4, 6, false}, {6, 6, false}, {8, 6, false}, {3, 3, false}, {100, 6, false}, {8, 6, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.slots) + " slots, block of " + std::to_string(c.length) +
                     (c.loop_late ? ", loop switched on late" : ""));
        block = test_block();
        block.add("short", 10, (uint32_t)c.length);
        ASSERT_NO_FATAL_FAILURE(cue_block(c.slots));
        prg.f_loop = c.loop_late ? 0 : 1;
        cache(&prg);
        prg.schd_state = SCHD_PLAYBACK;
        std::vector<int> order;
        for (int i = 0; i < 40; i++) {
            if (c.loop_late && i == c.length - 1)
                prg.f_loop = 1;
            cache(&prg);
            order.push_back(raw_frame_index(send_frame(), raw));
            ASSERT_GT(prg.playback_remain, 0) << i;
        }
        for (int i = 0; i < 40; i++)
            EXPECT_EQ(order[i], 10 + i % c.length) << "frame " << i;
        EXPECT_EQ(log.count("underrun"), 0);
        decue(&prg);
        cacheman_ring_free(&prg);
        log.clear();
    }
    EXPECT_EQ(log.count("underrun"), 0);
}

/* What the frame cache reports of each frame sent: seen while the switcher
 * has the picture or has not taken it yet, unseen once it has left it
 * while the block plays on, seen again when taken back; and seen again at
 * a stop, when the leave was asked for.  An event counts as cut once; an
 * event aired only while none of its frames went out unseen. */
TEST_F(Cache, FramesSentWhileThePictureIsAwayAreNotOnAir)
{
    block = test_block();
    block.add("short", 0, 10).add("short", 10, 10).add("short", 20, 10);
    ASSERT_NO_FATAL_FAILURE(cue_block(40));
    cache(&prg);
    prg.schd_state = SCHD_PLAYBACK;
    auto send = [&](int frames) {
        for (int i = 0; i < frames; i++) {
            cache(&prg);
            send_frame();
        }
    };
    send(2); /* before the take */
    prg.picture_taken = 1;
    send(6);
    EXPECT_EQ(prg.block_events_aired.load(), 1) << "event 1 seen so far";
    prg.picture_taken = 0; /* lost at the first event's frame 8 */
    send(7);
    EXPECT_EQ(prg.counters.events_cut.load(), 2u) << "events 1 and 2, each once";
    EXPECT_EQ(prg.block_events_aired.load(), 0) << "event 1 cut";
    prg.picture_taken = 1; /* back at the second event's frame 5 */
    send(5);
    EXPECT_EQ(prg.block_frames_on_air.load(), 13);
    EXPECT_EQ(prg.block_frames_off_air.load(), 7);
    EXPECT_EQ(prg.block_events_aired.load(), 0) << "event 2 cut too, though its end was seen";
    prg.picture_taken = 0;
    prg.f_stop = 1; /* the leave a stop asks for hides nothing */
    send(3);
    EXPECT_EQ(prg.block_frames_on_air.load(), 16);
    EXPECT_EQ(prg.block_frames_off_air.load(), 7);
    EXPECT_EQ(prg.counters.events_cut.load(), 2u);
    EXPECT_EQ(prg.block_events_aired.load(), 1) << "event 3 aired";
    /* A new cue starts the count afresh. */
    decue(&prg);
    ASSERT_EQ(cue(&prg), 1);
    EXPECT_EQ(prg.block_frames_on_air.load() + prg.block_frames_off_air.load(), 0);
    EXPECT_EQ(prg.block_events_aired.load(), 0);
    decue(&prg);
}

/* At a program stop the block halts before the switcher leaves: the output
 * holds the frame it has, no frame of the block goes out after the leave,
 * and what went out before it all counts as on air. */
TEST_F(Cache, AProgramStopHaltsTheBlockBeforeThePictureIsLeft)
{
    block = test_block();
    block.add("short", 0, 10);
    ASSERT_NO_FATAL_FAILURE(cue_block(40));
    cache(&prg);
    prg.schd_state = SCHD_PLAYBACK;
    prg.picture_taken = 1;
    long slot = -1;
    for (int i = 0; i < 3; i++)
        send_frame(&slot);
    EXPECT_EQ(slot, 2);
    cacheman_halt_for_stop(&prg);
    prg.picture_taken = 0; /* the stop's leave */
    std::vector<unsigned char> held = send_frame(&slot);
    EXPECT_EQ(slot, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(send_frame(&slot), held) << "the halted block's frame is held";
        EXPECT_EQ(slot, 3);
    }
    EXPECT_EQ(prg.playback_remain, 7);
    EXPECT_EQ(prg.block_frames_on_air.load(), 3);
    EXPECT_EQ(prg.block_frames_off_air.load(), 0);
    decue(&prg);
}

/* Cut a clip at frame `first`, or zero `count` frames from there on. */
void damage(const std::string& clip, int first, int count, bool cut)
{
    if (cut) {
        ASSERT_EQ(truncate(clip.c_str(), (off_t)first * DV_FRAME_SIZE), 0);
        return;
    }
    std::vector<unsigned char> zeros((size_t)count * DV_FRAME_SIZE, 0);
    int fd = open(clip.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, zeros.data(), zeros.size(), (off_t)first * DV_FRAME_SIZE), (ssize_t)zeros.size());
    close(fd);
}

/* A frame that cannot be loaded or is no PAL DV25 frame never leaves a slot
 * with what it held before: the block's last good frame stands in for it,
 * silenced, and each run of such frames is logged at the level err when it
 * starts and, with its count, when it ends.  The ring (8) is smaller than
 * the block (50), so every slot has held another frame before. */
TEST_F(Cache, UnloadableFramesHoldTheLastGoodFrameSilenced)
{
    struct {
        const char* name;
        int damage_at;  /* block frame played when the clip is damaged; -1 before the cue */
        int first_bad, bad_count;
        bool truncate;  /* cut the clip at first_bad; else zero the range */
    } cases[] = {
        {"clip cut while it plays", 20, 30, 20, true},
        {"zeroed range", 0, 10, 5, false},
        {"first frames of the in-point zeroed", -1, 0, 3, false},
    };
    std::vector<std::string> raw_md5 = ffmpeg_video_md5s(fixture_short_raw(), "-f dv");
    std::string black_md5;
    {
        std::vector<std::vector<unsigned char>> idle = {
            std::vector<unsigned char>(black_dv_frame(), black_dv_frame() + DV_FRAME_SIZE)};
        black_md5 = sent_frames_md5s(idle).at(0);
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        clip_dir own;
        std::string clip = own.dir.file("cut.raw");
        ASSERT_TRUE(write_file(clip, raw.data(), raw.size()));
        /* The clip's first frame stays good, so the cue accepts it; a block
         * that starts inside the damage plays from frame 1. */
        int in_point = c.first_bad == 0 ? 1 : 0;
        if (c.damage_at < 0) {
            ASSERT_NO_FATAL_FAILURE(damage(clip, in_point, c.bad_count - in_point, c.truncate));
        }
        start_ring_only(8, own.dir.path);
        log.clear();
        test_block b;
        b.add("cut", (uint32_t)in_point, (uint32_t)(50 - in_point));
        prg.current_block = b.get();
        ASSERT_EQ(cue(&prg), 1);
        cache(&prg);
        prg.schd_state = SCHD_PLAYBACK;
        std::vector<std::vector<unsigned char>> sent;
        for (int i = 0; prg.playback_remain > 0 && i < 100; i++) {
            if (i == c.damage_at) {
                ASSERT_NO_FATAL_FAILURE(damage(clip, c.first_bad, c.bad_count, c.truncate));
            }
            cache(&prg);
            sent.push_back(send_frame());
        }
        decue(&prg);
        ASSERT_EQ(sent.size(), (size_t)(50 - in_point));
        std::vector<std::string> got = sent_frames_md5s(sent);
        ASSERT_EQ(got.size(), sent.size());
        for (size_t g = 0; g < sent.size(); g++) {
            int k = (int)g + in_point; /* the clip frame due */
            bool bad = k >= c.first_bad && k < c.first_bad + c.bad_count;
            /* The last good frame before the damage; the idle frame when
             * the block has given none yet. */
            std::string want = !bad ? raw_md5[k] : c.first_bad > in_point ? raw_md5[c.first_bad - 1] : black_md5;
            EXPECT_EQ(got[g], want) << "block frame " << g;
            std::string sound = frame_sound(sent[g]);
            ASSERT_EQ(sound.size(), 7680u);
            if (bad)
                EXPECT_EQ(sound.find_first_not_of('\0'), std::string::npos) << "replaced frame " << g << " is silent";
            else
                EXPECT_NE(sound.find_first_not_of('\0'), std::string::npos) << "frame " << g << " has its sound";
        }
        int replaced = c.bad_count - (in_point > c.first_bad ? in_point - c.first_bad : 0);
        EXPECT_EQ(log.count("cache(): failed to load frame!", LOG_ERR), 1);
        EXPECT_EQ(log.count("cache(): failed to load frame!"), 1) << "logged once, at err";
        EXPECT_EQ(log.count("cache(): 'cut': " + std::to_string(replaced) + " frames replaced by the last good "
                            "frame, silenced",
                            LOG_ERR),
                  1);
        cacheman_ring_free(&prg);
    }
}

/* A ring of one slot never moves. */
TEST_F(Cache, OneSlotRingNeverMoves)
{
    block.add("short", 0, 5);
    ASSERT_NO_FATAL_FAILURE(play_block(1));
    for (int i = 0; i < 3; i++) {
        cache(&prg);
        EXPECT_EQ(raw_frame_index(send_frame(), raw), 0);
    }
    EXPECT_EQ(prg.playback_remain, 5);
    EXPECT_EQ(log.count("mark_active_frame_clear(): buffer underrun 1 frames!"), 3);
    decue(&prg);
}

/* Outside playback the ring does not move, and the idle frame is sent
 * until the first cue. */
TEST_F(Cache, IdleRingSendsTheBlackFrame)
{
    start(3);
    for (int state : {SCHD_IDLE, SCHD_CUE_INIT, SCHD_CUE_DONE, SCHD_POSTROLL, SCHD_PLAYBACK}) {
        prg.schd_state = state;
        long slot = -1;
        std::vector<unsigned char> f = send_frame(&slot);
        EXPECT_EQ(slot, 0);
        EXPECT_EQ(memcmp(f.data(), black_dv_frame(), DV_FRAME_SIZE), 0);
    }
}

/* A block cued and de-cued before its first fill: the pass finds a block of
 * zero frames and loads nothing. */
TEST_F(Cache, FillPassOfABlockWithoutFramesLoadsNothing)
{
    block.add("short", 0, 5);
    ASSERT_NO_FATAL_FAILURE(cue_block(4));
    decue(&prg);
    log.clear();
    cache(&prg);
    cache(&prg);
    EXPECT_EQ(log.count("failed to load"), 0);
    EXPECT_EQ(log.count("out of range"), 0);
    EXPECT_EQ(prg.cacheman_frames_loaded, 0);
    std::vector<unsigned char> f = send_frame();
    EXPECT_EQ(memcmp(f.data(), black_dv_frame(), DV_FRAME_SIZE), 0);
}

/* A new cue replaces the old block's frames from slot 0 on. */
TEST_F(Cache, NewCueRestartsTheRing)
{
    start(6);
    test_block first, second;
    first.add("short", 0, 20);
    second.add("short", 30, 10);
    prg.current_block = first.get();
    ASSERT_EQ(cue(&prg), 1);
    cache(&prg);
    prg.schd_state = SCHD_PLAYBACK;
    for (int i = 0; i < 4; i++)
        send_frame();
    prg.schd_state = SCHD_POSTROLL;
    decue(&prg);

    prg.current_block = second.get();
    ASSERT_EQ(cue(&prg), 1);
    prg.schd_state = SCHD_CUE_DONE;
    cache(&prg);
    EXPECT_EQ(prg.cacheman_frames_loaded, 6);
    EXPECT_EQ(prg.cacheman_frames_sent, 0);
    long slot = -1;
    EXPECT_EQ(raw_frame_index(send_frame(&slot), raw), 30);
    EXPECT_EQ(slot, 0);
    prg.schd_state = SCHD_PLAYBACK;
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(raw_frame_index(send_frame(), raw), 30 + k);
    decue(&prg);
}

/* ---- cueing ---- */

struct cue_case {
    const char* name;
    std::vector<schd_event_item> events; /* id, tc, dur */
    int ok;
    int playback_length;
    std::vector<int> event_length;
    std::vector<uint32_t> dur_after; /* the schedule's dur after the cue: as it was, the cue only reads it */
    std::vector<std::string> messages;
    std::vector<std::string> absent;
};

schd_event_item ev(const char* id, uint32_t tc, uint32_t dur)
{
    schd_event_item e{};
    snprintf(e.id, sizeof e.id, "%s", id);
    e.tc = tc;
    e.dur = dur;
    return e;
}

TEST_F(Cache, CueFitsEventsToTheirClips)
{
    const cue_case cases[] = {
        {"missing clip in the middle",
         {ev("short", 0, 10), ev("nothere", 0, 10), ev("avi", 5, 20)},
         1, 30, {10, 0, 20}, {10, 10, 20},
         {"cue: 'short' OK[50]", "cue: 'nothere' FAILED!", "cue: 'avi' OK[50]"}, {}},
        {"trimmed to the clip's end",
         {ev("long", 100, 100)},
         1, 60, {60}, {100},
         {"cue: 'long' FAIL! total frames=160, asked tc=100, dur=100 is over length",
          "cue: event with id 'long' trimmed to dur [60]"}, {}},
        {"in-point at the clip's end is dropped",
         {ev("short", 50, 5), ev("short", 0, 3)},
         1, 3, {0, 3}, {5, 3},
         {"cue: 'short' FAIL! total frames=50, asked tc=50, dur=5 is over length"}, {"trimmed"}},
        {"in-point far beyond any clip, dur wrapping 32 bits",
         {ev("short", 0xFFFFFFF0u, 0x20), ev("short", 0, 2)},
         1, 2, {0, 2}, {0x20, 2},
         {"is over length"}, {"trimmed"}},
        {"only clip missing: empty block",
         {ev("nothere", 0, 10)},
         0, 0, {0}, {10},
         {"cue: 'nothere' FAILED!", "cue: FAIL! empty block"}, {}},
        {"every duration 0",
         {ev("short", 0, 0)},
         0, 0, {0}, {0},
         {"cue: 'short' OK[50]", "cue: FAIL! empty block"}, {}},
        {"no events",
         {},
         0, 0, {}, {},
         {"cue: Fail! No 'events; in 'current_block'"}, {}},
    };
    start(4);
    for (const cue_case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        test_block b;
        b.events = c.events;
        prg.current_block = b.get();
        int fds = open_fds();
        ASSERT_EQ(cue(&prg), c.ok);
        for (const std::string& m : c.messages)
            EXPECT_TRUE(log.contains(m)) << m;
        for (const std::string& m : c.absent)
            EXPECT_FALSE(log.contains(m)) << m;
        EXPECT_EQ(schd_file_locked(), c.ok) << "held from a successful cue to its de-cue only";
        for (size_t i = 0; i < c.dur_after.size(); i++)
            EXPECT_EQ(b.events[i].dur, c.dur_after[i]) << "event " << i << ": the schedule's record was changed";
        if (c.ok) {
            EXPECT_EQ(prg.playback_length, c.playback_length);
            EXPECT_EQ(event_counts(prg.event_length), c.event_length);
            decue(&prg);
            EXPECT_EQ(schd_file_locked(), 0);
            EXPECT_EQ(prg.playback_length, 0);
            EXPECT_EQ(prg.events_cued, 0);
        }
        EXPECT_EQ(open_fds(), fds) << "no clip left open";
    }
}

TEST_F(Cache, CueWithoutCurrentBlockFails)
{
    start(4);
    prg.current_block = nullptr;
    EXPECT_EQ(cue(&prg), 0);
    EXPECT_TRUE(log.contains("cue: Fail! No 'current_block'"));
    EXPECT_EQ(schd_file_locked(), 0);
}

/* A later cue with more events publishes larger arrays; a reader's old
 * pointer stays readable (checked by ASan) and the new arrays are filled. */
TEST_F(Cache, LargerBlockGrowsTheEventArrays)
{
    start(4);
    test_block small, large;
    small.add("short", 0, 4);
    for (int i = 0; i < 40; i++)
        large.add("short", (uint32_t)i, 1);
    prg.current_block = small.get();
    ASSERT_EQ(cue(&prg), 1);
    std::atomic<int>* old_remain = prg.event_remain;
    decue(&prg);
    prg.current_block = large.get();
    ASSERT_EQ(cue(&prg), 1);
    EXPECT_NE(prg.event_remain.load(), old_remain);
    EXPECT_EQ(old_remain[0].load(), 4);
    EXPECT_EQ(event_counts(prg.event_length), std::vector<int>(40, 1));
    EXPECT_EQ(prg.playback_length, 40);
    decue(&prg);
}

/* Events that use the same clip share one opened source: the block holds
 * one file per clip, each event keeps its own in-point and length, and the
 * de-cue closes every clip once. */
TEST_F(Cache, EventsOfOneClipShareItsSource)
{
    start(64);
    int before = open_fds();
    frames_source* one_raw = open_frame_source(clips.dir.path.c_str(), "short");
    frames_source* one_avi = open_frame_source(clips.dir.path.c_str(), "avi");
    int per_clip = open_fds() - before;
    delete one_raw;
    delete one_avi;

    test_block b;
    for (int i = 0; i < 30; i++)
        b.add(i % 2 ? "avi" : "short", (uint32_t)(29 - i), 1);
    b.add("short", 50, 1); /* in-point at the end: left out, the clip stays shared */
    b.add("short", 7, 2);
    prg.current_block = b.get();
    ASSERT_EQ(cue(&prg), 1);
    EXPECT_EQ(open_fds() - before, per_clip) << "one opened file per clip, not per event";
    EXPECT_EQ(prg.playback_length, 32);

    prg.schd_state = SCHD_CUE_DONE;
    cache(&prg);
    prg.schd_state = SCHD_PLAYBACK;
    std::vector<int> raw_frames;
    for (int i = 0; i < 32; i++) {
        std::vector<unsigned char> f = send_frame();
        if (i % 2 == 0 && i < 30)
            raw_frames.push_back(raw_frame_index(f, raw));
        if (i >= 30)
            raw_frames.push_back(raw_frame_index(f, raw));
    }
    std::vector<int> want;
    for (int i = 0; i < 30; i += 2)
        want.push_back(29 - i);
    want.push_back(7);
    want.push_back(8);
    EXPECT_EQ(raw_frames, want) << "each event plays its own frames of the shared clip";
    decue(&prg);
    EXPECT_EQ(open_fds(), before) << "every clip closed, once (ASan would see a second close)";
}

/* A cue that runs out of descriptors says so, with the reason; and an exit
 * request stops a cue between two events. */
TEST_F(Cache, CueNamesRunningOutOfDescriptorsAndStopsOnExit)
{
    start(4);
    test_block b;
    b.add("short", 0, 5).add("avi", 0, 5);
    prg.current_block = b.get();

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit tight = saved;
    int lowest_free = dup(0);
    close(lowest_free);
    tight.rlim_cur = (rlim_t)lowest_free + 1; /* room for the raw clip only */
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int cued = cue(&prg);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(cued, 1);
    EXPECT_EQ(prg.playback_length, 5);
    EXPECT_TRUE(log.contains("cue: 'avi' FAILED! (Too many open files)"));
    decue(&prg);

    test_block many;
    for (int i = 0; i < 1000; i++)
        many.add(i % 2 ? "short" : "avi", 0, 1);
    prg.current_block = many.get();
    int before = open_fds();
    prg.f_exit = 1;
    log.clear();
    EXPECT_EQ(cue(&prg), 0);
    prg.f_exit = 0;
    EXPECT_EQ(log.count("cue: 'avi' OK"), 1) << "stopped after the first event";
    EXPECT_TRUE(log.contains("cue: Fail! the program is stopping"));
    EXPECT_EQ(schd_file_locked(), 0);
    EXPECT_EQ(open_fds(), before);
}

/* ---- the cache manager's pass ---- */

TEST_F(Cache, PassFollowsThePlayoutState)
{
    start(4);
    timeval now = {1700000000, 4200};
    test_block good, bad;
    good.add("short", 0, 10);
    bad.add("nothere", 0, 10);

    /* A failed cue clears f_cue and frees the schedule lock. */
    prg.current_block = bad.get();
    prg.schd_state = SCHD_CUE_INIT;
    prg.f_cue = 1;
    cacheman_pass(&prg, &now);
    EXPECT_TRUE(log.contains("loop_cacheman: cue() FAIL at 1700000000.004200"));
    EXPECT_EQ(prg.f_cue, 0);
    EXPECT_EQ(prg.f_cued, 0);
    EXPECT_EQ(schd_file_locked(), 0);

    /* A cue request is served once. */
    prg.current_block = good.get();
    prg.f_cue = 1;
    cacheman_pass(&prg, &now);
    cacheman_pass(&prg, &now);
    EXPECT_EQ(log.count("loop_cacheman: cue() OK at 1700000000.004200"), 1);
    EXPECT_EQ(prg.f_cued, 1);
    EXPECT_EQ(schd_file_locked(), 1);

    prg.schd_state = SCHD_CUE_DONE;
    cacheman_pass(&prg, &now);
    EXPECT_EQ(prg.cacheman_frames_loaded, 4);
    EXPECT_EQ(raw_frame_index(send_frame(), raw), 0);

    prg.schd_state = SCHD_POSTROLL;
    cacheman_pass(&prg, &now);
    cacheman_pass(&prg, &now);
    EXPECT_EQ(log.count("loop_cacheman: decue() at 1700000000.004200"), 1);
    EXPECT_EQ(prg.f_cued, 0);
    EXPECT_EQ(schd_file_locked(), 0);
    EXPECT_EQ(prg.playback_length, 0);
    /* The ring keeps its content after the de-cue. */
    EXPECT_EQ(raw_frame_index(send_frame(), raw), 0);
}

/* A block is cued with its ring ready: a play that comes right after the
 * cue, before the manager's next pass, sends the block from its first frame
 * and every frame of it once.  Cued after a block that played, so the ring
 * holds another block's frames until the cue sets it. */
TEST_F(Cache, PlayRightAfterTheCueSendsTheBlockFromItsStart)
{
    start(4);
    timeval now = {1700000000, 0};
    test_block before, b;
    before.add("short", 20, 8);
    b.add("short", 0, 10);
    struct {
        test_block* block;
        int first; /* the clip frame the block starts at */
    } const blocks[] = {{&before, 20}, {&b, 0}};
    for (const auto& c : blocks) {
        SCOPED_TRACE(c.first);
        prg.current_block = c.block->get();
        prg.schd_state = SCHD_CUE_INIT;
        prg.f_cued = 0;
        prg.f_cue = 1;
        cacheman_pass(&prg, &now);
        ASSERT_EQ(prg.f_cued, 1);
        /* Played at once: the output takes two frames before the next pass. */
        prg.schd_state = SCHD_PLAYBACK;
        std::vector<int> sent;
        sent.push_back(raw_frame_index(send_frame(), raw));
        sent.push_back(raw_frame_index(send_frame(), raw));
        int length = prg.playback_length;
        for (int i = 2; i < length + 2; i++) {
            cacheman_pass(&prg, &now);
            sent.push_back(raw_frame_index(send_frame(), raw));
        }
        std::vector<int> want;
        for (int k = 0; k < length + 2; k++)
            want.push_back(c.first + (k < length ? k : length - 1));
        EXPECT_EQ(sent, want);
        EXPECT_EQ(prg.playback_remain, 0);
        prg.schd_state = SCHD_POSTROLL;
        cacheman_pass(&prg, &now);
        ASSERT_EQ(prg.f_cued, 0);
    }
}

/* A block whose post-roll the manager never saw is given back before the
 * next cue, instead of the cue waiting forever for its own lock. */
TEST_F(Cache, MissedPostrollIsDecuedBeforeTheNextCue)
{
    start(4);
    timeval now = {1700000000, 0};
    test_block b;
    b.add("short", 0, 10);
    prg.current_block = b.get();
    prg.schd_state = SCHD_CUE_INIT;
    prg.f_cue = 1;
    cacheman_pass(&prg, &now);
    ASSERT_EQ(prg.f_cued, 1);
    /* The controller went on to the next block's cue: f_cued cleared. */
    prg.f_cued = 0;
    prg.f_cue = 1;
    cacheman_pass(&prg, &now);
    EXPECT_EQ(log.count("loop_cacheman: decue() at"), 1);
    EXPECT_EQ(log.count("loop_cacheman: cue() OK at"), 2);
    EXPECT_EQ(prg.f_cued, 1);
    /* And in idle a cued block is never kept. */
    prg.schd_state = SCHD_IDLE;
    cacheman_pass(&prg, &now);
    EXPECT_EQ(schd_file_locked(), 0);
}

/* The ring is set up and given back without any thread: twice in a row,
 * set up again over a ring that exists, and freed while a block is cued and
 * once more after that.  Under the address sanitizer a leak or a use of a
 * freed buffer fails the test. */
TEST_F(Cache, RingWithoutAThread)
{
    int threads = thread_count();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        set_defaults(&prg);
        snprintf(prg.cfg_video_path, sizeof prg.cfg_video_path, "%s", clips.dir.path.c_str());
        prg.cfg_cache_buffer_length = 3;
        ASSERT_EQ(cacheman_ring_init(&prg), 1);
        prg.cfg_cache_buffer_length = 4;
        ASSERT_EQ(cacheman_ring_init(&prg), 1);
        EXPECT_EQ(thread_count(), threads);
        EXPECT_EQ(prg.threads.cacheman.running, 0);

        long slot = -1;
        unsigned char* idle = get_active_frame(&prg, &slot);
        ASSERT_NE(idle, nullptr);
        EXPECT_EQ(memcmp(idle, black_dv_frame(), DV_FRAME_SIZE), 0) << "the ring starts with the idle frame";
        release_active_frame(&prg);

        test_block b;
        b.add("short", 0, 10);
        prg.current_block = b.get();
        ASSERT_EQ(cue(&prg), 1);
        cache(&prg);
        EXPECT_EQ(prg.cacheman_frames_loaded, 4) << "the second set-up's four slots";
        prg.schd_state = SCHD_PLAYBACK;
        EXPECT_EQ(raw_frame_index(send_frame(), raw), 0);
        EXPECT_EQ(schd_file_locked(), 1);

        cacheman_ring_free(&prg);
        EXPECT_EQ(schd_file_locked(), 0) << "the cued block is given back";
        EXPECT_EQ(prg.events_cued, 0);
        EXPECT_EQ(prg.event_remain.load(), nullptr);
        EXPECT_EQ(get_active_frame(&prg, &slot), nullptr);
        EXPECT_EQ(cue(&prg), 0) << "no ring, no cue";
        cacheman_ring_free(&prg);
        prg.schd_state = SCHD_IDLE;
        prg.current_block = nullptr;
    }
    EXPECT_EQ(thread_count(), threads);
}

/* A ring that cannot be had is a failed start with a message, not a crash. */
TEST(CacheStart, RefusesARingItCannotHave)
{
    struct {
        int slots;
        const char* message;
    } cases[] = {
        {0, "start_cacheman: a frame ring of 0 frames cannot hold a frame"},
        {-5, "start_cacheman: a frame ring of -5 frames cannot hold a frame"},
        {INT_MAX, "start_cacheman: unable to allocate a frame ring of 2147483647 frames (309237645312000 bytes)"},
    };
    for (auto& c : cases) {
        log_capture log;
        set_defaults(&prg);
        prg.cfg_cache_buffer_length = c.slots;
        EXPECT_EQ(start_cacheman(&prg), 0);
        EXPECT_EQ(prg.threads.cacheman.running, 0);
        EXPECT_EQ(stop_cacheman(&prg), 1);
        EXPECT_TRUE(log.contains(c.message)) << c.slots;
    }
}

} // namespace
