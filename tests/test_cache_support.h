/*
 * test_cache_support.h -- what the frame cache tests share: a clip
 * directory of real DV clips made with ffmpeg, blocks built by hand, the
 * frame ring set up without its thread, a stand-in for the DV output's
 * consumer protocol, and ways to tell which clip frame a sent frame is.
 */
#ifndef KORVANE_TEST_CACHE_SUPPORT_H
#define KORVANE_TEST_CACHE_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cacheman.h"
#include "korvane.h"
#include "pal.h"
#include "testkit.h"

/* A PAL DV type-2 AVI of `frames` frames of ffmpeg's test picture (each
 * frame different), with 48 kHz stereo PCM. */
inline std::string fixture_long_avi(int frames)
{
    std::string seconds = std::to_string(frames / 25.0);
    return fixture("cache_" + std::to_string(frames) + ".avi",
                   "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=720x576:rate=25 "
                   "-f lavfi -i 'sine=frequency=440:sample_rate=48000,aeval=val(0)|0.5*val(0):c=stereo' "
                   "-frames:v " + std::to_string(frames) + " -t " + seconds +
                       " -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ar 48000 -f avi {}");
}

/* A raw DV file of exactly 50 frames of the same kind.  (ffmpeg's DV muxer
 * stops short of the last frames when the audio runs out with the video,
 * so more are made and the file is cut to 50.) */
inline std::string fixture_short_raw()
{
    return fixture("cache_50.raw",
                   "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=720x576:rate=25 "
                   "-f lavfi -i 'sine=frequency=440:sample_rate=48000,aeval=val(0)|0.5*val(0):c=stereo' "
                   "-frames:v 60 -t 2.4 -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ar 48000 -f dv - 2>/dev/null "
                   "| head -c 7200000 > {}");
}

/* A clip directory whose clips are links to fixtures. */
struct clip_dir {
    temp_dir dir;
    void add(const std::string& id, const std::string& fixture_path, const std::string& ext)
    {
        std::string link = dir.file(id + ext);
        ASSERT_EQ(symlink(fixture_path.c_str(), link.c_str()), 0) << link;
    }
};

/* A schedule block built by hand. */
struct test_block {
    std::vector<schd_event_item> events;
    schd_block_item block{};

    test_block& add(const char* id, uint32_t tc, uint32_t dur)
    {
        schd_event_item e{};
        snprintf(e.id, sizeof e.id, "%s", id);
        snprintf(e.title, sizeof e.title, "event %s", id);
        e.tc = tc;
        e.dur = dur;
        events.push_back(e);
        return *this;
    }
    schd_block_item* get()
    {
        snprintf(block.title, sizeof block.title, "test block");
        block.events_count = (int32_t)events.size();
        block.events = events.empty() ? nullptr : events.data();
        return &block;
    }
};

/* The frame cache with `slots` slots and clips from `video_dir`, without
 * its thread: the test drives cue, cache and the consumer side itself, and
 * gives the ring back with cacheman_ring_free. */
inline void start_ring_only(int slots, const std::string& video_dir)
{
    set_defaults(&prg);
    prg.cfg_cache_buffer_length = slots;
    snprintf(prg.cfg_video_path, sizeof prg.cfg_video_path, "%s", video_dir.c_str());
    ASSERT_EQ(cacheman_ring_init(&prg), 1);
}

/* One frame as the DV output sends it: get, copy, release, mark. */
inline std::vector<unsigned char> send_frame(long* slot = nullptr)
{
    long k = -1;
    unsigned char* p = get_active_frame(&prg, &k);
    std::vector<unsigned char> copy(p, p + DV_FRAME_SIZE);
    release_active_frame(&prg);
    mark_active_frame_clear(&prg);
    if (slot)
        *slot = k;
    return copy;
}

/* Index of `frame` among the frames of a raw DV file's bytes, or -1. */
inline int raw_frame_index(const std::vector<unsigned char>& frame, const std::vector<unsigned char>& raw)
{
    for (size_t k = 0; (k + 1) * DV_FRAME_SIZE <= raw.size(); k++)
        if (memcmp(frame.data(), raw.data() + k * DV_FRAME_SIZE, DV_FRAME_SIZE) == 0)
            return (int)k;
    return -1;
}

/* Per-frame video MD5s of frames sent, decoded by ffmpeg from a DV stream. */
inline std::vector<std::string> sent_frames_md5s(const std::vector<std::vector<unsigned char>>& frames)
{
    temp_dir dir;
    std::vector<unsigned char> stream;
    for (const auto& f : frames)
        stream.insert(stream.end(), f.begin(), f.end());
    std::string path = dir.file("sent.dv");
    EXPECT_TRUE(write_file(path, stream.data(), stream.size()));
    return ffmpeg_video_md5s(path, "-f dv");
}

/* The sound of one frame as ffmpeg decodes it: 1920 stereo 16-bit samples. */
inline std::string frame_sound(const std::vector<unsigned char>& frame)
{
    temp_dir dir;
    std::string path = dir.file("one.dv");
    EXPECT_TRUE(write_file(path, frame.data(), frame.size()));
    return run_capture("ffmpeg -nostdin -hide_banner -loglevel error -f dv -i '" + path +
                       "' -map 0:a -f s16le -c:a pcm_s16le - 2>/dev/null");
}

#endif
