/*
 * bench_cue -- how long the cue of a block of 10,000 events takes, with the
 * clips in the page cache: every event naming a clip of its own, and the
 * events sharing a few clips; how long korvane-check takes for such a
 * schedule; and how long the reloader takes to load a schedule file of
 * 100,000 blocks.  Prints figures; asserts nothing.
 *
 *   bench_cue [events]      (default 10000)
 */
#include <sys/resource.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cacheman.h"
#include "korvane.h"
#include "log.h"
#include "schd.h"
#include "testkit.h"

/* The cue logs a line per event; the figure is the cue's, not the log's
 * destination, so messages go nowhere. */
static void discard(int, const char* text)
{
    if (getenv("BENCH_CUE_LOG"))
        fprintf(stderr, "%s\n", text);
}

static double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

/* One cue of `events` events over `clips` clip names; its time in ms. */
static double time_cue(const std::string& dir, int events, int clips, long* frames)
{
    std::vector<schd_event_item> list((size_t)events);
    for (int i = 0; i < events; i++) {
        snprintf(list[i].id, sizeof list[i].id, "c%05d", i % clips);
        list[i].tc = (uint32_t)(i % 40);
        list[i].dur = 1;
    }
    schd_block_item block{};
    block.events_count = events;
    block.events = list.data();
    prg.current_block = &block;
    auto t0 = std::chrono::steady_clock::now();
    int cued = cue(&prg);
    double ms = ms_since(t0);
    *frames = cued ? (long)prg.playback_length : -1;
    if (cued)
        decue(&prg);
    prg.current_block = nullptr;
    (void)dir;
    return ms;
}

int main(int argc, char** argv)
{
    int events = argc > 1 ? atoi(argv[1]) : 10000;
    raise_open_files_limit();
    temp_dir dir;
    char* real = realpath(fixture_type2_avi().c_str(), nullptr);
    if (!real)
        return 1;
    std::string avi = real;
    free(real);
    for (int i = 0; i < events; i++) {
        char name[32];
        snprintf(name, sizeof name, "/c%05d.avi", i);
        if (symlink(avi.c_str(), (dir.path + name).c_str()) != 0) {
            perror("symlink");
            return 1;
        }
    }

    set_defaults(&prg);
    prg.cfg_cache_buffer_length = 2;
    snprintf(prg.cfg_video_path, sizeof prg.cfg_video_path, "%s", dir.path.c_str());
    if (!cacheman_ring_init(&prg))
        return 1;
    log_set_sink(discard);

    struct rlimit nofile;
    getrlimit(RLIMIT_NOFILE, &nofile);
    printf("cue of %d events (open files limit %llu), clips in the page cache:\n", events,
           (unsigned long long)nofile.rlim_cur);
    const int shares[] = {events, 100, 1};
    for (int clips : shares) {
        long frames = 0;
        time_cue(dir.path, events, clips, &frames); /* warms the page cache */
        double best = 1e300;
        for (int run = 0; run < 3; run++)
            best = std::min(best, time_cue(dir.path, events, clips, &frames));
        printf("  %5d clip(s): %8.1f ms, %6.1f us per event, %ld frames cued\n", clips, best,
               best * 1000.0 / events, frames);
    }
    log_set_sink(nullptr);
    cacheman_ring_free(&prg);

    /* The checker over the same block, as a schedule file. */
    std::string schedule = dir.file("schedule");
    FILE* f = fopen(schedule.c_str(), "w");
    time_t now = time(nullptr);
    fprintf(f, "*%s %s [1] bench\n", schedule_time(now + 3600).c_str(), schedule_time(now + 7200).c_str());
    for (int i = 0; i < events; i++)
        fprintf(f, "+c%05d 00:00:00:%02d 00:00:00:01 event\n", i, i % 25);
    fclose(f);
    const char* build = getenv("KV_BUILD_DIR");
    std::string check = std::string(build ? build : "build") + "/korvane-check";
    auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    run_capture(check + " --blocks-file=" + schedule + " --video-path=" + dir.path + " >/dev/null", &status);
    printf("korvane-check of the same block (%d clips): %.1f ms (exit status %d)\n", events, ms_since(t0), status);

    /* The reloader's load of a large schedule file, as the thread makes it. */
    f = fopen(schedule.c_str(), "w");
    const int blocks = 100000;
    for (int i = 0; i < blocks; i++) {
        fprintf(f, "*%s %s [%d] block %d of a long schedule\n", schedule_time(now + 60L * i).c_str(),
                schedule_time(now + 60L * i + 50).c_str(), i, i);
        fprintf(f, "+c%05d 00:00:00:00 00:00:01:00 event\n", i % events);
    }
    long size = ftell(f);
    fclose(f);
    set_defaults(&prg);
    snprintf(prg.cfg_blocks_file, sizeof prg.cfg_blocks_file, "%s", schedule.c_str());
    log_set_sink(discard);
    t0 = std::chrono::steady_clock::now();
    int loaded = schd_poll(&prg, (long)now);
    double load_ms = ms_since(t0);
    log_set_sink(nullptr);
    printf("load of a schedule file of %d blocks (%.1f MB): %.1f ms (%s, %d blocks)\n", blocks, size / 1e6,
           load_ms, loaded ? "loaded" : "NOT loaded", prg.blocks_count);
    schd_free(prg.blocks, prg.blocks_count);
    return 0;
}
