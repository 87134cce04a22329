/*
 * korvane_ingest.cpp -- korvane-ingest: any media file in, a checked,
 * loudness-normalised PAL DV clip out (a type-2 AVI that korvane plays),
 * with a QC report per clip.
 *
 * For each input:
 *   1. measure the programme's loudness (the sound only; a second measuring
 *      pass when the true-peak limiter is needed, since limiting lowers
 *      the loudness a little and the gain is corrected for it);
 *   2. convert and write: pictures to DV25, sound to 48 kHz stereo with the
 *      one gain (and the limiter where needed), 1920 samples to a frame,
 *      into a hidden temporary file in the video directory, checking every
 *      frame for black, silence and still pictures;
 *   3. store the QC measurement in the clip's INFO list, sync, and rename
 *      the file to its name, so a clip never airs half-written and a failed
 *      ingest leaves nothing behind.
 *
 * Exit status: 0 every clip written, 1 any input refused or failed, 2 a
 * wrong command line.  The main thread reads, decodes and converts; while
 * writing, a writer thread (ingest_writer) encodes, checks and writes the
 * frames before.  A progress bar goes to standard error when it is a
 * terminal.
 */
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "ingest_avi.h"
#include "ingest_dvenc.h"
#include "ingest_loudness.h"
#include "ingest_media.h"
#include "ingest_qc.h"
#include "ingest_writer.h"
#include "korvane.h"

#define SAMPLES_PER_FRAME 1920
/* Headroom below the true-peak limit the limiter aims at: the s16
 * rounding and the meter's own interpolation differ a little from the
 * limiter's estimate. */
#define LIMITER_MARGIN_DB 0.3
/* Pictures held for sound that has not come (ten seconds): past that the
 * oldest goes out with silence where its sound is missing, so a file whose
 * sound ends early, or that has none, never piles its pictures up in
 * memory. */
#define PICTURES_WAITING_MAX 250

enum { INGEST_OK = 0, INGEST_FAILED = 1, INGEST_USAGE = 2 };

/* Set by SIGINT, SIGTERM and SIGHUP; the loops stop, the temporary file is
 * removed.  Process-wide, since a signal is. */
static volatile sig_atomic_t interrupted;

static void on_signal(int)
{
    interrupted = 1;
}

/* ---- Options ----------------------------------------------------------- */

struct ingest_options {
    std::string dir;
    std::string name;
    int aspect = INGEST_ASPECT_AUTO;
    double target = -23.0;
    double peak_limit = -1.0;
    int normalise = 1;
    int force = 0;
    int json = 0;
    int verbose = 0;
    ingest_qc_limits qc;
};

typedef int (*option_setter)(ingest_options& o, const char* arg);

static int parse_double(const char* arg, double lo, double hi, double* out)
{
    char* end;
    errno = 0;
    double v = strtod(arg, &end);
    if (end == arg || *end || errno || !(v >= lo && v <= hi))
        return 0;
    *out = v;
    return 1;
}

static int set_dir(ingest_options& o, const char* a)
{
    o.dir = a;
    return *a != '\0';
}
static int set_name(ingest_options& o, const char* a)
{
    o.name = a;
    return *a && *a != '.' && !strchr(a, '/');
}
static int set_aspect(ingest_options& o, const char* a)
{
    o.aspect = !strcmp(a, "4:3") ? INGEST_ASPECT_4_3 : !strcmp(a, "16:9") ? INGEST_ASPECT_16_9 : -2;
    if (!strcmp(a, "auto"))
        o.aspect = INGEST_ASPECT_AUTO;
    return o.aspect != -2;
}
static int set_target(ingest_options& o, const char* a)
{
    return parse_double(a, -70, -5, &o.target);
}
static int set_peak(ingest_options& o, const char* a)
{
    return parse_double(a, -20, 0, &o.peak_limit);
}
static int set_no_loudness(ingest_options& o, const char*)
{
    o.normalise = 0;
    return 1;
}
static int set_force(ingest_options& o, const char*)
{
    o.force = 1;
    return 1;
}
static int set_json(ingest_options& o, const char*)
{
    o.json = 1;
    return 1;
}
static int set_verbose(ingest_options& o, const char*)
{
    o.verbose = 1;
    return 1;
}
static int set_black_level(ingest_options& o, const char* a)
{
    double v;
    if (!parse_double(a, 0, 100, &v))
        return 0;
    o.qc.black_level = v / 100;
    return 1;
}
static int set_black_area(ingest_options& o, const char* a)
{
    double v;
    if (!parse_double(a, 1, 100, &v))
        return 0;
    o.qc.black_area = v / 100;
    return 1;
}
static int set_silence(ingest_options& o, const char* a)
{
    return parse_double(a, -96, 0, &o.qc.silence_db);
}
static int set_freeze_time(ingest_options& o, const char* a)
{
    double v;
    if (!parse_double(a, 0.04, 3600, &v))
        return 0;
    o.qc.freeze_frames = (int)lround(v * 25);
    return 1;
}

