/*
 * test_ingest.cpp -- the parts of korvane-ingest that can be judged alone:
 * the AVI writer (files of several RIFF forms read back by korvane's own
 * reader and frame source and by ffmpeg), the QC text stored in the file,
 * the black/silence/still detection at its thresholds, the true-peak
 * limiter (measured by libebur128), and the writer thread against the same
 * work done on one thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "avifile.h"
#include "dvframe.h"
#include "frames_source_avi.h"
#include "ingest_avi.h"
#include "ingest_dvenc.h"
#include "ingest_loudness.h"
#include "ingest_qc.h"
#include "ingest_writer.h"
#include "testkit.h"

typedef std::vector<unsigned char> bytes;

/* FFmpeg's libraries are not built for ThreadSanitizer: what their own
 * slice threads write (through memset and memcpy, which the sanitizer
 * intercepts) is handed back through atomics it cannot see, and would be
 * reported as races.  Under ThreadSanitizer their intercepted calls are
 * left out; every access of our own code, and our threads, are judged. */
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libavcodec.so\n"
           "called_from_lib:libavutil.so\n"
           "called_from_lib:libswscale.so\n";
}


static std::vector<bytes> dv_frames(size_t count)
{
    std::vector<unsigned char> raw = read_file(fixture_raw_dv());
    std::vector<bytes> frames;
    for (size_t at = 0; at + DV_FRAME_SIZE <= raw.size() && frames.size() < count; at += DV_FRAME_SIZE)
        frames.emplace_back(raw.begin() + at, raw.begin() + at + DV_FRAME_SIZE);
    return frames;
}

/* Frame k's sound: a ramp that differs from frame to frame. */
static bytes frame_pcm(int k)
{
    bytes pcm(7680);
    for (int i = 0; i < 3840; i++) {
        int16_t v = (int16_t)(k * 100 + i - 2000);
        pcm[2 * i] = (unsigned char)(v & 0xff);
        pcm[2 * i + 1] = (unsigned char)((uint16_t)v >> 8);
    }
    return pcm;
}

/* Write `frames` with their sound into `path`; the writer's result. */
static int write_clip(const std::string& path, const std::vector<bytes>& frames, uint32_t riff_limit,
                      const char* qc)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    int err = 0;
    ingest_avi* w = ingest_avi_open(fd, riff_limit, &err);
    EXPECT_NE(w, nullptr);
    for (size_t k = 0; w && !err && k < frames.size(); k++)
        err = ingest_avi_frame(w, frames[k].data(), frame_pcm((int)k).data());
    if (w && !err)
        err = ingest_avi_finish(w, "korvane-ingest", qc);
    ingest_avi_close(w);
    close(fd);
    return err;
}

class IngestAvi : public ::testing::TestWithParam<uint32_t> {};

/* One RIFF form, and forms of about 1 MB (seven frames each). */
INSTANTIATE_TEST_SUITE_P(RiffLimits, IngestAvi, ::testing::Values(INGEST_AVI_RIFF_LIMIT, 1u << 20));

