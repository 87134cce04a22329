/*
 * korvane_check.cpp -- korvane-check, the schedule checker.
 *
 * Reads a schedule file with korvane's own parser, opens every event's clip
 * with korvane's own frame-source factory and cues every block with
 * korvane's own cue (on the program's instance record, with the cache
 * manager idle and no output running), then prints, one finding per line,
 * what would not play as written: lines the parser refused, windows that end
 * before they start, overlap or have closed, clips that are missing or
 * unplayable, events the cue would trim or drop, and each block's playable
 * length against its window.
 *
 * Exit status: 0 when every block would play as written, 1 when something
 * would not, 2 when the schedule file cannot be read or the command line is
 * wrong.  Runs on the main thread, alone: the frame cache's ring is set up
 * without its thread, and the checker drives the cue itself.
 */
#include <dirent.h>
#include <getopt.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "cacheman.h"
#include "frames_source.h"
#include "ingest_clipqc.h"
#include "korvane.h"
#include "log.h"
#include "mytimecode.h"
#include "pal.h"
#include "schd.h"

enum { CHECK_OK = 0, CHECK_FINDINGS = 1, CHECK_UNREADABLE = 2 };

/* A line the parser refused while the file was read: the line number
 * (from 0) and the reason. */
struct parser_refusal {
    long line;
    std::string reason;
};

/* The run of the checker: what the command line asked for and what the
 * check found.  One per process, as the check is: the program checks one
 * schedule on the main thread, on the one instance record `prg`, and the
 * parser's refusal callback and the findings reach it from anywhere in
 * that run. */
static struct check_context {
    int findings = 0; /* lines printed that say something would not play */
    std::vector<parser_refusal> parser_refusals; /* in the order they were found */
    /* --qc: each scheduled clip's loudness and head and tail, against these. */
    int qc = 0;
    double qc_target = -23.0;     /* LUFS */
    double qc_peak_limit = -1.0;  /* dBTP */
    /* The built-in paths, kept before the command line changes them. */
    char default_blocks_file[KORVANE_TEXT_LEN] = "";
    char default_video_path[KORVANE_TEXT_LEN] = "";
    /* The names in the video directory, or the errno of a directory that
     * cannot be read (else 0). */
    std::vector<std::string> video_dir_names;
    int video_dir_error = 0;
} check;

static void collect_parser_refusal(const schd_refusal* refusal, void* context)
{
    (void)context;
    check.parser_refusals.push_back({refusal->line, refusal->reason});
}