/* The command line: one row per option. */
static const struct option_row {
    const char* name;
    int has_arg;
    int short_name;
    option_setter set;
    const char* arg;
    const char* help;
} option_table[] = {
    {"video-path", required_argument, 'o', set_dir, "<dir>", "directory the clips go to (default '{dir}')"},
    {"name", required_argument, 0, set_name, "<clip>", "the clip's name (one input only; default: the input's)"},
    {"aspect", required_argument, 0, set_aspect, "<4:3|16:9|auto>", "display aspect (default auto: the nearer)"},
    {"loudness", required_argument, 0, set_target, "<LUFS>", "integrated loudness target (default -23)"},
    {"true-peak", required_argument, 0, set_peak, "<dBTP>", "true-peak limit (default -1)"},
    {"no-loudness", no_argument, 0, set_no_loudness, nullptr, "keep the sound's level as it is"},
    {"force", no_argument, 0, set_force, nullptr, "replace a clip of the same name"},
    {"json", no_argument, 0, set_json, nullptr, "report each clip as a JSON object"},
    {"black-level", required_argument, 0, set_black_level, "<%>", "black: luma below this % of white (default 10)"},
    {"black-area", required_argument, 0, set_black_area, "<%>", "... over this % of the picture (default 98)"},
    {"silence", required_argument, 0, set_silence, "<dBFS>", "silence: no sample above this (default -50)"},
    {"freeze-time", required_argument, 0, set_freeze_time, "<s>", "report still pictures longer than this (default 1)"},
    {"verbose", no_argument, 0, set_verbose, nullptr, "show the FFmpeg libraries' warnings about the input"},
    {"help", no_argument, 'h', nullptr, nullptr, "show this help"},
};

static void usage(FILE* out, const char* default_dir)
{
    fprintf(out, "Usage: korvane-ingest [options] INPUT...\n"
                 "Turns media files into loudness-normalised PAL DV clips for korvane, with a QC report.\n");
    for (const option_row& row : option_table) {
        std::string left = row.short_name && row.short_name != 'h' ? std::string("-") + (char)row.short_name + ", "
                                                                     : std::string("    ");
        left += std::string("--") + row.name + (row.arg ? std::string("=") + row.arg : std::string());
        std::string help = row.help;
        size_t at = help.find("{dir}");
        if (at != std::string::npos)
            help.replace(at, 5, default_dir);
        fprintf(out, "  %-30s %s\n", left.c_str(), help.c_str());
    }
    fprintf(out, "Exit status: 0 every clip written, 1 an input refused or failed, 2 a wrong command line.\n");
}

/* 1 to go on, 0 after --help, -1 on a wrong command line. */
static int read_options(int argc, char** argv, ingest_options& o, const char* default_dir)
{
    std::vector<option> longs;
    for (const option_row& row : option_table)
        longs.push_back({row.name, row.has_arg, nullptr, (int)(&row - option_table) + 256});
    longs.push_back({nullptr, 0, nullptr, 0});
    for (;;) {
        int code = getopt_long(argc, argv, "o:h", longs.data(), nullptr);
        if (code == -1)
            break;
        const option_row* row = nullptr;
        for (const option_row& r : option_table)
            if (code == (int)(&r - option_table) + 256 || (r.short_name && code == r.short_name))
                row = &r;
        if (!row)
            return -1;
        if (!row->set) {
            usage(stdout, default_dir);
            return 0;
        }
        if (!row->set(o, optarg)) {
            fprintf(stderr, "korvane-ingest: --%s: '%s' is not a valid value\n", row->name, optarg ? optarg : "");
            return -1;
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "korvane-ingest: no input named\n");
        return -1;
    }
    if (!o.name.empty() && argc - optind > 1) {
        fprintf(stderr, "korvane-ingest: --name names one clip, but %d inputs are given\n", argc - optind);
        return -1;
    }
    return 1;
}

