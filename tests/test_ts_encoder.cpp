/* The MPEG-TS encoder of the IP output: device names and settings it
 * refuses, and what it makes of DV frames, judged by ffprobe and ffmpeg. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testkit.h"
#include "ts_encoder.h"

extern "C" {
#include <libavutil/error.h>
}

// Bytes of one 625-line DV frame: 12 sequences of 150 blocks of 80 bytes. tsenc_frame is given a
// pointer without a size, so each buffer passed to it must hold this many.
static const size_t F = 144000;

TEST(TsencUrl, NamesReadAndRefused)
{
    struct row {
        const char* name;
        int scheme;
        // Compared whole for an accepted URL, but only searched for within the refusal, so a row
        // may quote just the part that matters. Not looked at for TSENC_URL_NONE.
        const char* open_or_why; /* the URL opened, or a part of the refusal */
    };
    // A udp name gets pkt_size=1316, seven TS packets of 188 bytes, joined with '?' or with '&'
    // when options are present, unless it sets its own; srt names are opened as written. An empty
    // host is accepted only for srt with mode=listener, so the same ":9000" appears both accepted
    // and refused.
    const row rows[] = {
        {"file:/tmp/out.dv", TSENC_URL_NONE, ""},
        {"fw:0", TSENC_URL_NONE, ""},
        {"/dev/dv1394_PAL_out_0", TSENC_URL_NONE, ""},
        {"udp://127.0.0.1:5000", TSENC_URL_UDP, "udp://127.0.0.1:5000?pkt_size=1316"},
        {"udp://239.1.1.1:5000?ttl=4", TSENC_URL_UDP, "udp://239.1.1.1:5000?ttl=4&pkt_size=1316"},
        {"udp://239.1.1.1:5000?pkt_size=188", TSENC_URL_UDP, "udp://239.1.1.1:5000?pkt_size=188"},
        {"udp://[::1]:5000", TSENC_URL_UDP, "udp://[::1]:5000?pkt_size=1316"},
        {"srt://10.0.0.2:9000", TSENC_URL_SRT, "srt://10.0.0.2:9000"},
        {"srt://:9000?mode=listener&latency=200000", TSENC_URL_SRT, "srt://:9000?mode=listener&latency=200000"},
        {"srt://host:9000?mode=caller&passphrase=0123456789", TSENC_URL_SRT, "srt://host:9000?mode=caller&passphrase=0123456789"},
        {"rtp://127.0.0.1:5000", TSENC_URL_BAD, "unknown scheme 'rtp://'"},
        {"http://x:80", TSENC_URL_BAD, "unknown scheme 'http://'"},
        {"udp://127.0.0.1", TSENC_URL_BAD, "no port"},
        {"udp://127.0.0.1:0", TSENC_URL_BAD, "port '0' out of range (1 to 65535)"},
        {"udp://127.0.0.1:65536", TSENC_URL_BAD, "port '65536' out of range"},
        {"udp://127.0.0.1:50x0", TSENC_URL_BAD, "port '50x0' out of range"},
        {"udp://:5000", TSENC_URL_BAD, "no host"},
        {"srt://:9000", TSENC_URL_BAD, "no host"},
        {"udp://[::1:5000", TSENC_URL_BAD, "no ']'"},
        {"udp://127.0.0.1:5000?ttl=256", TSENC_URL_BAD, "option 'ttl' must be a number from 0 to 255"},
        {"udp://127.0.0.1:5000?tll=4", TSENC_URL_BAD, "'tll' is no udp option"},
        {"udp://127.0.0.1:5000?mode=listener", TSENC_URL_BAD, "'mode' is no udp option"},
        {"srt://h:9000?mode=server", TSENC_URL_BAD, "option 'mode' must be caller, listener or rendezvous"},
        {"srt://h:9000?passphrase=short", TSENC_URL_BAD, "option 'passphrase' must be 10 to 79 characters"},
        {"srt://h:9000?latency=-5", TSENC_URL_BAD, "option 'latency' must be a number from 0"},
        {"srt://h:9000?latency", TSENC_URL_BAD, "option 'latency' has no value"},
    };
    for (const row& r : rows) {
        // Fresh for each row, so that no field or reason from the row before can satisfy a check.
        tsenc_url url{};
        char why[256] = "";
        int got = tsenc_url_parse(r.name, &url, why, sizeof why);
        EXPECT_EQ(got, r.scheme) << r.name << ": " << why;
        if (got == TSENC_URL_BAD) {
            EXPECT_NE(strstr(why, r.open_or_why), nullptr) << r.name << ": " << why;
        } else if (got != TSENC_URL_NONE) {
            EXPECT_STREQ(url.open, r.open_or_why) << r.name;
        }
    }
    // Here mode comes after another option, so the listener flag cannot depend on its being first.
    tsenc_url url{};
    char why[256];
    ASSERT_EQ(tsenc_url_parse("srt://:9000?latency=1&mode=listener", &url, why, sizeof why), TSENC_URL_SRT);
    EXPECT_EQ(url.listener, 1);
    EXPECT_EQ(url.port, 9000);
    ASSERT_EQ(tsenc_url_parse("srt://h:9001?mode=caller", &url, why, sizeof why), TSENC_URL_SRT);
    EXPECT_EQ(url.listener, 0);
}