/* One finding: a line of its own on standard output, counted. */
static void finding(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void finding(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    putchar('\n');
    check.findings++;
}


static void usage(FILE* out)
{
    fprintf(out,
            "Usage: korvane-check [--blocks-file=<filename>] [--video-path=<path>]\n"
            "Checks a korvane schedule against the clips in the video directory.\n"
            "\t--blocks-file=<filename>\tthe schedule file (default '%s')\n"
            "\t--video-path=<path>\tdirectory where video stored (default '%s')\n"
            "\t--qc\tAlso report each clip's loudness and its black and silence at head and tail\n"
            "\t--loudness=<LUFS>\twith --qc: the loudness target (default -23)\n"
            "\t--true-peak=<dBTP>\twith --qc: the true-peak limit (default -1)\n"
            "\t--help\tShow program usage\n"
            "Exit status: 0 everything plays as written, 1 something would not,\n"
            "2 the schedule file cannot be read.\n",
            check.default_blocks_file, check.default_video_path);
}

/* Read the two options korvane also takes (same names, same forms) into
 * prg.  Returns 1 to go on, 0 after --help, -1 on a bad command line. */
static int read_options(int argc, char** argv)
{
    static const struct option options[] = {
        {"blocks-file", required_argument, nullptr, 'b'},
        {"video-path", required_argument, nullptr, 'p'},
        {"qc", no_argument, nullptr, 'q'},
        {"loudness", required_argument, nullptr, 'L'},
        {"true-peak", required_argument, nullptr, 'T'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    for (;;) {
        int code = getopt_long(argc, argv, "h", options, nullptr);
        if (code == -1)
            break;
        char* field = code == 'b' ? prg.cfg_blocks_file : code == 'p' ? prg.cfg_video_path : nullptr;
        if (code == 'h') {
            usage(stdout);
            return 0;
        }
        if (code == 'q') {
            check.qc = 1;
            continue;
        }
        if (code == 'L' || code == 'T') {
            char* end;
            double v = strtod(optarg, &end);
            if (end == optarg || *end || !(code == 'L' ? v >= -70 && v <= -5 : v >= -20 && v <= 0)) {
                fprintf(stderr, "korvane-check: --%s: '%s' is not a valid value\n",
                        code == 'L' ? "loudness" : "true-peak", optarg);
                return -1;
            }
            (code == 'L' ? check.qc_target : check.qc_peak_limit) = v;
            continue;
        }
        if (!field)
            return -1;
        snprintf(field, KORVANE_TEXT_LEN, "%s", optarg);
    }
    if (optind < argc) {
        fprintf(stderr, "korvane-check: unexpected argument '%s'\n", argv[optind]);
        return -1;
    }
    return 1;
}

/* ---- Texts ------------------------------------------------------------ */

struct tc_text {
    char s[32];
};

/* A frame count as timecode; a day or more (an in-point written with a
 * negative field wraps to billions of frames) as a plain count, since the
 * timecode would wrap. */
static tc_text frames_txt(int64_t frames)
{
    tc_text t;
    if (frames < 0)
        frames = 0;
    if (frames >= 24LL * 3600 * PAL_FPS)
        snprintf(t.s, sizeof t.s, "%" PRId64 " frames", frames);
    else
        tc_frames2txt((unsigned long)frames, t.s);
    return t;
}

/* A window edge as written in the schedule: date, time and frame. */
static std::string when_txt(const timeval& tv)
{
    char text[TIMEVAL2TC_LEN];
    timeval2tc(tv, text);
    return text;
}

static int64_t usec_of(const timeval& tv)
{
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

/* ---- Unrecognised lines ----------------------------------------------- */

/* Each refused line as "line N: <reason>", N counted from 1 the way
 * editors count. */
static void report_parser_refusals(const char* file)
{
    for (const parser_refusal& refusal : check.parser_refusals) {
        /* The quoted line keeps its own newline; a carriage return is
         * shown, since it is part of the line korvane reads. */
        std::string reason;
        for (char c : refusal.reason) {
            if (c == '\r')
                reason += "\\r";
            else if (c != '\n')
                reason += c;
        }
        finding("%s: line %ld: %s", file, refusal.line + 1, reason.c_str());
    }
}

/* ---- Clip files ------------------------------------------------------- */

/* Whether the video directory holds any "<id>.*", whatever the extension:
 * it tells a missing clip from one the factory cannot play. */

static void scan_video_dir(const char* path)
{
    DIR* dir = opendir(path);
    check.video_dir_error = dir ? 0 : errno;
    if (!dir)
        return;
    while (dirent* entry = readdir(dir))
        check.video_dir_names.emplace_back(entry->d_name);
    closedir(dir);
}

static bool clip_file_present(const char* id)
{
    size_t len = strlen(id);
    for (const std::string& name : check.video_dir_names)
        if (name.size() > len + 1 && name.compare(0, len, id) == 0 && name[len] == '.')
            return true;
    return false;
}

/* ---- Blocks ----------------------------------------------------------- */

/* Window checks of block `i` (the parser refuses one that ends no later
 * than it starts): long enough to be cued, still open, no overlap with an
 * earlier block. */
static void check_window(const schd_block_item* blocks, int i, const timeval& now)
{
    const schd_block_item& b = blocks[i];
    /* At its own start only the length of the window can make it unfit. */
    if (schd_block_unfit(&b, (long)b.start.tv_sec))
        finding("block #%d [%d]: window from %s to %s is too short to cue (a cue needs two seconds): it is never "
                "cued",
                i + 1, b.sys_id, when_txt(b.start).c_str(), when_txt(b.end).c_str());
    if (usec_of(b.end) <= usec_of(now))
        finding("block #%d [%d]: window closed at %s", i + 1, b.sys_id, when_txt(b.end).c_str());
    for (int j = 0; j < i; j++) {
        const schd_block_item& o = blocks[j];
        if (usec_of(b.start) < usec_of(o.end) && usec_of(o.start) < usec_of(b.end)) {
            const timeval& from = usec_of(b.start) > usec_of(o.start) ? b.start : o.start;
            const timeval& to = usec_of(b.end) < usec_of(o.end) ? b.end : o.end;
            finding("block #%d [%d]: window overlaps block #%d [%d] '%s' from %s to %s", i + 1, b.sys_id, j + 1,
                    o.sys_id, o.title, when_txt(from).c_str(), when_txt(to).c_str());
        }
    }
}

/* What the factory made of one event's clip. */
enum clip_state { CLIP_OPENED, CLIP_MISSING, CLIP_UNPLAYABLE };

/* Open every clip of block `i` with the factory, cue the block with the
 * program's cue and report, event by event, what the cue makes of it; then
 * the block's playable length against its window. */
static void check_events(schd_block_item* blocks, int i)
{
    schd_block_item& b = blocks[i];
    int n = b.events_count;
    if (n == 0) {
        finding("block #%d [%d]: has no events: the cue fails and nothing plays", i + 1, b.sys_id);
        return;
    }

    std::vector<uint32_t> asked(n);
    std::vector<long> total(n, 0); /* frames in the clip, when opened */
    std::vector<clip_state> state(n);
    std::vector<std::string> why(n); /* why an unplayable clip is refused */
    std::map<std::string, int> seen; /* clip id -> first event that named it */
    for (int e = 0; e < n; e++) {
        schd_event_item& ev = b.events[e];
        asked[e] = ev.dur;
        auto first = seen.emplace(ev.id, e);
        if (!first.second) {
            state[e] = state[first.first->second];
            total[e] = total[first.first->second];
            why[e] = why[first.first->second];
            continue;
        }
        char refusal[64];
        frames_source* source = open_frame_source(prg.cfg_video_path, ev.id, refusal, sizeof refusal);
        why[e] = refusal;
        state[e] = source ? CLIP_OPENED : clip_file_present(ev.id) ? CLIP_UNPLAYABLE : CLIP_MISSING;
        if (source)
            total[e] = source->frames();
        delete source;
    }

    prg.current_block = &b;
    int cued = cue(&prg);
    int64_t playable = prg.playback_length;
    int events_cued = prg.events_cued;
    std::atomic<int>* lengths = prg.event_length;

    for (int e = 0; e < n; e++) {
        schd_event_item& ev = b.events[e];
        int plays = e < events_cued ? lengths[e].load() : 0;
        switch (state[e]) {
        case CLIP_MISSING:
            finding("block #%d [%d] event #%d '%s': clip missing: no file '%s.*' in '%s'", i + 1, b.sys_id, e + 1,
                    ev.id, ev.id, prg.cfg_video_path);
            break;
        case CLIP_UNPLAYABLE:
            if (!why[e].empty()) {
                finding("block #%d [%d] event #%d '%s': clip unplayable: %s", i + 1, b.sys_id, e + 1, ev.id,
                        why[e].c_str());
                break;
            }
            finding("block #%d [%d] event #%d '%s': clip unplayable: no file '%s.*' in '%s' is a PAL DV clip", i + 1,
                    b.sys_id, e + 1, ev.id, ev.id, prg.cfg_video_path);
            break;
        case CLIP_OPENED:
            if (plays == 0 && asked[e] > 0)
                finding("block #%d [%d] event #%d '%s': dropped: in-point %s is at or beyond the end of the clip "
                        "(%s)",
                        i + 1, b.sys_id, e + 1, ev.id, frames_txt(ev.tc).s, frames_txt(total[e]).s);
            else if (plays == 0)
                finding("block #%d [%d] event #%d '%s': duration 00:00:00:00: plays nothing", i + 1, b.sys_id,
                        e + 1, ev.id);
            else if ((uint32_t)plays != asked[e])
                finding("block #%d [%d] event #%d '%s': trimmed to %s: asks for %s from %s, the clip holds %s",
                        i + 1, b.sys_id, e + 1, ev.id, frames_txt((uint32_t)plays).s, frames_txt(asked[e]).s,
                        frames_txt(ev.tc).s, frames_txt(total[e]).s);
            break;
        }
    }
    if (cued)
        decue(&prg);
    prg.current_block = nullptr;

    if (!cued) {
        finding("block #%d [%d]: nothing to play: the cue fails", i + 1, b.sys_id);
        return;
    }
    int64_t window = (usec_of(b.end) - usec_of(b.start)) / PAL_USEC_PER_FRAME;
    if (window <= 0) {
        printf("block #%d [%d]: plays %s\n", i + 1, b.sys_id, frames_txt(playable).s);
        return;
    }
    printf("block #%d [%d]: plays %s of a %s window\n", i + 1, b.sys_id, frames_txt(playable).s,
           frames_txt(window).s);
    if (playable > window)
        finding("block #%d [%d]: runs %s past the end of its window", i + 1, b.sys_id,
                frames_txt(playable - window).s);
}

static void check_blocks(schd_block_item* blocks, int count, const timeval& now)
{
    for (int i = 0; i < count; i++) {
        const schd_block_item& b = blocks[i];
        printf("block #%d [%d] '%s': %s to %s, %d event%s\n", i + 1, b.sys_id, b.title,
               when_txt(b.start).c_str(), when_txt(b.end).c_str(), b.events_count, b.events_count == 1 ? "" : "s");
        check_window(blocks, i, now);
        check_events(blocks, i);
    }
}

/* ---- Loudness and head/tail of the clips (--qc) ------------------------ */

/* The file the factory would open for `id`: "<id>.avi", else "<id>.raw". */
static std::string clip_path(const char* id)
{
    for (const char* ext : {".avi", ".raw"}) {
        std::string path = std::string(prg.cfg_video_path) + "/" + id + ext;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return path;
    }
    return "";
}

static void qc_clip(const char* id)
{
    std::string path = clip_path(id);
    if (path.empty())
        return; /* missing: already a finding */
    ingest_qc_result r;
    char why[256] = "";
    if (!ingest_clipqc_get(path.c_str(), ingest_qc_limits(), r, why, sizeof why)) {
        finding("qc: clip '%s': cannot be measured: %s", id, why);
        return;
    }
    const ingest_loudness& l = r.after;
    char level[96];
    if (std::isfinite(l.integrated))
        snprintf(level, sizeof level, "%.1f LUFS, LRA %.1f LU, true peak %.1f dBTP", l.integrated, l.range,
                 l.true_peak);
    else
        snprintf(level, sizeof level, "no measurable sound");
    printf("qc: clip '%s': %s, head black %u silence %u, tail black %u silence %u (%s)\n", id, level, r.head_black,
           r.head_silence, r.tail_black, r.tail_silence, r.measured_now ? "measured now" : "stored by korvane-ingest");
    /* One LU either way is the tolerance; the true peak has none. */
    double off = l.integrated - check.qc_target;
    if (std::isfinite(off) && fabs(off) > 1.0)
        finding("qc: clip '%s': %.1f LUFS is %.1f LU %s the target of %.1f LUFS: it will air too %s", id,
                l.integrated, fabs(off), off > 0 ? "above" : "below", check.qc_target, off > 0 ? "loud" : "quiet");
    if (std::isfinite(l.true_peak) && l.true_peak > check.qc_peak_limit + 0.05)
        finding("qc: clip '%s': true peak %.1f dBTP is above the limit of %.1f dBTP", id, l.true_peak,
                check.qc_peak_limit);
}

/* Every clip the schedule names, once, in the order it is first named. */
static void qc_clips(const schd_block_item* blocks, int count)
{
    std::map<std::string, int> done;
    for (int i = 0; i < count; i++)
        for (int e = 0; e < blocks[i].events_count; e++)
            if (done.emplace(blocks[i].events[e].id, 1).second)
                qc_clip(blocks[i].events[e].id);
}

/* ---- Main ------------------------------------------------------------- */

/* Open the schedule for reading: a regular file only, so a FIFO or a
 * device can never block the check.  Prints why and returns nullptr when
 * it cannot be used. */
static FILE* open_schedule(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr, "korvane-check: cannot read '%s': %s\n", path, strerror(errno));
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "korvane-check: cannot read '%s': not a regular file\n", path);
        return nullptr;
    }
    FILE* file = fopen(path, "r");
    if (!file)
        fprintf(stderr, "korvane-check: cannot read '%s': %s\n", path, strerror(errno));
    return file;
}

int main(int argc, char** argv)
{
    set_defaults(&prg);
    memcpy(check.default_blocks_file, prg.cfg_blocks_file, sizeof check.default_blocks_file);
    memcpy(check.default_video_path, prg.cfg_video_path, sizeof check.default_video_path);
    int go = read_options(argc, argv);
    if (go == 0)
        return CHECK_OK;
    if (go < 0) {
        usage(stderr);
        return CHECK_UNREADABLE;
    }

    /* The modules log through syslog; the checker's findings go to standard
     * output, so the system log is kept out of it (no priority passes). */
    openlog("korvane-check", LOG_PID, LOG_USER);
    setlogmask(LOG_MASK(LOG_DEBUG) << 1); /* a bit above every priority */
    raise_open_files_limit();

    FILE* file = open_schedule(prg.cfg_blocks_file);
    if (!file)
        return CHECK_UNREADABLE;
    schd_block_item* blocks = nullptr;
    int count = schd_build(blocks, file, {collect_parser_refusal, nullptr});
    int read_error = ferror(file);
    fclose(file);
    if (count < 0 || read_error) {
        fprintf(stderr, "korvane-check: cannot read '%s': %s\n", prg.cfg_blocks_file,
                count < 0 ? "out of memory" : "read error");
        return CHECK_UNREADABLE;
    }

    printf("schedule '%s': %d block%s; clips from '%s'\n", prg.cfg_blocks_file, count, count == 1 ? "" : "s",
           prg.cfg_video_path);
    report_parser_refusals(prg.cfg_blocks_file);
    if (count == 0)
        finding("%s: no blocks: nothing would play", prg.cfg_blocks_file);

    scan_video_dir(prg.cfg_video_path);
    if (check.video_dir_error)
        finding("video directory '%s' cannot be read: %s", prg.cfg_video_path, strerror(check.video_dir_error));

    /* The cue belongs to the frame cache: a ring of two frames is enough,
     * and no thread fills it. */
    prg.cfg_cache_buffer_length = 2;
    if (!cacheman_ring_init(&prg)) {
        fprintf(stderr, "korvane-check: cannot start the frame cache\n");
        schd_free(blocks, count);
        return CHECK_UNREADABLE;
    }
    timeval now;
    gettimeofday(&now, nullptr);
    check_blocks(blocks, count, now);
    if (check.qc)
        qc_clips(blocks, count);
    cacheman_ring_free(&prg);
    schd_free(blocks, count);

    if (check.findings)
        printf("%d finding%s: the schedule does not play as written\n", check.findings, check.findings == 1 ? "" : "s");
    else
        printf("OK: every block plays as written\n");
    return check.findings ? CHECK_FINDINGS : CHECK_OK;
}