/* ---- Progress ---------------------------------------------------------- */

struct progress_bar {
    int on;               /* standard error is a terminal */
    const char* clip;
    const char* phase;
    double started;       /* monotonic seconds */
    double last_drawn;
    int drawn;
};

static double mono_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static void progress_begin(progress_bar& p, const char* clip, const char* phase)
{
    p.clip = clip;
    p.phase = phase;
    p.started = mono_seconds();
    p.last_drawn = 0;
}

/* Draw at most five times a second: `done` of 0..1, `frames` of the
 * programme measured or converted so far. */
static void progress_show(progress_bar& p, double done, uint32_t frames)
{
    if (!p.on)
        return;
    double now = mono_seconds();
    if (now - p.last_drawn < 0.2)
        return;
    p.last_drawn = now;
    double spent = now - p.started;
    char bar[26];
    int filled = done < 0 ? 0 : (int)(done * 24);
    for (int i = 0; i < 24; i++)
        bar[i] = i < filled ? '#' : '.';
    bar[24] = '\0';
    char rate[32] = "", left[32] = "--:--";
    if (frames > 0 && spent > 0)
        snprintf(rate, sizeof rate, "%5.0f fps", frames / spent);
    if (done > 0.01 && spent > 0) {
        int secs = (int)(spent * (1 - done) / done);
        snprintf(left, sizeof left, "%d:%02d", secs / 60, secs % 60);
    }
    fprintf(stderr, "\r\033[K%.24s %-9s [%s] %3d%% %s %s left", p.clip, p.phase, bar,
            done < 0 ? 0 : (int)(done * 100), rate, left);
    fflush(stderr);
    p.drawn = 1;
}

static void progress_clear(progress_bar& p)
{
    if (p.on && p.drawn)
        fprintf(stderr, "\r\033[K");
    p.drawn = 0;
}

/* ---- One clip ---------------------------------------------------------- */

/* Everything about the input being ingested. */
struct ingest_job {
    const ingest_options* opt;
    std::string input;
    std::string clip;
    std::string final_path;
    std::string temp_path;
    int fd = -1;
    progress_bar* bar;
    std::string why;      /* why it failed */
};

static int failed(ingest_job& job, const char* format, ...) __attribute__((format(printf, 2, 3)));
static int failed(ingest_job& job, const char* format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    job.why = text;
    return 0;
}

/* The clip's name: --name, or the input's file name without its
 * extension. */
static std::string clip_name(const ingest_options& o, const std::string& input)
{
    if (!o.name.empty())
        return o.name;
    size_t slash = input.rfind('/');
    std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0)
        base.resize(dot);
    return base;
}

/* Sample frames of sound the clip can hold, from the input's duration;
 * 0 when unknown (no bound). */
static size_t sound_bound(const ingest_media_info* info)
{
    if (info->duration <= 0)
        return 0;
    return (size_t)ceil(info->duration * 25 - 1e-6) * SAMPLES_PER_FRAME;
}

/* Frames of the programme the measuring pass has covered: its sound
 * measured, or for a silent input how far the reading is. */
static uint32_t measured_frames(const ingest_media* m, size_t sound_taken)
{
    const ingest_media_info* info = ingest_media_describe(m);
    if (info->has_audio)
        return (uint32_t)(sound_taken / SAMPLES_PER_FRAME);
    double done = ingest_media_progress(m);
    return done > 0 && info->duration > 0 ? (uint32_t)(done * info->duration * 25) : 0;
}

