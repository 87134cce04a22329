/*
 * metrics.cpp -- the metrics file (see metrics.h).
 *
 * The counters are counted where their events happen (counters_item in the
 * instance record); this module only reads them, with the other figures,
 * into text and writes the text out off the output thread.  A file that
 * cannot be written is reported once at LOG_ERR and again when it can.
 */
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "korvane.h"
#include "log.h"
#include "modthread.h"
#include "mono.h"
#include "pal.h"

/* The pass period when the thread cannot be woken by the state controller
 * (all its watcher slots taken). */
#define METRICS_PASS_MS 50
// The longest the file goes unwritten while the state stays the same, and also the cap on one
// sleep in metrics_wait.
#define METRICS_PERIOD_MS 5000

static const modthread_names names_metrics = {"start_metrics", "stop_metrics", "metrics", "metrics", "metrics",
                                              "start_metrics: Unable to start 'metrics' thread!"};

// One exported counter. The pointer to member names the field without naming an instance, so
// metrics_text can print the whole table in one loop; a further counter needs its field in
// counters_item and a row here.
struct counter_row {
    const char* name;
    const char* help;
    std::atomic<uint64_t> counters_item::*field;
};

static const counter_row counter_rows[] = {
    {"korvane_frames_sent_total", "Frames submitted to the output device.", &counters_item::frames_sent},
    {"korvane_underruns_total", "Frames sent again because the frame cache had none ready.",
     &counters_item::underruns},
    {"korvane_blocks_cued_total", "Blocks cued.", &counters_item::blocks_cued},
    {"korvane_blocks_played_total", "Blocks that went to playback on a play trigger.", &counters_item::blocks_played},
    {"korvane_blocks_stopped_total", "Blocks stopped by the detector or the console.", &counters_item::blocks_stopped},
    {"korvane_blocks_aborted_total", "Blocks ended by the emergency key.", &counters_item::blocks_aborted},
    {"korvane_blocks_expired_total", "Cued blocks whose window closed without a play trigger.",
     &counters_item::blocks_expired},
    {"korvane_cue_failures_total", "Cues that gave nothing to play.", &counters_item::cue_failures},
    {"korvane_clips_missing_total", "Events the cue left without frames.", &counters_item::clips_missing},
    {"korvane_events_cut_total", "Events of which frames went out while the switcher had left the picture.",
     &counters_item::events_cut},
    {"korvane_switcher_commands_sent_total", "Commands written to the switcher.", &counters_item::switcher_sent},
    {"korvane_switcher_commands_acknowledged_total", "Switcher commands answered.", &counters_item::switcher_acked},
    {"korvane_detector_frames_received_total", "Frames read from the command detector.",
     &counters_item::detector_frames},
    {"korvane_detector_frames_refused_total", "Detector frames refused: malformed or unknown.",
     &counters_item::detector_refused},
    {"korvane_notify_dropped_total", "Messages to the service manager dropped because they could not go at once.",
     &counters_item::notify_dropped},
    {"korvane_output_faults_on_air_total", "Output faults while a block had the switcher's picture.",
     &counters_item::output_faults_on_air},
};

/* The DV output's own counts, kept in the instance record beside its state. */
static const struct {
    const char* name;
    const char* help;
    // These counts are atomic<long> members of the instance itself, not atomic<uint64_t> members
    // of counters_item, so they cannot share counter_row; metrics_text casts them to the type
    // add_counter takes.
    std::atomic<long> instance_item::*field;
} output_rows[] = {
    {"korvane_dropped_frames_total", "Frames the output device reported dropped.", &instance_item::dvout_dropped_frames},
    {"korvane_device_restarts_total", "Times the output device was given up and opened again.",
     &instance_item::dvout_restarts},
    {"korvane_viewer_late_total", "Times the output's viewer fell behind and caught up without a restart.",
     &instance_item::dvout_viewer_late},
    {"korvane_viewer_late_ms_total", "Milliseconds the output's viewer was behind, caught up without a restart.",
     &instance_item::dvout_viewer_late_ms},
};

// Indexed directly by the state value in metrics_text, so the order must follow SCHD_IDLE to
// SCHD_POSTROLL, with a name for each. The words end up as label values in the file: changing one
// starts a new series for its readers.
static const char* const state_names[] = {"idle", "cue_init", "cue_done", "playback", "postroll"};

