/*
 * test_frames_source.cpp -- the raw and AVI frame sources and the factory.
 * Clips are made with ffmpeg at test time (and type-1 files by our own
 * writer from ffmpeg's DV frames); what a source delivers is decoded by
 * ffmpeg and compared with the clip's own decoded frames and PCM.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "avi_writer.h"
#include "avifile.h"
#include "frames_source.h"
#include "frames_source_avi.h"
#include "frames_source_raw.h"
#include "korvane.h"
#include "log.h"
#include "testkit.h"

/* The DV frames of ffmpeg's raw fixture (50 frames, audio inside). */
static std::vector<avi_bytes> raw_frames()
{
    std::vector<unsigned char> raw = read_file(fixture_raw_dv());
    std::vector<avi_bytes> frames;
    for (size_t at = 0; at + DV_FRAME_SIZE <= raw.size(); at += DV_FRAME_SIZE)
        frames.emplace_back(raw.begin() + at, raw.begin() + at + DV_FRAME_SIZE);
    return frames;
}

/* Every frame the source offers, back to back, into `path` (a raw DV file
 * ffmpeg can read with -f dv). */
static bool deliver(frames_source* src, const std::string& path)
{
    std::vector<unsigned char> all, frame(DV_FRAME_SIZE);
    for (int k = 0; k < src->frames(); k++) {
        if (!src->load(frame.data(), k))
            return false;
        all.insert(all.end(), frame.begin(), frame.end());
    }
    return write_file(path, all.data(), all.size());
}

/* The PCM ffmpeg decodes from raw DV frames, as s16le stereo. */
static std::vector<unsigned char> dv_pcm(const std::string& path)
{
    std::string pcm = run_capture("ffmpeg -nostdin -hide_banner -loglevel error -f dv -i '" + path +
                                  "' -map 0:a -f s16le -c:a pcm_s16le - 2>/dev/null");
    return std::vector<unsigned char>(pcm.begin(), pcm.end());
}

static std::string write_avi(const temp_dir& dir, const std::string& name, const avi_layout& L)
{
    avi_bytes b = avi_build(L);
    std::string path = dir.file(name);
    write_file(path, b.data(), b.size());
    return path;
}

TEST(FramesSourceClips, DeliveredFramesDecodeLikeTheClip)
{
    temp_dir dir;
    avi_layout t1;
    t1.type1 = true;
    t1.video = raw_frames();
    ASSERT_GE(t1.video.size(), 40u);
    std::string type1 = write_avi(dir, "type1.avi", t1);
    /* The type-1 writer is checked by an independent reader first. */
    std::string probe = run_capture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + type1 + "'");
    ASSERT_NE(probe.find("dvvideo"), std::string::npos) << probe;

    struct {
        std::string path;
        bool avi;
        int type;
        int audio;
    } clips[] = {
        {fixture_type2_avi(), true, 2, AVI_AUDIO_PCM},
        {fixture_type2_noaudio_avi(), true, 2, AVI_AUDIO_AS_STORED},
        {type1, true, 1, AVI_AUDIO_AS_STORED},
        {fixture_raw_dv(), false, 0, 0},
    };
    for (auto& c : clips) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> expected = ffmpeg_video_md5s(c.path, c.avi ? "" : "-f dv");
        ASSERT_GE(expected.size(), 40u);
        frames_source* src;
        if (c.avi) {
            frames_source_avi* avi = new frames_source_avi(c.path.c_str());
            EXPECT_EQ(avi->type(), c.type);
            EXPECT_EQ(avi->audio(), c.audio);
            EXPECT_STREQ(avi->whoami(), "frame_source_avi");
            src = avi;
        } else {
            src = new frames_source_raw(c.path.c_str());
            EXPECT_STREQ(src->whoami(), "frames_source_raw");
        }
        ASSERT_EQ(src->ready(), 1);
        EXPECT_EQ(src->frames(), (int)expected.size());
        std::string out = dir.file("delivered.dv");
        ASSERT_TRUE(deliver(src, out));
        EXPECT_EQ(ffmpeg_video_md5s(out, "-f dv"), expected);
        delete src;
    }
}