/* Measure the input's sound after `gain_db` (and the limiter when
 * `limit`); 1 with the result, 0 when interrupted or the input fails. */
static int measure(ingest_job& job, double gain_db, int limit, ingest_loudness* out)
{
    char why[256];
    ingest_media* m = ingest_media_open(job.input.c_str(), 0, INGEST_ASPECT_AUTO, why, sizeof why);
    if (!m)
        return failed(job, "%s", why);
    size_t bound = sound_bound(ingest_media_describe(m));
    ingest_meter* meter = ingest_meter_new();
    ingest_limiter* lim = limit ? ingest_limiter_new(gain_db, job.opt->peak_limit - LIMITER_MARGIN_DB) : nullptr;
    std::vector<float> buf;
    size_t taken = 0;
    int step = 1, ok = meter && (!limit || lim);
    progress_begin(*job.bar, job.clip.c_str(), "measuring");
    while (ok && step > 0 && !interrupted) {
        step = ingest_media_step(m, why, sizeof why);
        if (step < 0)
            ok = failed(job, "%s", why);
        const std::vector<float>& sound = ingest_media_sound(m);
        size_t frames = sound.size() / 2;
        if (bound && taken + frames > bound)
            frames = bound > taken ? bound - taken : 0;
        buf.clear();
        if (lim) {
            ingest_limiter_push(lim, sound.data(), frames, buf);
            if (step == 0)
                ingest_limiter_flush(lim, buf);
        } else {
            buf.assign(sound.begin(), sound.begin() + 2 * (ptrdiff_t)frames);
            ingest_apply_gain(buf.data(), buf.size(), gain_db);
        }
        ingest_meter_float(meter, buf.data(), buf.size() / 2);
        taken += frames;
        ingest_media_sound_consume(m, sound.size() / 2);
        progress_show(*job.bar, ingest_media_progress(m), measured_frames(m, taken));
    }
    if (interrupted)
        ok = failed(job, "interrupted");
    if (ok)
        *out = ingest_meter_result(meter);
    ingest_limiter_free(lim);
    ingest_meter_free(meter);
    ingest_media_close(m);
    return ok;
}

/* The gain that brings the sound to the target, corrected for the limiter
 * where it is needed. */
static int plan_gain(ingest_job& job, ingest_qc_result& r)
{
    if (!measure(job, 0.0, 0, &r.before))
        return 0;
    if (!std::isfinite(r.before.integrated))
        return 1; /* silence: nothing to bring anywhere */
    r.normalised = 1;
    r.gain_db = ingest_gain_db(r.before, job.opt->target);
    r.limited = ingest_gain_needs_limiter(r.before, r.gain_db, job.opt->peak_limit);
    /* Limiting takes loudness off the peaks: measure what comes out and
     * move the gain by what is missing (the secant through the last two
     * measurements, since the limiter takes more as the gain grows), up
     * to four times. */
    double last_gain = r.gain_db, last_level = r.before.integrated + r.gain_db;
    for (int pass = 0; r.limited && pass < 4; pass++) {
        ingest_loudness limited;
        if (!measure(job, r.gain_db, 1, &limited))
            return 0;
        double miss = job.opt->target - limited.integrated;
        if (!std::isfinite(miss) || fabs(miss) < 0.1)
            break;
        double slope = pass == 0 || r.gain_db == last_gain ? 1.0
                                                             : (limited.integrated - last_level) / (r.gain_db - last_gain);
        slope = slope < 0.2 ? 0.2 : slope > 1.0 ? 1.0 : slope;
        last_gain = r.gain_db;
        last_level = limited.integrated;
        r.gain_db += miss / slope;
    }
    return 1;
}

/* Float samples to 16-bit, rounded and clipped. */
static void to_s16(const float* in, size_t samples, int16_t* out)
{
    for (size_t i = 0; i < samples; i++) {
        float v = in[i] * 32768.0f;
        v = v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v;
        out[i] = (int16_t)lrintf(v);
    }
}