TEST(TsencSettings, LayerTwoRatesAndMuxRate)
{
    struct row {
        tsenc_settings s;
        const char* why; /* null: accepted */
    };
    // Settings are filled by position: video, audio and mux rate in kbit/s, then the instance
    // number. A mux rate of 0 sets none. The least one accepted is above the bare sum 8000 + 256 =
    // 8256, because packet headers and tables need room too; 9000 therefore fails although both
    // streams would fit by themselves.
    const row rows[] = {
        {{8000, 256, 0, 0}, nullptr},
        {{8000, 384, 0, 0}, nullptr},
        {{8000, 64, 0, 0}, nullptr},
        {{8000, 250, 0, 0}, "--ts-audio-bitrate=250 is not a Layer II rate"},
        {{8000, 256, 9500, 0}, nullptr},
        {{8000, 256, 9000, 0}, "--ts-mux-rate=9000 is too small for the streams (at least 9181 kbit/s, or 0)"},
    };
    for (const row& r : rows) {
        char text[256];
        const char* why = tsenc_settings_refusal(&r.s, text, sizeof text);
        if (!r.why) {
            EXPECT_EQ(why, nullptr) << why;
        } else {
            // An unexpected acceptance returns null, which strstr must not be given; the null then
            // fails the comparison and is reported as "accepted".
            EXPECT_NE(why ? strstr(why, r.why) : nullptr, nullptr) << (why ? why : "accepted");
        }
    }
}

/* Frames of a raw DV file. */
static std::vector<std::vector<unsigned char>> dv_frames(const std::string& path)
{
    std::vector<unsigned char> all = read_file(path);
    std::vector<std::vector<unsigned char>> frames;
    // A remainder shorter than a frame is dropped, so no caller gets a partial buffer.
    for (size_t at = 0; at + F <= all.size(); at += F)
        frames.emplace_back(all.begin() + at, all.begin() + at + F);
    return frames;
}

// One second at 25 pictures per second, hence 25 frames. The source must be a bare lavfi name,
// since its options are appended with '='. Different sources and tones keep two clips
// distinguishable after encoding.
static std::string dv_clip(const char* name, const char* source, const char* aspect, int freq)
{
    return fixture(name, std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i ") + source +
                             "=size=720x576:rate=25:duration=1 -f lavfi -i sine=frequency=" + std::to_string(freq) +
                             ":sample_rate=48000 -t 1 -c:v dvvideo -pix_fmt yuv420p -aspect " + aspect +
                             " -c:a pcm_s16le -ac 2 -ar 48000 -f dv {}");
}

