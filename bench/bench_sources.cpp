/*
 * bench_sources -- how fast each kind of frame source delivers the frames
 * of a 60-second clip from the page cache, as frames per second and as a
 * multiple of real time (25 frames/s), next to ffmpeg remuxing the same
 * AVI file into raw DV in the same run; what libdv's audio insertion costs
 * per frame; and how long opening a clip past 1 GiB takes (headers and
 * indexes only).  Prints figures; asserts nothing.
 *
 *   bench_sources [runs]      (default 3; the best run counts)
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "avi_writer.h"
#include "avifile.h"
#include "dvframe.h"
#include "frames_source_avi.h"
#include "frames_source_raw.h"
#include "libdv_audio.h"
#include "testkit.h"

typedef std::chrono::steady_clock clock_type;

static double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

static bool sh(const std::string& cmd)
{
    return system(cmd.c_str()) == 0;
}

/* Read the whole file once so that every run finds it in the page cache. */
static void warm(const std::string& path)
{
    std::vector<unsigned char> buf(1 << 20);
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return;
    while (fread(buf.data(), 1, buf.size(), f) > 0) {
    }
    fclose(f);
}

/* Best frames per second over `runs` runs of delivering every frame. */
static double source_fps(const std::string& path, bool avi, int runs, int* frames)
{
    std::vector<unsigned char> frame(DV_FRAME_SIZE);
    double best = 0;
    for (int r = 0; r < runs; r++) {
        frames_source* src = avi ? (frames_source*)new frames_source_avi(path.c_str())
                                 : (frames_source*)new frames_source_raw(path.c_str());
        *frames = src->frames();
        auto t0 = clock_type::now();
        for (int k = 0; k < *frames; k++)
            src->load(frame.data(), k);
        double fps = *frames / seconds_since(t0);
        if (fps > best)
            best = fps;
        delete src;
    }
    return best;
}

static double ffmpeg_fps(const std::string& path, int frames, int runs)
{
    double best = 0;
    for (int r = 0; r < runs; r++) {
        auto t0 = clock_type::now();
        if (!sh("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + path + "' -c copy -f dv /dev/null"))
            return 0;
        double fps = frames / seconds_since(t0);
        if (fps > best)
            best = fps;
    }
    return best;
}

static void bench_audio_insertion(const std::string& raw)
{
    std::vector<unsigned char> frame = read_file(raw);
    frame.resize(DV_FRAME_SIZE);
    dv_enc_audio_info_t info;
    dvframe_audio_48k(&info);
    for (int i = 0; i < 7680; i++)
        info.data[i] = (unsigned char)(i * 7);
    const int n = 20000;
    auto t0 = clock_type::now();
    for (int i = 0; i < n; i++)
        _dv_raw_insert_audio(frame.data(), &info, 1);
    printf("libdv audio insertion: %.2f us per frame\n", seconds_since(t0) * 1e6 / n);
}

int main(int argc, char** argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 3;
    if (runs < 1)
        runs = 1;
    temp_dir dir;
    std::string src = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=720x576:rate=25 "
                      "-f lavfi -i 'sine=frequency=440:sample_rate=48000,aeval=val(0)|0.5*val(0):c=stereo' "
                      "-t 60 -c:v dvvideo -pix_fmt yuv420p ";
    std::string type2 = dir.file("type2.avi"), noaudio = dir.file("noaudio.avi"), raw = dir.file("clip.raw"),
                type1 = dir.file("type1.avi");
    printf("making 60-second clips ...\n");
    fflush(stdout);
    if (!sh(src + "-c:a pcm_s16le -f avi '" + type2 + "'") || !sh(src + "-an -f avi '" + noaudio + "'") ||
        !sh("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + type2 + "' -c copy -f dv '" + raw + "'")) {
        fprintf(stderr, "bench_sources: ffmpeg failed\n");
        return 1;
    }
    {
        /* The type-1 clip: the raw DV frames (audio inside) in one iavs stream. */
        std::vector<unsigned char> all = read_file(raw);
        avi_layout L;
        L.type1 = true;
        for (size_t at = 0; at + DV_FRAME_SIZE <= all.size(); at += DV_FRAME_SIZE)
            L.video.emplace_back(all.begin() + at, all.begin() + at + DV_FRAME_SIZE);
        avi_bytes b = avi_build(L);
        write_file(type1, b.data(), b.size());
    }

    struct {
        const char* name;
        std::string path;
        bool avi;
    } kinds[] = {
        {"raw DV", raw, false},
        {"AVI type-1", type1, true},
        {"AVI type-2, no audio", noaudio, true},
        {"AVI type-2, PCM audio", type2, true},
    };
    for (auto& k : kinds)
        warm(k.path);
    int frames = 0;
    /* ffmpeg on the type-2 file with audio, the file a user would have. */
    source_fps(type2, true, 1, &frames);
    double peer = ffmpeg_fps(type2, frames, runs);
    printf("%-40s %9s %9s %12s\n", "source (60 s clip, page cache)", "frames/s", "x real", "us/frame");
    for (auto& k : kinds) {
        int n = 0;
        double fps = source_fps(k.path, k.avi, runs, &n);
        printf("%-40s %9.0f %9.1f %12.1f\n", k.name, fps, fps / 25, 1e6 / fps);
    }
    printf("%-40s %9.0f %9.1f %12.1f\n", "ffmpeg -c copy -f dv (type-2 AVI)", peer, peer / 25, 1e6 / peer);
    bench_audio_insertion(raw);

    /* A clip past 1 GiB: 6 minutes, continued in AVIX forms. */
    std::string big = dir.file("long.avi");
    if (sh("ffmpeg -nostdin -hide_banner -loglevel error -y -stream_loop 5 -i '" + type2 + "' -c copy -f avi '" +
           big + "'")) {
        struct stat st;
        stat(big.c_str(), &st);
        warm(big);
        double best = 1e9;
        int count = 0;
        for (int r = 0; r < runs * 3; r++) {
            auto t0 = clock_type::now();
            frames_source_avi s(big.c_str());
            count = s.frames();
            double t = seconds_since(t0);
            if (t < best)
                best = t;
        }
        printf("open a %.2f GiB clip (%d frames, OpenDML): %.2f ms\n", st.st_size / 1073741824.0, count, best * 1e3);
        unlink(big.c_str());
    }
    return 0;
}