/* The writing pass's state, on the reading side. */
struct writer_pass {
    ingest_media* media;
    ingest_dvenc* enc;
    ingest_avi* avi;
    ingest_qc* qc;
    ingest_meter* meter;
    ingest_limiter* lim;
    ingest_writer* writer;        /* encodes, checks and writes on its own thread */
    double gain_db;
    size_t bound;                 /* sample frames the clip may hold, 0 no bound */
    size_t sound_taken;
    std::vector<float> ready;     /* sound after gain, not yet written */
    size_t sound_owed;            /* samples that went out as silence, to drop when they come */
    size_t pictures_waiting;      /* handed to the writer, their sound not yet */
};

/* Why the writer stopped, as the refusal says it. */
static int writer_failed(ingest_job& job, int status)
{
    if (status == INGEST_WRITER_ENCODER_FAILED)
        return failed(job, "the DV encoder failed");
    if (status < 0)
        return failed(job, "the writer lost a frame's picture");
    return failed(job, status == ENOSPC ? "disk full writing '%s' (%s)" : "cannot write '%s': %s",
                  job.temp_path.c_str(), strerror(status));
}

/* Take the sound decoded so far through the gain (and limiter). */
static void sound_forward(writer_pass& w, int at_end)
{
    const std::vector<float>& sound = ingest_media_sound(w.media);
    size_t frames = sound.size() / 2;
    if (w.bound && w.sound_taken + frames > w.bound)
        frames = w.bound > w.sound_taken ? w.bound - w.sound_taken : 0;
    if (w.lim) {
        ingest_limiter_push(w.lim, sound.data(), frames, w.ready);
        if (at_end)
            ingest_limiter_flush(w.lim, w.ready);
    } else {
        size_t at = w.ready.size();
        w.ready.insert(w.ready.end(), sound.begin(), sound.begin() + 2 * (ptrdiff_t)frames);
        ingest_apply_gain(w.ready.data() + at, 2 * frames, w.gain_db);
    }
    w.sound_taken += frames;
    ingest_media_sound_consume(w.media, sound.size() / 2);
    /* Sound whose frames went out silent keeps its place on the timeline:
     * it is dropped, not played late. */
    size_t drop = w.sound_owed < w.ready.size() ? w.sound_owed : w.ready.size();
    w.ready.erase(w.ready.begin(), w.ready.begin() + (ptrdiff_t)drop);
    w.sound_owed -= drop;
}

/* Hand the writer the sound of the pictures whose sound is there (of all
 * of them at the end, with silence for sound that never came).  0 when
 * the writer has stopped on a failure. */
static int frames_out(writer_pass& w, int at_end, ingest_job& job)
{
    int16_t pcm[2 * SAMPLES_PER_FRAME];
    size_t used = 0;
    int status = 0;
    while (!status && w.pictures_waiting > 0) {
        size_t have = w.ready.size() - used;
        if (have < 2 * SAMPLES_PER_FRAME && !at_end && w.pictures_waiting <= PICTURES_WAITING_MAX)
            break;
        float chunk[2 * SAMPLES_PER_FRAME] = {};
        size_t take = have < 2 * SAMPLES_PER_FRAME ? have : 2 * SAMPLES_PER_FRAME;
        memcpy(chunk, w.ready.data() + used, take * sizeof(float));
        used += take;
        if (!at_end)
            w.sound_owed += 2 * SAMPLES_PER_FRAME - take;
        to_s16(chunk, 2 * SAMPLES_PER_FRAME, pcm);
        status = ingest_writer_sound(w.writer, pcm);
        w.pictures_waiting--;
    }
    w.ready.erase(w.ready.begin(), w.ready.begin() + (ptrdiff_t)used);
    return status ? writer_failed(job, status) : 1;
}

static int pictures_in(writer_pass& w, ingest_job& job)
{
    while (AVFrame* f = ingest_media_picture(w.media)) {
        int status = ingest_writer_picture(w.writer, f);
        if (status)
            return writer_failed(job, status);
        w.pictures_waiting++;
    }
    return 1;
}