TEST_P(IngestAvi, KorvaneAndFfmpegReadEveryFrameAndItsSound)
{
    temp_dir dir;
    std::vector<bytes> frames = dv_frames(50);
    ASSERT_EQ(frames.size(), 50u);
    std::string path = dir.file("clip.avi");
    ASSERT_EQ(write_clip(path, frames, GetParam(), "kvqc=1 frames=50"), 0);

    avifile_object* avi = avifile_load(path.c_str());
    ASSERT_NE(avi, nullptr);
    bool multi = GetParam() < INGEST_AVI_RIFF_LIMIT;
    EXPECT_EQ(avi->riff_count > 1, multi) << avi->riff_count;
    EXPECT_EQ(avi->index_kind[0], AVIFILE_INDEX_ODML);
    EXPECT_EQ(avifile_total_frames(avi), 50u);
    bytes chunk(DV_FRAME_SIZE), sound(7680);
    for (int k = 0; k < 50; k++) {
        ASSERT_TRUE(avifile_chunk_read(avi, 0, k, 0, chunk.data(), chunk.size())) << k;
        EXPECT_EQ(chunk, frames[k]) << "video chunk " << k;
        ASSERT_TRUE(avifile_chunk_read(avi, 1, k, 0, sound.data(), sound.size())) << k;
        EXPECT_EQ(sound, frame_pcm(k)) << "audio chunk " << k;
    }
    avifile_close(avi);

    frames_source_avi source(path.c_str());
    EXPECT_EQ(source.type(), 2);
    EXPECT_EQ(source.audio(), AVI_AUDIO_PCM);
    EXPECT_EQ(source.frames(), 50);

    /* ffmpeg, on its own reading of the indexes: every picture, and the
     * sound byte for byte. */
    EXPECT_EQ(ffmpeg_video_md5s(path).size(), 50u);
    std::string pcm = run_capture("ffmpeg -nostdin -hide_banner -loglevel error -i '" + path +
                                  "' -map 0:a -c:a copy -f s16le - 2>/dev/null");
    std::string expected;
    for (int k = 0; k < 50; k++) {
        bytes p = frame_pcm(k);
        expected.append((const char*)p.data(), p.size());
    }
    EXPECT_TRUE(pcm == expected) << pcm.size() << " bytes of sound";

    char qc[128];
    ASSERT_EQ(ingest_avi_read_qc(path.c_str(), qc, sizeof qc), 1);
    EXPECT_STREQ(qc, "kvqc=1 frames=50");
}

TEST(IngestAviQc, AbsentOrDamagedInfoReadsAsNone)
{
    temp_dir dir;
    std::vector<bytes> frames = dv_frames(3);
    std::string path = dir.file("none.avi");
    ASSERT_EQ(write_clip(path, frames, INGEST_AVI_RIFF_LIMIT, nullptr), 0);
    char qc[64];
    EXPECT_EQ(ingest_avi_read_qc(path.c_str(), qc, sizeof qc), 0);
    EXPECT_EQ(ingest_avi_read_qc(fixture_type2_avi().c_str(), qc, sizeof qc), 0);
    EXPECT_EQ(ingest_avi_read_qc(dir.file("missing.avi").c_str(), qc, sizeof qc), 0);

    /* A text longer than the room is cut, and reads back cut. */
    std::string long_text(5000, 'x');
    ASSERT_EQ(write_clip(path, frames, INGEST_AVI_RIFF_LIMIT, long_text.c_str()), 0);
    char big[8192];
    ASSERT_EQ(ingest_avi_read_qc(path.c_str(), big, sizeof big), 1);
    EXPECT_GT(strlen(big), 1000u);
    EXPECT_LT(strlen(big), (size_t)INGEST_AVI_INFO_ROOM);
    /* The file still plays. */
    frames_source_avi source(path.c_str());
    EXPECT_EQ(source.frames(), 3);

    /* An INFO list whose size runs past the file is not followed. */
    bytes data = read_file(path);
    std::string text((const char*)data.data(), data.size());
    size_t info = text.find("LIST");
    info = text.find("LIST", info + 4); /* past hdrl's: the strl lists */
    while (info != std::string::npos && text.compare(info + 8, 4, "INFO") != 0)
        info = text.find("LIST", info + 4);
    ASSERT_NE(info, std::string::npos);
    data[info + 4] = data[info + 5] = data[info + 6] = 0xff;
    data[info + 7] = 0x7f;
    ASSERT_TRUE(write_file(path, data.data(), data.size()));
    EXPECT_EQ(ingest_avi_read_qc(path.c_str(), big, sizeof big), 0);
}

/* ---- QC ---------------------------------------------------------------- */

static std::vector<uint8_t> picture(int background, int bright_share_percent)
{
    std::vector<uint8_t> luma(720 * 576, (uint8_t)background);
    size_t bright = luma.size() * bright_share_percent / 100;
    for (size_t i = 0; i < bright; i++)
        luma[i] = 200;
    return luma;
}