TEST(FramesSourceAudio, Type2AudioEqualsTheClipPcmSampleForSample)
{
    /* ffmpeg writes audio in 4096-byte chunks: each frame's 7680 bytes come
     * from two or three of them. */
    avifile_object* avi = avifile_load(fixture_type2_avi().c_str());
    ASSERT_NE(avi, nullptr);
    EXPECT_EQ(avifile_chunk_length(avi, avi->audio_stream, 0), 4096u);
    avifile_close(avi);

    temp_dir dir;
    frames_source_avi src(fixture_type2_avi().c_str());
    ASSERT_EQ(src.frames(), 50);
    std::string out = dir.file("delivered.dv");
    ASSERT_TRUE(deliver(&src, out));
    /* ffmpeg ends the file with the 50th video frame, a little before the
     * end of the audio: the last frames are completed with silence. */
    std::vector<unsigned char> want = read_file(fixture_type2_pcm());
    ASSERT_GT(want.size(), 40u * 7680);
    ASSERT_LE(want.size(), 50u * 7680);
    want.resize(50 * 7680, 0);
    std::vector<unsigned char> got = dv_pcm(out);
    EXPECT_TRUE(got == want) << "decoded " << got.size() << " bytes";
}

/* 16-bit stereo samples numbered from `first`: left = n, right = -n. */
static avi_bytes ramp(int first, int samples)
{
    avi_bytes b;
    for (int i = 0; i < samples; i++) {
        int16_t l = (int16_t)(first + i), r = (int16_t)-(first + i);
        b.push_back((unsigned char)l);
        b.push_back((unsigned char)(l >> 8));
        b.push_back((unsigned char)r);
        b.push_back((unsigned char)(r >> 8));
    }
    return b;
}

TEST(FramesSourceAudio, ChunkLayoutsAndTheEndOfTheAudio)
{
    std::vector<avi_bytes> video = raw_frames();
    video.resize(4);
    struct {
        const char* name;
        std::vector<int> chunk_samples; /* audio chunks, in sample frames */
        int audible;                    /* samples before silence */
    } cases[] = {
        {"one chunk per frame", {1920, 1920, 1920, 1920}, 4 * 1920},
        {"two frames in a chunk, then one", {1920, 3840}, 3 * 1920},
        {"odd chunks across frames", {1000, 3001, 999, 1680, 1000}, 7680},
        {"audio shorter than one frame", {700}, 700},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        avi_layout L;
        L.video = video;
        int n = 1;
        for (int samples : c.chunk_samples) {
            L.audio.push_back(ramp(n, samples));
            n += samples;
        }
        temp_dir dir;
        frames_source_avi src(write_avi(dir, "a.avi", L).c_str());
        ASSERT_EQ(src.frames(), 4);
        ASSERT_EQ(src.audio(), AVI_AUDIO_PCM);
        ASSERT_TRUE(deliver(&src, dir.file("out.dv")));
        avi_bytes want = ramp(1, c.audible);
        want.resize(4 * 7680, 0);
        EXPECT_TRUE(dv_pcm(dir.file("out.dv")) == want);
    }
}