static int write_pass(ingest_job& job, writer_pass& w)
{
    char why[256];
    int step = 1, ok = 1;
    progress_begin(*job.bar, job.clip.c_str(), "writing");
    while (ok && step > 0 && !interrupted) {
        step = ingest_media_step(w.media, why, sizeof why);
        if (step < 0)
            return failed(job, "%s", why);
        sound_forward(w, step == 0);
        ok = pictures_in(w, job);
        if (ok)
            ok = frames_out(w, step == 0, job);
        progress_show(*job.bar, ingest_media_progress(w.media), ingest_writer_frames(w.writer));
    }
    if (interrupted)
        return failed(job, "interrupted");
    if (ok) {
        int status = ingest_writer_end(w.writer);
        if (status)
            ok = writer_failed(job, status);
    }
    return ok;
}

/* Create the hidden temporary file beside the clip's place. */
static int open_temp(ingest_job& job)
{
    std::string pattern = job.opt->dir + "/." + job.clip + ".avi.XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    job.fd = mkostemp(path.data(), O_CLOEXEC);
    if (job.fd < 0)
        return failed(job, "cannot write in '%s': %s", job.opt->dir.c_str(), strerror(errno));
    job.temp_path = path.data();
    mode_t mask = umask(0);
    umask(mask);
    fchmod(job.fd, 0666 & ~mask);
    return 1;
}

static void drop_temp(ingest_job& job)
{
    if (job.fd >= 0)
        close(job.fd);
    job.fd = -1;
    if (!job.temp_path.empty())
        unlink(job.temp_path.c_str());
    job.temp_path.clear();
}