TEST(IngestQc, BlackAtItsThresholds)
{
    struct {
        int luma, bright_percent;
        bool black;
    } cases[] = {
        {16, 0, true},  {37, 0, true},  {38, 0, false}, /* 10 % of white: 16 + 21.9 */
        {16, 1, true},  {16, 2, true},  {16, 3, false}, /* 98 % of the picture */
        {235, 0, false},
    };
    for (const auto& c : cases) {
        ingest_qc* q = ingest_qc_new(ingest_qc_limits());
        std::vector<uint8_t> luma = picture(c.luma, c.bright_percent);
        ingest_qc_picture(q, luma.data(), 720, 720, 576);
        ingest_qc_result r;
        ingest_qc_finish(q, r);
        EXPECT_EQ(r.head_black == 1, c.black) << "luma " << c.luma << ", " << c.bright_percent << " % bright";
        ingest_qc_free(q);
    }
}

TEST(IngestQc, SilenceAtItsThreshold)
{
    /* -50 dBFS is 103.6 of 32768. */
    struct {
        int16_t peak;
        bool silent;
    } cases[] = {{0, true}, {103, true}, {-103, true}, {104, false}, {-104, false}, {32767, false}};
    for (const auto& c : cases) {
        ingest_qc* q = ingest_qc_new(ingest_qc_limits());
        std::vector<int16_t> pcm(3840, 0);
        pcm[1234] = c.peak;
        ingest_qc_sound(q, pcm.data(), 1920);
        ingest_qc_result r;
        ingest_qc_finish(q, r);
        EXPECT_EQ(r.head_silence == 1, c.silent) << c.peak;
        ingest_qc_free(q);
    }
}

TEST(IngestQc, HeadTailAndStillStretches)
{
    ingest_qc* q = ingest_qc_new(ingest_qc_limits());
    std::vector<uint8_t> black = picture(16, 0), grey = picture(128, 0);
    std::vector<int16_t> quiet(3840, 0), loud(3840, 5000);
    /* 3 black, 1 moving, 26 still (a stretch longer than a second), 1
     * moving, 25 still (a second only), 2 black; silence 4 at the head, 1
     * at the tail. */
    int frame = 0;
    auto add = [&](const std::vector<uint8_t>& luma, bool silent) {
        ingest_qc_picture(q, luma.data(), 720, 720, 576);
        ingest_qc_sound(q, silent ? quiet.data() : loud.data(), 1920);
        frame++;
    };
    for (int i = 0; i < 3; i++)
        add(black, true);
    std::vector<uint8_t> moving = picture(100, 0);
    add(moving, true);
    for (int i = 0; i < 26; i++)
        add(grey, false);
    moving[5000] = 255;
    for (int i = 0; i < 5000; i++)
        moving[i] = 250;
    add(moving, false);
    for (int i = 0; i < 25; i++)
        add(picture(60, 0), false);
    add(black, false);
    add(black, true);
    ingest_qc_result r;
    ingest_qc_finish(q, r);
    ingest_qc_free(q);
    EXPECT_EQ(r.frames, (uint32_t)frame);
    EXPECT_EQ(r.head_black, 3u);
    EXPECT_EQ(r.head_silence, 4u);
    EXPECT_EQ(r.tail_black, 2u);
    EXPECT_EQ(r.tail_silence, 1u);
    ASSERT_EQ(r.frozen.size(), 1u);
    EXPECT_EQ(r.frozen[0].start, 4u);
    EXPECT_EQ(r.frozen[0].frames, 26u);
}