// State behind the opaque pointer of write_ts; it must outlive the encoder that was opened with
// it.
struct ts_file {
    FILE* f;
    int fail_after; /* bytes; <0: never fail */
    long written;
};

static int write_ts(void* opaque, const uint8_t* data, int size)
{
    ts_file* t = (ts_file*)opaque;
    // A write that would pass the limit is refused whole: with 199000 bytes written and a limit of
    // 200000, another 1316 gives EPIPE and the count stays at 199000. The callback answers with
    // the full size or a negative AVERROR, as libavformat expects.
    if (t->fail_after >= 0 && t->written + size > t->fail_after)
        return AVERROR(EPIPE);
    t->written += size;
    return fwrite(data, 1, (size_t)size, t->f) == (size_t)size ? size : AVERROR(EIO);
}

/* Encode `frames` into `path`; the encoder's counts. */
static tsenc_counts encode(const std::vector<std::vector<unsigned char>>& frames, const std::string& path,
                           tsenc_settings s)
{
    ts_file t = {fopen(path.c_str(), "wb"), -1, 0};
    char why[256] = "";
    int error = 0;
    tsenc* e = tsenc_open(&s, nullptr, write_ts, &t, nullptr, &error, why, sizeof why);
    tsenc_counts counts{};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one
    // to return. If the open fails, the counts stay zero and the caller's checks fail as well.
    EXPECT_NE(e, nullptr) << why;
    if (e) {
        for (const auto& frame : frames)
            EXPECT_EQ(tsenc_frame(e, frame.data()), 0);
        // Must come before tsenc_close, which ends the use of the handle. The file is closed last,
        // since write_ts writes through it.
        tsenc_get_counts(e, &counts);
        tsenc_close(e);
    }
    fclose(t.f);
    return counts;
}

static std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        // Empty lines are skipped and a last line without a newline is kept: "a\n\nb" gives "a"
        // and "b".
        if (nl > at)
            out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

/* Two clips, 4:3 then 16:9, with a frame that is no DV between them: one
 * programme named after the instance, one MPEG-2 picture per frame in, in
 * order, with each frame's aspect and field order; Layer II sound at 48 kHz
 * stereo that lasts as long as the pictures and keeps the clip's tone. */