TEST(FramesSourceAudio, AudioLibdvCannotTakeBecomesSilence)
{
    std::vector<avi_bytes> video = raw_frames();
    video.resize(2);
    struct {
        const char* name;
        void (*tweak)(avi_layout&);
    } cases[] = {
        {"no format chunk", [](avi_layout& L) { L.audio_format = false; }},
        {"frame time 0", [](avi_layout& L) { L.usec_per_frame = 0; }},
        {"frame time above a second", [](avi_layout& L) { L.usec_per_frame = 1000001; }},
        {"NTSC frame time: fewer samples than a PAL frame carries", [](avi_layout& L) { L.usec_per_frame = 33367; }},
        {"byte rate below the frame rate", [](avi_layout& L) { L.byte_rate = 20; }},
        {"odd bytes per frame", [](avi_layout& L) { L.byte_rate = 25 * 7681; }},
        {"more than the record holds", [](avi_layout& L) { L.byte_rate = 25 * 16000; }},
        {"8-bit mono", [](avi_layout& L) { L.bits = 8, L.channels = 1, L.block_align = 1, L.byte_rate = 48000; }},
        /* libdv reads mono as if it were stereo pairs: noise, not sound. */
        {"16-bit mono", [](avi_layout& L) { L.channels = 1, L.block_align = 2, L.byte_rate = 96000; }},
        {"not PCM", [](avi_layout& L) { L.format_tag = 0x55; }},
        {"22.05 kHz", [](avi_layout& L) { L.rate = 22050, L.byte_rate = 88200; }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        avi_layout L;
        L.video = video;
        L.audio = {ramp(1000, 1920), ramp(3000, 1920)};
        c.tweak(L);
        temp_dir dir;
        log_capture log;
        frames_source_avi src(write_avi(dir, "a.avi", L).c_str());
        ASSERT_EQ(src.frames(), 2);
        EXPECT_EQ(src.audio(), AVI_AUDIO_SILENCE);
        EXPECT_TRUE(log.contains("frames get silence"));
        ASSERT_TRUE(deliver(&src, dir.file("out.dv")));
        EXPECT_TRUE(dv_pcm(dir.file("out.dv")) == avi_bytes(2 * 7680, 0));
    }
}

TEST(FramesSourceAvi, FramesCountsOnlyWhatTheFileDelivers)
{
    std::vector<avi_bytes> video = raw_frames();
    video.resize(5);
    struct {
        const char* name;
        uint32_t total;
        int short_chunk; /* index of a chunk cut to 143999 bytes, -1 none */
        size_t cut_bytes; /* bytes cut from the end of the file */
        int frames;
    } cases[] = {
        {"header says 100, index has 5", 100, -1, 0, 5},
        {"header says 3", 3, -1, 0, 3},
        {"a short chunk ends the clip", 0, 3, 0, 3},
        {"file cut inside the last chunk", 0, -1, 0, 4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        avi_layout L;
        L.video = video;
        L.total_frames = c.total;
        if (c.short_chunk >= 0)
            L.video[c.short_chunk].resize(DV_FRAME_SIZE - 1);
        avi_bytes b = avi_build(L);
        if (!strcmp(c.name, "file cut inside the last chunk"))
            b.resize(avi_last_marks().movi_list + 12 + 4 * (DV_FRAME_SIZE + 8) + 1000);
        temp_dir dir;
        write_file(dir.file("a.avi"), b.data(), b.size());
        frames_source_avi src(dir.file("a.avi").c_str());
        ASSERT_EQ(src.frames(), c.frames);
        std::vector<unsigned char> frame(DV_FRAME_SIZE);
        for (int k = 0; k < c.frames; k++) {
            ASSERT_EQ(src.load(frame.data(), k), 1) << k;
            EXPECT_TRUE(frame == L.video[k]) << k;
        }
        EXPECT_EQ(src.load(frame.data(), c.frames), 0);
    }
}

TEST(FramesSourceAvi, NotPlayable)
{
    avi_layout L;
    L.video = raw_frames();
    L.video.resize(2);
    L.handler = "DVSD";
    temp_dir dir;
    frames_source_avi upper(write_avi(dir, "upper.avi", L).c_str());
    EXPECT_EQ(upper.ready(), 0);
    frames_source_avi missing(dir.file("none.avi").c_str());
    EXPECT_EQ(missing.ready(), 0);
    frames_source_avi raw(fixture_raw_dv().c_str());
    EXPECT_EQ(raw.ready(), 0);
}

/* A failed load leaves the destination exactly as it was, for both kinds:
 * the file shrinks under an open source. */
TEST(FramesSourceLoad, FailedLoadLeavesNoPartialFrame)
{
    temp_dir dir;
    avi_layout L;
    L.video = raw_frames();
    L.video.resize(3);
    std::string avi = write_avi(dir, "a.avi", L);
    std::string raw = dir.file("a.raw");
    std::vector<unsigned char> all;
    for (auto& f : L.video)
        all.insert(all.end(), f.begin(), f.end());
    write_file(raw, all.data(), all.size());

    frames_source_avi a(avi.c_str());
    frames_source_raw r(raw.c_str());
    for (frames_source* src : {(frames_source*)&a, (frames_source*)&r}) {
        SCOPED_TRACE(src->whoami());
        ASSERT_EQ(src->frames(), 3);
    }
    ASSERT_EQ(truncate(avi.c_str(), (off_t)avi_last_marks().movi_list + 12 + 2 * (DV_FRAME_SIZE + 8) + 5000), 0);
    ASSERT_EQ(truncate(raw.c_str(), 2 * DV_FRAME_SIZE + 5000), 0);
    for (frames_source* src : {(frames_source*)&a, (frames_source*)&r}) {
        SCOPED_TRACE(src->whoami());
        std::vector<unsigned char> frame(DV_FRAME_SIZE, 0xa5);
        EXPECT_EQ(src->load(frame.data(), 2), 0);
        EXPECT_TRUE(frame == std::vector<unsigned char>(DV_FRAME_SIZE, 0xa5));
        EXPECT_EQ(src->load(frame.data(), 1), 1);
        EXPECT_TRUE(frame == L.video[1]);
        EXPECT_EQ(src->load(frame.data(), -1), 0);
        EXPECT_EQ(src->load(frame.data(), 3), 0);
        EXPECT_TRUE(frame == L.video[1]);
    }
}

/* The first `n` frames of the raw fixture, back to back. */
static std::vector<unsigned char> dv_frames(size_t n)
{
    std::vector<unsigned char> raw = read_file(fixture_raw_dv());
    raw.resize(n * DV_FRAME_SIZE);
    return raw;
}

TEST(FramesSourceRaw, Sizes)
{
    struct {
        size_t size;
        int frames;
    } cases[] = {{0, 0}, {143999, 0}, {144000, 1}, {288001, 2}};
    temp_dir dir;
    std::vector<unsigned char> frames = dv_frames(3);
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<unsigned char> data(frames.begin(), frames.begin() + c.size);
        write_file(dir.file("x.raw"), c.size ? data.data() : (const void*)"", data.size());
        frames_source_raw src(dir.file("x.raw").c_str());
        EXPECT_EQ(src.frames(), c.frames);
        EXPECT_EQ(src.ready(), c.frames > 0);
        std::vector<unsigned char> frame(DV_FRAME_SIZE);
        for (int k = 0; k < c.frames; k++) {
            ASSERT_EQ(src.load(frame.data(), k), 1);
            EXPECT_EQ(memcmp(frame.data(), &frames[k * DV_FRAME_SIZE], DV_FRAME_SIZE), 0);
        }
    }
    frames_source_raw missing(dir.file("missing.raw").c_str());
    EXPECT_EQ(missing.ready(), 0);
}

TEST(FramesSourceRaw, RepeatedLoadComesFromTheCache)
{
    temp_dir dir;
    std::vector<unsigned char> data = dv_frames(2);
    write_file(dir.file("x.raw"), data.data(), data.size());
    frames_source_raw src(dir.file("x.raw").c_str());
    std::vector<unsigned char> a(DV_FRAME_SIZE), b(DV_FRAME_SIZE);
    ASSERT_EQ(src.load(a.data(), 1), 1);
    /* With the file emptied, only the cached frame can still load. */
    ASSERT_EQ(truncate(dir.file("x.raw").c_str(), 0), 0);
    EXPECT_EQ(src.load(b.data(), 1), 1);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(src.load(b.data(), 0), 0);
}

TEST(FramesSourceFactory, ChoosesAndRefuses)
{
    temp_dir dir;
    std::string video = dir.file("video");
    ASSERT_EQ(mkdir(video.c_str(), 0755), 0);
    std::vector<avi_bytes> frames = raw_frames();
    avi_layout L;
    L.video = {frames[0], frames[1], frames[2]};
    avi_bytes avi = avi_build(L);
    std::vector<unsigned char> raw2 = dv_frames(2), short_raw(143999, 1), not_avi(4000, 'x');

    auto put = [&](const std::string& name, const std::vector<unsigned char>& data) {
        write_file(video + "/" + name, data.data(), data.size());
    };
    put("both.avi", avi);
    put("both.raw", raw2);
    put("badavi.avi", not_avi);
    put("badavi.raw", raw2);
    put("onlyraw.raw", raw2);
    put("short.raw", short_raw);
    /* Clips outside the clip directory that a crafted id could reach. */
    write_file(dir.file("outside.raw"), raw2.data(), raw2.size());
    ASSERT_EQ(mkdir((video + "/sub").c_str(), 0755), 0);
    put("sub/inner.raw", raw2);
    put("..raw", raw2);  /* what "." + ".raw" would name */
    put("...raw", raw2); /* what ".." + ".raw" would name */
    /* Named pipes named like clips: opening one for reading would wait for a
     * writer forever; they must be refused like missing files. */
    ASSERT_EQ(mkfifo((video + "/pipe.avi").c_str(), 0644), 0);
    put("pipe.raw", raw2);
    ASSERT_EQ(mkfifo((video + "/onlypipe.raw").c_str(), 0644), 0);

    struct {
        std::string id;
        const char* whoami; /* null: no source */
        int frames;
    } cases[] = {
        {"both", "frame_source_avi", 3},
        {"badavi", "frames_source_raw", 2},
        {"onlyraw", "frames_source_raw", 2},
        {"pipe", "frames_source_raw", 2},
        {"onlypipe", nullptr, 0},
        {"short", nullptr, 0},
        {"missing", nullptr, 0},
        {"../outside", nullptr, 0},
        {"sub/inner", nullptr, 0},
        {".", nullptr, 0},
        {"..", nullptr, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.id.substr(0, 40));
        frames_source* src = open_frame_source(video.c_str(), c.id.c_str());
        if (!c.whoami) {
            EXPECT_EQ(src, nullptr);
            delete src;
            continue;
        }
        ASSERT_NE(src, nullptr);
        EXPECT_STREQ(src->whoami(), c.whoami);
        EXPECT_EQ(src->frames(), c.frames);
        delete src;
    }
    EXPECT_EQ(open_frame_source(video.c_str(), nullptr), nullptr);
    EXPECT_EQ(open_frame_source(nullptr, "both"), nullptr);
}

/* The factory opens from the directory it is given, whatever the instance
 * record names and whichever directory it opened from before. */
TEST(FramesSourceFactory, OpensFromTheDirectoryItIsGiven)
{
    temp_dir dir;
    std::vector<unsigned char> raw = dv_frames(3);
    struct {
        std::string path;
        int frames;
    } dirs[] = {{dir.file("a"), 2}, {dir.file("b"), 3}, {dir.file("elsewhere"), 1}};
    for (auto& d : dirs) {
        ASSERT_EQ(mkdir(d.path.c_str(), 0755), 0);
        ASSERT_TRUE(write_file(d.path + "/clip.raw", raw.data(), (size_t)d.frames * DV_FRAME_SIZE));
    }
    snprintf(prg.cfg_video_path, sizeof prg.cfg_video_path, "%s", dirs[2].path.c_str());
    for (int pass : {0, 1, 0, 1}) {
        SCOPED_TRACE(dirs[pass].path);
        frames_source* src = open_frame_source(dirs[pass].path.c_str(), "clip");
        ASSERT_NE(src, nullptr);
        EXPECT_EQ(src->frames(), dirs[pass].frames);
        delete src;
    }
    /* A clip only the instance's directory holds is not found elsewhere. */
    ASSERT_TRUE(write_file(dirs[2].path + "/only.raw", raw.data(), DV_FRAME_SIZE));
    EXPECT_EQ(open_frame_source(dirs[0].path.c_str(), "only"), nullptr);
}

TEST(FramesSourceFactory, PathsLongerThan1023CharactersAreRefused)
{
    /* A clip directory deep enough that "<dir>/<id>.raw" is 1023 characters
     * for a four-letter id: one letter more is refused, though the file
     * exists. */
    temp_dir dir;
    std::string video = dir.path;
    while (video.size() + 1 + 200 + 1 + 9 < 1023) {
        video += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(video.c_str(), 0755), 0);
    }
    std::string last(1023 - video.size() - 1 - 9, 'e');
    video += "/" + last;
    ASSERT_EQ(mkdir(video.c_str(), 0755), 0);
    ASSERT_EQ(video.size() + strlen("/clip.raw"), 1023u);

    std::vector<unsigned char> raw = dv_frames(1);
    write_file(video + "/clip.raw", raw.data(), raw.size());
    write_file(video + "/clipx.raw", raw.data(), raw.size());
    frames_source* fits = open_frame_source(video.c_str(), "clip");
    EXPECT_NE(fits, nullptr);
    delete fits;
    EXPECT_EQ(open_frame_source(video.c_str(), "clipx"), nullptr);
}