TEST(IngestQc, StoredTextReadsBack)
{
    ingest_qc_result r;
    r.frames = 1500;
    r.aspect_wide = 1;
    r.before = {-14.25, 6.5, -0.3};
    r.after = {-23.04, 6.1, -1.4};
    r.gain_db = -8.8;
    r.limited = 1;
    r.normalised = 1;
    r.head_black = 12;
    r.head_silence = 25;
    r.tail_black = 1;
    r.tail_silence = 3;
    r.frozen = {{100, 30}, {900, 75}};
    r.decode_errors = {7, 8};
    ingest_qc_result back;
    ASSERT_EQ(ingest_qc_parse(ingest_qc_info(r).c_str(), back), 1) << ingest_qc_info(r);
    EXPECT_EQ(back.frames, 1500u);
    EXPECT_EQ(back.aspect_wide, 1);
    EXPECT_NEAR(back.after.integrated, -23.0, 0.051);
    EXPECT_NEAR(back.after.true_peak, -1.4, 0.051);
    EXPECT_NEAR(back.before.integrated, -14.2, 0.051);
    EXPECT_EQ(back.limited, 1);
    EXPECT_EQ(back.head_black, 12u);
    EXPECT_EQ(back.head_silence, 25u);
    EXPECT_EQ(back.tail_black, 1u);
    EXPECT_EQ(back.tail_silence, 3u);
    ASSERT_EQ(back.frozen.size(), 2u);
    EXPECT_EQ(back.frozen[1].start, 900u);
    EXPECT_EQ(back.frozen[1].frames, 75u);
    EXPECT_EQ(back.decode_errors, (std::vector<uint32_t>{7, 8}));

    /* Silence measures as -inf and reads back so. */
    r.after = {-HUGE_VAL, 0, -HUGE_VAL};
    ASSERT_EQ(ingest_qc_parse(ingest_qc_info(r).c_str(), back), 1);
    EXPECT_TRUE(std::isinf(back.after.integrated) && back.after.integrated < 0);

    for (const char* bad : {"", "frames=3", "kvqc=2 frames=3 i=-23 tp=-1 head_black=0 head_silence=0 tail_black=0 "
                                            "tail_silence=0",
                            "kvqc=1 frames=x i=-23 tp=-1 head_black=0 head_silence=0 tail_black=0 tail_silence=0",
                            "kvqc=1 frames=3 i=-23 tp=-1 head_black=0"})
        EXPECT_EQ(ingest_qc_parse(bad, back), 0) << bad;
}

/* ---- Limiter ----------------------------------------------------------- */

static ingest_loudness measure(const std::vector<float>& s)
{
    ingest_meter* m = ingest_meter_new();
    ingest_meter_float(m, s.data(), s.size() / 2);
    ingest_loudness r = ingest_meter_result(m);
    ingest_meter_free(m);
    return r;
}

TEST(IngestLimiter, KeepsTheTruePeakAndTheLength)
{
    /* Three seconds of a quiet tone with clicks near full scale, two a
     * second; 20 dB of gain would put the clicks at +18 dBTP. */
    std::vector<float> in(2 * 144000);
    for (size_t n = 0; n < in.size() / 2; n++) {
        float v = 0.01f * (float)sin(2 * M_PI * 440 * n / 48000.0) + (n % 24000 < 3 ? 0.8f : 0.0f);
        in[2 * n] = v;
        in[2 * n + 1] = -v;
    }
    ingest_limiter* l = ingest_limiter_new(20.0, -1.3);
    std::vector<float> out;
    ingest_limiter_push(l, in.data(), 1000, out);
    ingest_limiter_push(l, in.data() + 2000, in.size() / 2 - 1000, out);
    ingest_limiter_flush(l, out);
    ingest_limiter_free(l);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_LE(measure(out).true_peak, -1.0);
    /* Long after a click (the release has all but ended) and before the
     * next one's look-ahead, the tone passes with the gain alone, in step. */
    for (size_t n = 23000; n < 23100; n++)
        EXPECT_NEAR(out[2 * n], in[2 * n] * 10.0f, 2e-3) << n;
}

TEST(IngestLimiter, GainAloneWhenNothingPassesTheCeiling)
{
    std::vector<float> in(2 * 48000);
    for (size_t n = 0; n < in.size(); n++)
        in[n] = 0.05f * (float)sin(2 * M_PI * 1000 * (n / 2) / 48000.0);
    ingest_limiter* l = ingest_limiter_new(6.0, -1.0);
    std::vector<float> out;
    ingest_limiter_push(l, in.data(), in.size() / 2, out);
    ingest_limiter_flush(l, out);
    ingest_limiter_free(l);
    ASSERT_EQ(out.size(), in.size());
    float g = (float)pow(10.0, 6.0 / 20);
    for (size_t n = 0; n < in.size(); n++)
        ASSERT_NEAR(out[n], in[n] * g, 1e-6) << n;
    EXPECT_NEAR(measure(out).integrated, measure(in).integrated + 6.0, 0.05);
}