// The attribute has the compiler check the arguments against the format, as it does for printf.
static void add(std::string* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void add(std::string* text, const char* format, ...)
{
    // One call appends at most 511 characters; vsnprintf cuts the rest, the closing newline
    // included. A counter or gauge row holds its name three times plus the help text, the number
    // and the value, and all of that must fit.
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    *text += line;
}

static void add_counter(std::string* text, const char* name, const char* help, int instance_no, uint64_t value)
{
    add(text, "# HELP %s %s\n# TYPE %s counter\n%s{instance=\"%d\"} %llu\n", name, help, name, name, instance_no,
        (unsigned long long)value);
}

// Three decimals, so times keep their milliseconds: 1.25 is written as 1.250.
static void add_gauge(std::string* text, const char* name, const char* help, int instance_no, double value)
{
    add(text, "# HELP %s %s\n# TYPE %s gauge\n%s{instance=\"%d\"} %.3f\n", name, help, name, name, instance_no,
        value);
}

// The figures are read one after another while the other threads go on working, so the text is not
// a snapshot of a single moment.
std::string metrics_text(const instance_item* instance, int64_t now_usec)
{
    std::string text;
    int no = instance->cfg_instance_no;
    for (const counter_row& row : counter_rows)
        add_counter(&text, row.name, row.help, no, (instance->counters.*row.field).load());
    for (const auto& row : output_rows)
        add_counter(&text, row.name, row.help, no, (uint64_t)(instance->*row.field).load());

    // Read once, so that a change during the loop below cannot mark two states, or none, with 1.
    int state = instance->schd_state;
    // HELP and TYPE may stand only once for a metric, while this one has a sample for each state,
    // so the header is written apart from the samples instead of through add_gauge.
    add(&text, "# HELP korvane_state The playout state: 1 for the state in force.\n# TYPE korvane_state gauge\n");
    for (int s = SCHD_IDLE; s <= SCHD_POSTROLL; s++)
        add(&text, "korvane_state{instance=\"%d\",state=\"%s\"} %d\n", no, state_names[s], s == state);

    add_gauge(&text, "korvane_frames_loaded", "Frames of the cued block loaded into the frame cache.", no,
              instance->cacheman_frames_loaded);
    // playback_remain counts frames; the cast keeps the fraction. At PAL's 25 frames per second,
    // 40 frames left give 1.600.
    add_gauge(&text, "korvane_block_time_left_seconds", "Time left in the cued block.", no,
              instance->playback_remain / (double)PAL_FPS);
    int64_t ack = instance->switcher_ack_at.usec;
    // Until the first answer the acknowledgement time is 0, and the age is counted from the start
    // of the instance instead of from 1970: 90 seconds after a start with no answer it reads
    // 90.000.
    int64_t since = ack ? ack : instance->started_at * 1000000;
    add_gauge(&text, "korvane_switcher_ack_age_seconds", "Seconds since the switcher last answered.", no,
              (now_usec - since) / 1e6);
    add_gauge(&text, "korvane_up_since_seconds", "Start of the instance, seconds since the epoch.", no,
              (double)instance->started_at);

    add(&text, "# HELP korvane_heartbeat_max_gap_seconds Longest time between two passes of a watched thread.\n"
               "# TYPE korvane_heartbeat_max_gap_seconds gauge\n");
    for (const watched_thread& w : watched_threads)
        add(&text, "korvane_heartbeat_max_gap_seconds{instance=\"%d\",thread=\"%s\"} %.3f\n", no, w.name,
            (instance->*w.beat).max_gap_ms / 1000.0);
    return text;
}

int metrics_write(const std::string& path, const std::string& text)
{
    // The slash stays with the directory: "/a/b.prom" gives "/a/" and "b.prom", and the temporary
    // name "/a/.b.prom.XXXXXX". Without a slash the directory is empty and both files are in the
    // working directory. They must share a directory because rename cannot cross file systems.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    /* A dot name: the textfile collector reads only names ending in .prom. */
    std::string tmp = dir + "." + name + ".XXXXXX";
    // mkstemp replaces the six X in the string itself, so tmp afterwards holds the real name that
    // rename and unlink need.
    int fd = mkstemp(&tmp[0]);
    if (fd < 0)
        return 0;
    ssize_t n = write(fd, text.data(), text.size());
    int saved = errno;
    // mkstemp creates the file with mode 0600; it is opened to other users before the rename, so a
    // collector under another account can read it from the first moment. A short write counts as a
    // failure and is not continued.
    int ok = n == (ssize_t)text.size() && fchmod(fd, 0644) == 0;
    // Some file systems report a failed write only at close, so its result decides too. Its errno
    // is taken only when nothing failed earlier.
    if (close(fd) != 0 && ok) {
        saved = errno;
        ok = 0;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return 1;
    // Still ok here means that the rename failed; its errno is kept before unlink can overwrite
    // it.
    if (ok)
        saved = errno;
    unlink(tmp.c_str());
    errno = n >= 0 && n != (ssize_t)text.size() && saved == 0 ? ENOSPC : saved;
    return 0;
}

// Wall-clock time, because the start and acknowledgement times it is compared with count from the
// epoch. The thread's own schedule uses the monotonic clock, which clock changes do not move.
static int64_t now_usec()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// The failing flag limits the log to one line when writing starts to fail and one when it works
// again, however many passes fail in between.
static void write_now(instance_item* instance)
{
    metrics_item& m = instance->metrics;
    if (metrics_write(instance->cfg_metrics_file, metrics_text(instance, now_usec()))) {
        if (m.failing)
            log_msg(LOG_ERR, "metrics: '%s' written again", instance->cfg_metrics_file);
        m.failing = 0;
    } else if (!m.failing) {
        m.failing = 1;
        log_msg(LOG_ERR, "metrics: unable to write '%s': %s", instance->cfg_metrics_file, strerror(errno));
    }
}

int metrics_check(const instance_item* instance)
{
    if (!instance->cfg_metrics_file[0])
        return 1;
    // This writes the real file with the start-up figures, so directory, permissions and rename
    // are all tried, and a reader finds a file before the thread runs.
    if (!metrics_write(instance->cfg_metrics_file, metrics_text(instance, now_usec()))) {
        log_refuse("--metrics-file=%s cannot be written: %s", instance->cfg_metrics_file, strerror(errno));
        return 0;
    }
    return 1;
}

/* Sleep until the monotonic `until_ms` or a wake-up; takes the wake-up. */
static void metrics_wait(instance_item* instance, int64_t until_ms)
{
    int64_t left = until_ms - mono_now_ms();
    if (left <= 0)
        return;
    modthread_wait_wake(&instance->metrics.wake_fd, (int)(left < METRICS_PERIOD_MS ? left : METRICS_PERIOD_MS));
}

/* The thread sleeps until the file is due again or the playout state
 * changes (which wakes it), and writes the file then. */
static void* loop_metrics(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    modthread_set_timer_slack(MODTHREAD_SLACK_BACKGROUND_NS);
    log_msg(LOG_NOTICE, "loop_metrics: started");
    // No state has this value, so the first pass writes at once.
    int written_state = -1;
    int64_t written_at_ms = 0;
    while (instance->threads.metrics.running && !instance->f_exit) {
        int64_t now_ms = mono_now_ms();
        int state = instance->schd_state;
        // Example: written at 10000 ms, the file is due at 15000. A state change that wakes the
        // thread at 12300 writes it then, and the next is due at 17300. A wake-up with neither
        // reason writes nothing.
        if (state != written_state || now_ms - written_at_ms >= METRICS_PERIOD_MS) {
            write_now(instance);
            // The state read before the write is remembered, so a change during the write still
            // differs on the next pass and is written then.
            written_state = state;
            written_at_ms = now_ms;
        }
        metrics_wait(instance, instance->metrics.watching ? written_at_ms + METRICS_PERIOD_MS
                                                          : now_ms + METRICS_PASS_MS);
    }
    log_msg(LOG_NOTICE, "loop_metrics: finished");
    return nullptr;
}

// Gets the thread out of a sleep that could otherwise last up to METRICS_PERIOD_MS before it looks
// at its running flag.
static void wake_for_stop(void* instance)
{
    modthread_wake(&((instance_item*)instance)->metrics.wake_fd);
}

int start_metrics(instance_item* instance)
{
    metrics_item* m = &instance->metrics;
    m->failing = 0;
    if (!instance->cfg_metrics_file[0])
        return 1;
    // The wake-up must exist before the state controller is given its descriptor and before the
    // thread sleeps on it.
    if (!modthread_make_wake(&m->wake_fd)) {
        log_msg(LOG_ERR, "start_metrics: unable to make the metrics thread's wake-up: %s", strerror(errno));
        return 0;
    }
    /* Without a watcher slot the thread passes every METRICS_PASS_MS. */
    m->watching = statectl_watch(&instance->statectl, m->wake_fd.load());
    if (!modthread_start(&instance->threads.metrics, &names_metrics, loop_metrics, instance)) {
        // Gives the watcher slot back, since no thread is there to take the wake-ups.
        statectl_unwatch(&instance->statectl, m->wake_fd.load());
        m->watching = false;
        return 0;
    }
    return 1;
}

int stop_metrics(instance_item* instance)
{
    if (!instance->cfg_metrics_file[0])
        return 1;
    // The thread is stopped before its watcher slot is released and before the last write, so that
    // write_now and its failing flag are not used from two threads at once.
    modthread_stop(&instance->threads.metrics, &names_metrics, wake_for_stop, instance);
    statectl_unwatch(&instance->statectl, instance->metrics.wake_fd.load());
    instance->metrics.watching = false;
    // Written whatever the time since the last file, so the counts of the final seconds are kept.
    write_now(instance);
    return 1;
}
