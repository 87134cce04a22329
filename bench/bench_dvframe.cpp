/*
 * bench_dvframe -- what the frame check costs per frame: over the frames of
 * a clip that the fill pass has just written (in the cache), and over a
 * ring of 250 frames (36 MB) walked in order, as the fill pass meets frames
 * it has not touched for ten seconds.  Also what silencing a frame costs.
 * Prints figures; asserts nothing.
 *
 *   bench_dvframe [rounds]      (default 2000 checks per frame; best of 5)
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dvframe.h"
#include "testkit.h"

typedef std::chrono::steady_clock clock_type;

static volatile int failures; /* keeps the checks from being optimised away */

/* Best nanoseconds per check over five runs of `rounds` passes over the
 * `count` frames at `frames`. */
static double check_ns(const unsigned char* frames, size_t count, int rounds)
{
    double best = 1e30;
    for (int run = 0; run < 5; run++) {
        auto t0 = clock_type::now();
        for (int r = 0; r < rounds; r++)
            for (size_t k = 0; k < count; k++)
                failures += dvframe_check(frames + k * DV_FRAME_SIZE) != nullptr;
        double ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
        ns /= (double)rounds * (double)count;
        if (ns < best)
            best = ns;
    }
    return best;
}

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 2000;
    if (rounds < 1)
        rounds = 1;
    std::vector<unsigned char> clip = read_file(fixture_raw_dv());
    size_t clip_frames = clip.size() / DV_FRAME_SIZE;
    if (clip_frames == 0) {
        fprintf(stderr, "bench_dvframe: no test clip\n");
        return 1;
    }

    /* One frame checked again and again: it stays in the caches, as the
     * frame the fill pass has just loaded does. */
    double hot = check_ns(clip.data(), 1, rounds * 50);

    /* A 250-frame ring: each frame was last touched a ring ago. */
    const size_t ring_frames = 250;
    std::vector<unsigned char> ring(ring_frames * DV_FRAME_SIZE);
    for (size_t k = 0; k < ring_frames; k++)
        memcpy(&ring[k * DV_FRAME_SIZE], &clip[(k % clip_frames) * DV_FRAME_SIZE], DV_FRAME_SIZE);
    double cold = check_ns(ring.data(), ring_frames, rounds / 100 > 0 ? rounds / 100 : 1);

    std::vector<unsigned char> frame(clip.begin(), clip.begin() + DV_FRAME_SIZE);
    auto t0 = clock_type::now();
    const int silences = 2000;
    for (int i = 0; i < silences; i++)
        dvframe_silence(frame.data());
    double silence_ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() / silences;

    printf("frame check, frame in the cache:        %8.0f ns per frame (%.4f %% of a 40 ms frame)\n", hot,
           hot / 400000.0);
    printf("frame check, 250-frame ring in order:   %8.0f ns per frame\n", cold);
    printf("silencing a frame (libdv audio insert): %8.0f ns per frame\n", silence_ns);
    printf("(%d checks failed; the clip has none that should)\n", (int)failures);
    return 0;
}