/* ---- Writer thread ----------------------------------------------------- */

/* Picture k: a luma ramp that moves with k, and a coloured square, so
 * every frame encodes differently. */
static AVFrame* test_picture(int k)
{
    AVFrame* f = av_frame_alloc();
    f->width = 720;
    f->height = 576;
    f->format = 0; /* AV_PIX_FMT_YUV420P */
    if (av_frame_get_buffer(f, 0) < 0)
        av_frame_free(&f);
    for (int y = 0; f && y < 576; y++)
        for (int x = 0; x < 720; x++)
            f->data[0][y * f->linesize[0] + x] = (uint8_t)(16 + (x + 3 * y + 11 * k) % 220);
    for (int p = 1; f && p < 3; p++)
        for (int y = 0; y < 288; y++)
            for (int x = 0; x < 360; x++)
                f->data[p][y * f->linesize[p] + x] = (uint8_t)(x / 40 == k % 9 && y / 32 == k % 9 ? 40 * p : 128);
    return f;
}

/* Frame k's sound as 16-bit samples: loud, or silent every fifth frame. */
static std::vector<int16_t> test_sound(int k)
{
    bytes raw = frame_pcm(k);
    std::vector<int16_t> pcm(3840, 0);
    if (k % 5)
        memcpy(pcm.data(), raw.data(), raw.size());
    return pcm;
}

/* One clip's worth of writing parts. */
struct writing {
    int fd = -1;
    ingest_dvenc* enc = nullptr;
    ingest_avi* avi = nullptr;
    ingest_qc* qc = nullptr;
    ingest_meter* meter = nullptr;

    explicit writing(const std::string& path)
    {
        char why[128];
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        int err = 0;
        enc = ingest_dvenc_open(1, why, sizeof why);
        avi = ingest_avi_open(fd, INGEST_AVI_RIFF_LIMIT, &err);
        qc = ingest_qc_new(ingest_qc_limits());
        meter = ingest_meter_new();
    }
    ~writing()
    {
        ingest_meter_free(meter);
        ingest_qc_free(qc);
        ingest_avi_close(avi);
        ingest_dvenc_close(enc);
        if (fd >= 0)
            close(fd);
    }
    bool ready() const { return fd >= 0 && enc && avi && qc && meter; }
    /* The INFO text and the file's end, as the program finishes a clip. */
    void finish(ingest_qc_result& r)
    {
        ingest_qc_finish(qc, r);
        r.after = ingest_meter_result(meter);
        EXPECT_EQ(ingest_avi_finish(avi, "korvane-ingest", ingest_qc_info(r).c_str()), 0);
    }
};

