/*
 * bench_cache -- how long the first fill of a 250-slot frame ring takes
 * after a cue, from each kind of clip, with the clip in the page cache; and
 * the memory the ring takes.  Prints figures; asserts nothing.
 *
 *   bench_cache [runs]      (default 5 runs per kind)
 */
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cacheman.h"
#include "korvane.h"
#include "pal.h"
#include "testkit.h"

// Makes one test clip per kind, starts the frame ring in the global prg, then runs cue, fill and
// decue by hand on the main thread for each clip. Each round times the cue and the fill
// separately, and the sorted times give the printed medians. The rounds share prg, so each must
// decue before the next cue, and the current block must stay alive from cue to decue.
static const int kSlots = 250;

// Input half of an ffmpeg command; the trailing space lets each clip append its own output
// options. The second audio channel is the first at half amplitude.
static const char* kPicture =
    "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=720x576:rate=25 "
    "-f lavfi -i 'sine=frequency=440:sample_rate=48000,aeval=val(0)|0.5*val(0):c=stereo' ";

struct clip_kind {
    const char* name;
    const char* ext;
    std::string path;
};

// On Linux ru_maxrss is in kilobytes and is a high-water mark: it never falls, so a later reading
// shows growth only.
static long peak_rss_kb()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

/* The frame cache without its thread: this program drives cue and cache
 * itself. */
static int start_ring(const std::string& video_dir)
{
    // Defaults go in first, then the two settings, and all of it before the ring is initialised.
    set_defaults(&prg);
    prg.cfg_cache_buffer_length = kSlots;
    snprintf(prg.cfg_video_path, sizeof prg.cfg_video_path, "%s", video_dir.c_str());
    return cacheman_ring_init(&prg);
}

static double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char** argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 5;
    // Text that is not a number gives 0 from atoi; at least one run keeps the time vectors
    // non-empty for the median, front() and back().
    if (runs < 1)
        runs = 1;
    // 260 frames at 25 a second last 10.4 s, ten more than needed: head keeps 36000000 bytes,
    // exactly 250 frames of 144000.
    std::string frames = "-frames:v 260 -t 10.4 ";
    clip_kind kinds[] = {
        {"raw DV", ".raw",
         fixture("bench_250.raw", std::string(kPicture) + frames +
                                      "-c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ar 48000 -f dv - 2>/dev/null "
                                      "| head -c 36000000 > {}")},
        {"DV AVI type-2, PCM audio", ".avi",
         fixture("bench_250.avi", std::string(kPicture) + "-frames:v 250 -t 10 -c:v dvvideo -pix_fmt yuv420p "
                                                          "-c:a pcm_s16le -ar 48000 -f avi {}")},
        {"DV AVI, no audio", ".avi",
         fixture("bench_250_noaudio.avi",
                 std::string(kPicture) + "-frames:v 250 -t 10 -c:v dvvideo -pix_fmt yuv420p -an -f avi {}")},
    };

    temp_dir dir;
    long rss_before = peak_rss_kb();
    if (!start_ring(dir.path)) {
        fprintf(stderr, "bench_cache: the frame ring did not start\n");
        return 1;
    }
    long rss_ring = peak_rss_kb();
    printf("frame ring: %d slots + 1 spare = %.1f MB allocated; peak RSS %.1f MB -> %.1f MB\n", kSlots,
           (kSlots + 1) * DV_FRAME_SIZE / 1e6, rss_before / 1024.0, rss_ring / 1024.0);

    for (int i = 0; i < (int)(sizeof kinds / sizeof kinds[0]); i++) {
        clip_kind& k = kinds[i];
        std::string id = "clip" + std::to_string(i);
        // The index keeps the two .avi clips apart (clip1.avi, clip2.avi); the event below names
        // the clip without its extension.
        if (symlink(k.path.c_str(), dir.file(id + k.ext).c_str()) != 0) {
            perror("symlink");
            return 1;
        }
        std::string warm = "cat '" + k.path + "' > /dev/null"; /* into the page cache */
        if (system(warm.c_str()) != 0)
            fprintf(stderr, "bench_cache: could not read %s\n", k.path.c_str());
        std::vector<schd_event_item> events(1);
        snprintf(events[0].id, sizeof events[0].id, "%s", id.c_str());
        events[0].tc = 0;
        // The event is as long as the ring, so a complete fill loads 250 frames.
        events[0].dur = kSlots;
        schd_block_item block{};
        block.events_count = 1;
        block.events = events.data();
        prg.current_block = &block;

        std::vector<double> cue_ms, fill_ms;
        for (int r = 0; r < runs; r++) {
            auto t0 = std::chrono::steady_clock::now();
            if (!cue(&prg)) {
                fprintf(stderr, "bench_cache: %s: the cue failed\n", k.name);
                return 1;
            }
            cue_ms.push_back(ms_since(t0));
            // No scheduler runs here, so the loop sets the states itself: cue done before the
            // fill, postroll before the decue.
            prg.schd_state = SCHD_CUE_DONE;
            t0 = std::chrono::steady_clock::now();
            cache(&prg);
            fill_ms.push_back(ms_since(t0));
            // A short fill is only reported; its time still enters the median, and the per-frame
            // figures still divide by 250.
            if (prg.cacheman_frames_loaded != kSlots)
                fprintf(stderr, "bench_cache: %s: %d frames loaded\n", k.name, prg.cacheman_frames_loaded.load());
            prg.schd_state = SCHD_POSTROLL;
            decue(&prg);
        }
        std::sort(fill_ms.begin(), fill_ms.end());
        std::sort(cue_ms.begin(), cue_ms.end());
        double median = fill_ms[fill_ms.size() / 2];
        // A median of 100 ms prints as 400 us a frame and 100x real time (250 frames of 40 ms in
        // 100 ms). With an even number of runs the upper middle value is taken.
        printf("%-26s cue %6.2f ms   first fill of %d slots: median %7.1f ms (min %7.1f, max %7.1f), "
               "%5.0f us a frame, %5.1fx real time\n",
               k.name, cue_ms[cue_ms.size() / 2], kSlots, median, fill_ms.front(), fill_ms.back(),
               median * 1000 / kSlots, kSlots * 40.0 / median);
    }
    printf("peak RSS at the end: %.1f MB\n", peak_rss_kb() / 1024.0);
    // The last block went out of scope with the loop, so its pointer is cleared before the ring is
    // freed.
    prg.current_block = nullptr;
    cacheman_ring_free(&prg);
    return 0;
}