/* Put the finished file in its place: over an old clip only with --force. */
static int publish(ingest_job& job)
{
    if (close(job.fd) != 0) {
        job.fd = -1;
        return failed(job, "cannot write '%s': %s", job.temp_path.c_str(), strerror(errno));
    }
    job.fd = -1;
    int err = job.opt->force ? rename(job.temp_path.c_str(), job.final_path.c_str())
                             : renameat2(AT_FDCWD, job.temp_path.c_str(), AT_FDCWD, job.final_path.c_str(),
                                         RENAME_NOREPLACE);
    if (err != 0)
        return failed(job, errno == EEXIST ? "'%s' appeared meanwhile; not replaced (use --force to replace it)"
                                           : "cannot rename to '%s': %s",
                      job.final_path.c_str(), strerror(errno));
    job.temp_path.clear();
    int dir = open(job.opt->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 1;
}

/* A clip of this name that korvane would play: "<name>.avi" or ".raw". */
static int clip_exists(const ingest_job& job)
{
    struct stat st;
    return stat(job.final_path.c_str(), &st) == 0 || stat((job.opt->dir + "/" + job.clip + ".raw").c_str(), &st) == 0;
}

static int convert(ingest_job& job, ingest_qc_result& r)
{
    char why[256];
    writer_pass w = {};
    w.media = ingest_media_open(job.input.c_str(), 1, job.opt->aspect, why, sizeof why);
    if (!w.media)
        return failed(job, "%s", why);
    const ingest_media_info* info = ingest_media_describe(w.media);
    r.aspect_wide = info->aspect == INGEST_ASPECT_16_9;
    r.has_sound = info->has_audio;
    w.gain_db = r.gain_db;
    w.bound = sound_bound(info);
    int ok = 1;
    int err = 0;
    w.enc = ingest_dvenc_open(r.aspect_wide, why, sizeof why);
    if (!w.enc)
        ok = failed(job, "%s", why);
    if (ok && !open_temp(job))
        ok = 0;
    if (ok && !(w.avi = ingest_avi_open(job.fd, INGEST_AVI_RIFF_LIMIT, &err)))
        ok = failed(job, err == ENOSPC ? "disk full writing '%s' (%s)" : "cannot write '%s': %s",
                    job.temp_path.c_str(), strerror(err));
    w.qc = ingest_qc_new(job.opt->qc);
    w.meter = ingest_meter_new();
    if (r.limited)
        w.lim = ingest_limiter_new(r.gain_db, job.opt->peak_limit - LIMITER_MARGIN_DB);
    if (ok && (!w.qc || !w.meter || (r.limited && !w.lim)))
        ok = failed(job, "out of memory");
    if (ok && !(w.writer = ingest_writer_start({w.enc, w.avi, w.qc, w.meter})))
        ok = failed(job, "cannot start the writer thread");
    if (ok)
        ok = write_pass(job, w);
    ingest_writer_free(w.writer);
    if (ok && ingest_avi_frames(w.avi) == 0)
        ok = failed(job, "shorter than one frame: no picture could be decoded");
    if (ok) {
        ingest_qc_finish(w.qc, r);
        r.decode_errors = ingest_media_decode_errors(w.media);
        r.after = ingest_meter_result(w.meter);
        if (!r.normalised)
            r.before = r.after;
        std::string info_text = ingest_qc_info(r);
        err = ingest_avi_finish(w.avi, "korvane-ingest", info_text.c_str());
        if (err)
            ok = failed(job, err == ENOSPC ? "disk full writing '%s' (%s)" : "cannot write '%s': %s",
                        job.temp_path.c_str(), strerror(err));
    }
    ingest_avi_close(w.avi);
    ingest_limiter_free(w.lim);
    ingest_meter_free(w.meter);
    ingest_qc_free(w.qc);
    ingest_dvenc_close(w.enc);
    ingest_media_close(w.media);
    return ok;
}

/* Refuse what cannot be a clip before any work: a name korvane cannot
 * look up, a directory that is not there, a clip that is. */
static int precheck(ingest_job& job)
{
    struct stat st;
    if (job.clip.empty() || job.clip[0] == '.')
        return failed(job, "no clip name can be made from it (use --name)");
    if (stat(job.input.c_str(), &st) != 0)
        return failed(job, "cannot read it: %s", strerror(errno));
    if (!S_ISREG(st.st_mode) && !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))
        return failed(job, "not a file");
    if (!S_ISREG(st.st_mode) && job.opt->normalise)
        return failed(job, "not a regular file: a pipe can be read only once, and the loudness needs two passes "
                           "(use --no-loudness)");
    if (S_ISREG(st.st_mode) && st.st_size == 0)
        return failed(job, "empty file: not a media file");
    if (stat(job.opt->dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return failed(job, "no directory '%s'", job.opt->dir.c_str());
    if (!job.opt->force && clip_exists(job))
        return failed(job, "clip '%s' exists in '%s' (use --force to replace it)", job.clip.c_str(),
                      job.opt->dir.c_str());
    return 1;
}

static int ingest_one(const ingest_options& o, const char* input, progress_bar& bar)
{
    ingest_job job;
    job.opt = &o;
    job.input = input;
    job.clip = clip_name(o, input);
    job.final_path = o.dir + "/" + job.clip + ".avi";
    job.bar = &bar;
    ingest_qc_result r;
    int ok = precheck(job);
    if (ok && o.normalise)
        ok = plan_gain(job, r);
    if (ok)
        ok = convert(job, r);
    if (ok)
        ok = publish(job);
    progress_clear(bar);
    if (!ok) {
        drop_temp(job);
        fprintf(stderr, "korvane-ingest: '%s': refused: %s; nothing written\n", input, job.why.c_str());
        if (o.json)
            printf("%s\n", ingest_qc_json_refusal(input, job.why.c_str()).c_str());
        return 0;
    }
    if (o.json)
        printf("%s\n", ingest_qc_json(job.clip.c_str(), input, job.final_path.c_str(), r).c_str());
    else
        printf("%s\n", ingest_qc_line(job.clip.c_str(), r).c_str());
    fflush(stdout);
    return 1;
}

int main(int argc, char** argv)
{
    set_defaults(&prg);
    ingest_options o;
    o.dir = prg.cfg_video_path;
    int go = read_options(argc, argv, o, prg.cfg_video_path);
    if (go == 0)
        return INGEST_OK;
    if (go < 0) {
        usage(stderr, prg.cfg_video_path);
        return INGEST_USAGE;
    }
    av_log_set_level(o.verbose ? AV_LOG_WARNING : AV_LOG_QUIET);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    progress_bar bar = {};
    bar.on = isatty(STDERR_FILENO);
    int failures = 0;
    for (int i = optind; i < argc && !interrupted; i++)
        failures += !ingest_one(o, argv[i], bar);
    return failures || interrupted ? INGEST_FAILED : INGEST_OK;
}