TEST(IngestWriter, SameClipAsOneThreadWhateverTheSoundsLag)
{
    /* Pictures ahead of their sound by none, by more than the queue holds,
     * and by a burst; the clip must be the same bytes as the one written
     * on one thread, picture by picture with its sound. */
    const int frames = 60;
    temp_dir dir;
    std::string alone = dir.file("alone.avi"), threaded = dir.file("threaded.avi");
    ingest_qc_result r1, r2;
    {
        writing one(alone);
        ASSERT_TRUE(one.ready());
        for (int k = 0; k < frames; k++) {
            AVFrame* f = test_picture(k);
            ASSERT_NE(f, nullptr);
            std::vector<unsigned char> dv(144000);
            ingest_qc_picture(one.qc, f->data[0], f->linesize[0], 720, 576);
            ASSERT_EQ(ingest_dvenc_frame(one.enc, f, dv.data()), 1);
            av_frame_free(&f);
            std::vector<int16_t> pcm = test_sound(k);
            ingest_meter_s16(one.meter, pcm.data(), 1920);
            ingest_qc_sound(one.qc, pcm.data(), 1920);
            ASSERT_EQ(ingest_avi_frame(one.avi, dv.data(), (const unsigned char*)pcm.data()), 0);
        }
        one.finish(r1);
    }
    {
        writing two(threaded);
        ASSERT_TRUE(two.ready());
        ingest_writer* w = ingest_writer_start({two.enc, two.avi, two.qc, two.meter});
        ASSERT_NE(w, nullptr);
        /* How many pictures go ahead before each round of sound. */
        const int lead[] = {1, 1, 20, 3, 0, 0, 30, 5};
        int pictures = 0, sounds = 0;
        for (int round = 0; pictures < frames || sounds < frames; round++) {
            int ahead = round < 8 ? lead[round] : frames;
            for (int i = 0; i < ahead && pictures < frames; i++)
                ASSERT_EQ(ingest_writer_picture(w, test_picture(pictures++)), 0);
            while (sounds < pictures) {
                std::vector<int16_t> pcm = test_sound(sounds++);
                ASSERT_EQ(ingest_writer_sound(w, pcm.data()), 0);
                if (round % 2 && sounds % 4 == 0)
                    break; /* some sound left for the next round */
            }
        }
        EXPECT_EQ(ingest_writer_end(w), 0);
        EXPECT_EQ(ingest_writer_frames(w), (uint32_t)frames);
        ingest_writer_free(w);
        two.finish(r2);
    }
    EXPECT_EQ(r2.frames, (uint32_t)frames);
    EXPECT_EQ(r2.head_silence, r1.head_silence);
    EXPECT_EQ(r2.tail_silence, r1.tail_silence);
    EXPECT_EQ(r2.after.integrated, r1.after.integrated);
    EXPECT_EQ(r2.after.true_peak, r1.after.true_peak);
    bytes a = read_file(alone), b = read_file(threaded);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "the clips differ";
    /* ffmpeg, on its own: every picture there. */
    EXPECT_EQ(ffmpeg_video_md5s(threaded).size(), (size_t)frames);
}

TEST(IngestWriter, AFailedWriteStopsItAndEveryHandOverSaysWhy)
{
    /* The file turns into a full disk after its header: the writer's
     * first frame fails, and the reading side learns it at its next hand
     * over (or at the end), never waiting for a writer that has gone. */
    temp_dir dir;
    writing part(dir.file("full.avi"));
    ASSERT_TRUE(part.ready());
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ASSERT_EQ(dup2(full, part.fd), part.fd);
    close(full);
    ingest_writer* w = ingest_writer_start({part.enc, part.avi, part.qc, part.meter});
    ASSERT_NE(w, nullptr);
    int first = 0, handed = 0;
    std::vector<int16_t> pcm = test_sound(1);
    for (; handed < 200 && !first; handed++) {
        first = ingest_writer_picture(w, test_picture(handed));
        if (!first)
            first = ingest_writer_sound(w, pcm.data());
    }
    int end = ingest_writer_end(w);
    EXPECT_EQ(first ? first : end, ENOSPC) << "after " << handed << " frames handed over";
    EXPECT_EQ(end, ENOSPC);
    EXPECT_LT(handed, 200) << "the hand-overs went on after the writer had stopped";
    EXPECT_EQ(ingest_writer_frames(w), 0u);
    EXPECT_EQ(ingest_writer_picture(w, test_picture(0)), ENOSPC);
    ingest_writer_free(w);
}

TEST(IngestWriter, FreedWhileBusyDropsWhatIsQueued)
{
    /* An interrupted ingest frees the writer with pictures still queued
     * and waiting: it stops without writing them, and nothing leaks (the
     * sanitizer's leak check judges). */
    temp_dir dir;
    writing part(dir.file("cut.avi"));
    ASSERT_TRUE(part.ready());
    ingest_writer* w = ingest_writer_start({part.enc, part.avi, part.qc, part.meter});
    ASSERT_NE(w, nullptr);
    for (int k = 0; k < 12; k++)
        ASSERT_EQ(ingest_writer_picture(w, test_picture(k)), 0);
    std::vector<int16_t> pcm = test_sound(1);
    ASSERT_EQ(ingest_writer_sound(w, pcm.data()), 0);
    ingest_writer_free(w);
    EXPECT_LE(ingest_avi_frames(part.avi), 1u);
}