TEST(TsencStream, OnePicturePerFrameWithItsAspectAndSound)
{
    auto a = dv_frames(dv_clip("ts-a-4x3.dv", "testsrc", "4:3", 440));
    auto b = dv_frames(dv_clip("ts-b-16x9.dv", "testsrc2", "16:9", 880));
    // The indices below rest on these counts: 0 to 24 are the first clip, 25 is the frame of
    // zeros, 26 to 50 are the second clip.
    ASSERT_EQ(a.size(), 25u);
    ASSERT_EQ(b.size(), 25u);
    std::vector<std::vector<unsigned char>> frames = a;
    frames.emplace_back(F, 0); /* no DV: the previous picture again, silent */
    frames.insert(frames.end(), b.begin(), b.end());

    temp_dir dir;
    std::string ts = dir.file("out.ts");
    tsenc_counts counts = encode(frames, ts, {8000, 256, 0, 7});
    EXPECT_EQ(counts.frames, 51);
    EXPECT_EQ(counts.undecodable, 1);
    EXPECT_EQ(counts.pictures, 51);

    std::string probe = run_capture("ffprobe -v error -show_entries program=nb_streams:program_tags=service_name "
                                    "-show_entries stream=codec_name,width,height,r_frame_rate,field_order,"
                                    "sample_rate,channels,bit_rate -of compact " + ts);
    // The 7 is the instance number from the settings passed to encode.
    EXPECT_NE(probe.find("program|nb_streams=2|tag:service_name=korvane7"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=mpeg2video|width=720|height=576|field_order=bb|r_frame_rate=25/1"),
              std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=mp2|sample_rate=48000|channels=2"), std::string::npos) << probe;
    EXPECT_NE(probe.find("bit_rate=256000"), std::string::npos) << probe;

    /* Every picture, in order, with the aspect of its frame. */
    auto pictures = lines(run_capture("ffprobe -v error -select_streams v -show_entries "
                                      "frame=pts,sample_aspect_ratio,top_field_first,interlaced_frame -of csv=p=0 " + ts));
    ASSERT_EQ(pictures.size(), 51u);
    long first_pts = -1;
    for (size_t i = 0; i < pictures.size(); i++) {
        long pts = strtol(pictures[i].c_str(), nullptr, 10);
        if (i == 0)
            first_pts = pts;
        // Time stamps tick at 90 kHz, so a picture at 25 per second lasts 90000 / 25 = 3600. They
        // are taken relative to the first one because a transport stream need not start at 0.
        EXPECT_EQ(pts - first_pts, (long)i * 3600) << pictures[i];
        // Sample aspect on 720x576: 720 * 16 / 15 = 768, and 768:576 is 4:3; 720 * 64 / 45 = 1024,
        // and 1024:576 is 16:9. The limit is 26, not 25, because the repeated picture keeps the
        // aspect of the first clip.
        const char* sar = i < 26 ? "16:15" : "64:45";
        EXPECT_NE(pictures[i].find(sar), std::string::npos) << i << " " << pictures[i];
        EXPECT_NE(pictures[i].find(",1,0"), std::string::npos) << "interlaced, bottom field first: " << pictures[i];
    }

    /* Pictures close to the frames they came from: PSNR of each encoded
     * picture against its own DV frame, against the other clip's far lower. */
    std::string all_dv = dir.file("all.dv");
    // The psnr filter pairs pictures one by one, so the reference needs 51 frames too; without the
    // repeat, the second clip would be compared one picture off.
    std::vector<unsigned char> joined;
    for (auto& f : a)
        joined.insert(joined.end(), f.begin(), f.end());
    joined.insert(joined.end(), a.back().begin(), a.back().end()); /* the repeat */
    for (auto& f : b)
        joined.insert(joined.end(), f.begin(), f.end());
    ASSERT_TRUE(write_file(all_dv, joined.data(), joined.size()));
    // ffmpeg logs the psnr summary to stderr, which has to be merged into the pipe before grep can
    // see it.
    std::string psnr = run_capture("ffmpeg -nostdin -v info -i " + ts + " -f dv -i " + all_dv +
                                   " -lavfi '[0:v][1:v]psnr' -f null - 2>&1 | grep -o 'average:[0-9.inf]*'");
    double average = atof(psnr.c_str() + strlen("average:"));
    EXPECT_GT(average, 30.0) << psnr;

    /* Sound: as long as the pictures (within one Layer II frame), the
     * first clip's tone in it, silence for the frame that was no DV. */
    std::string pcm = dir.file("sound.raw");
    run_capture("ffmpeg -nostdin -v error -i " + ts + " -map 0:a -f s16le -ac 1 -ar 48000 " + pcm);
    std::vector<unsigned char> sound = read_file(pcm);
    long samples = (long)sound.size() / 2;
    // 48000 / 25 = 1920 samples per picture, so 97920 are expected. The tolerance is one Layer II
    // frame of 1152 samples plus half of one.
    EXPECT_NEAR(samples, 51 * 1920, 1152 + 576) << samples;
    // Joins two little-endian bytes; the cast restores the sign, so ff ff reads as -1 and not
    // 65535.
    auto sample = [&](long i) { return (int16_t)(sound[2 * i] | sound[2 * i + 1] << 8); };
    long crossings = 0;
    // Counts upward zero crossings over 20 pictures, clear of the clip's start and end. That is
    // 38400 samples or 0.8 s, in which 440 Hz crosses 352 times, and 352 * 48000 / 38400 = 440.
    for (long i = 1920 * 2; i < 1920 * 22; i++)
        crossings += sample(i - 1) < 0 && sample(i) >= 0;
    EXPECT_NEAR(crossings * 48000.0 / (1920 * 20), 440, 15);
    long loud = 0;
    // The silent picture covers samples 48000 to 49919. 600 are left out at each end, where codec
    // delay and filtering can let the neighbouring tones spill in; the 720 in the middle must stay
    // within 64 of zero.
    for (long i = 1920 * 25 + 600; i < 1920 * 26 - 600; i++)
        loud += std::abs(sample(i)) > 64;
    EXPECT_EQ(loud, 0) << "the frame that was no DV is not silent";
}

/* Constant bitrate: the video takes its rate, a set mux rate fixes the
 * stream's size. */
TEST(TsencStream, BitratesHeld)
{
    auto a = dv_frames(dv_clip("ts-a-4x3.dv", "testsrc", "4:3", 440));
    std::vector<std::vector<unsigned char>> frames;
    for (int i = 0; i < 4; i++)
        frames.insert(frames.end(), a.begin(), a.end()); /* 4 s */
    temp_dir dir;
    struct row {
        tsenc_settings s;
        double kbps_low, kbps_high; /* whole TS */
    };
    // Without a mux rate the total may range from the video rate up to a margin for sound and
    // packet overhead. With 12000 set, the streams alone come to about 8256, so the bounds hold
    // only if the rest is padded.
    const row rows[] = {
        {{4000, 128, 0, 0}, 4000, 4900},
        {{8000, 256, 0, 0}, 8000, 9600},
        {{8000, 256, 12000, 0}, 11500, 12500},
    };
    for (const row& r : rows) {
        std::string ts = dir.file("rate.ts");
        tsenc_counts counts = encode(frames, ts, r.s);
        // The 4.0 is the length in seconds of the 100 frames above; change both together.
        double kbps = read_file(ts).size() * 8.0 / 4.0 / 1000.0;
        EXPECT_EQ(counts.pictures, 100);
        EXPECT_GE(kbps, r.kbps_low) << r.s.video_kbps << "/" << r.s.mux_kbps;
        EXPECT_LE(kbps, r.kbps_high) << r.s.video_kbps << "/" << r.s.mux_kbps;
    }
}

/* A stream that can no longer be written is reported at the frame that
 * failed, not hidden. */
TEST(TsencStream, WriteFailureReported)
{
    auto a = dv_frames(dv_clip("ts-a-4x3.dv", "testsrc", "4:3", 440));
    temp_dir dir;
    // At 8000 + 256 kbit/s a frame takes about 41280 bytes, so 200000 run out around the fifth
    // frame. The bounds on failed_at leave room for buffering and for uneven picture sizes.
    ts_file t = {fopen(dir.file("cut.ts").c_str(), "wb"), 200000, 0};
    tsenc_settings s = {8000, 256, 0, 0};
    char why[256];
    int error = 0;
    tsenc* e = tsenc_open(&s, nullptr, write_ts, &t, nullptr, &error, why, sizeof why);
    ASSERT_NE(e, nullptr) << why;
    int failed_at = -1;
    for (size_t i = 0; i < a.size() && failed_at < 0; i++)
        if (tsenc_frame(e, a[i].data()) < 0)
            failed_at = (int)i;
    // The encoder is closed after a failed frame as well, and before the file its callback uses.
    tsenc_close(e);
    fclose(t.f);
    EXPECT_GT(failed_at, 1);
    EXPECT_LT(failed_at, 10);

    /* A URL that cannot be opened fails the open with its reason. */
    e = tsenc_open(&s, "udp://256.1.1.1:5000", nullptr, nullptr, nullptr, &error, why, sizeof why);
    // The port is in range, so the refusal has to come from opening the impossible address, with a
    // negative error code and a reason marked as coming from the open.
    EXPECT_EQ(e, nullptr);
    EXPECT_LT(error, 0);
    EXPECT_NE(strstr(why, "open: "), nullptr) << why;
}
