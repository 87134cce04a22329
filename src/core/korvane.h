/*
 * korvane.h -- the instance record shared by every module, and the program
 * core: defaults, command line, start-up and shut-down.
 *
 * There is exactly one instance record per process, the global `prg`.  It is
 * the only state that crosses a module boundary.  Every field that one thread
 * writes while another reads it is an atomic (or a time stamp published
 * through `shared_time`, which is built on one); configuration fields are
 * written before any module thread exists and only read afterwards.
 *
 * Threads: `prg` is set up by the main thread before the modules start; the
 * comment on every field names its writers.
 *
 * How the threads talk
 * --------------------
 * There is no queue between threads: one raises a flag, another acts on it
 * at its next pass.  Every flag below is an atomic, read and written without
 * a lock (the state controller's pass holds lock_blocks for the block it
 * reads, not for the flags).  A time stamp that goes with a flag (stop_at
 * with stop_mono_ms, emergency_at, play_at and play_by) is stored before the
 * flag is raised.  The four requests (f_play, f_stop, f_emergency,
 * f_cue_now) are raised only through statectl_request_play, _stop, _abort
 * and _cue_now (statectl.h), which store the stamps, raise the flag and
 * wake the state controller; "raised by" below names who calls them.
 * "Moves on" below is CUE_INIT -> CUE_DONE and CUE_DONE -> PLAYBACK, where
 * the state controller clears the requests that belong to one block.
 *
 *   flag                raised by                   cleared by                   read by
 *   f_exit              main, at the stop           never                        every loop; a cue in progress
 *   stop_signal         the signal handler          main, as it takes it         main
 *   schd_state          the state controller alone, once a pass                  every thread
 *   f_cue               statectl: IDLE -> CUE_INIT  cacheman: the cue failed     cacheman, statectl
 *   f_cued              cacheman: the cue worked    cacheman at the de-cue;      statectl, cacheman
 *                                                   statectl: IDLE -> CUE_INIT
 *   f_play              console P, detector play;   statectl: IDLE -> CUE_INIT,  statectl
 *                       statectl keeps one raised   moves on, a play refused
 *                       during the cue              or dropped
 *   f_stop              console S, detector stop;   statectl: moves on           statectl
 *                       statectl at the reel's end
 *   f_emergency         console E                   statectl: moves on           statectl
 *   f_cue_now           console C                   statectl: acted on in IDLE;  statectl
 *                                                   one from another state is
 *                                                   dropped on the way to IDLE
 *   f_switch_TO_ME      statectl in PLAYBACK        statectl: moves on           switcher (takes on a rise),
 *                                                                                statectl
 *   f_switch_OUT_ME     statectl: stop, emergency,  statectl: moves on           switcher (leaves on a rise),
 *                       output device down                                       statectl
 *                       (both raised and cleared through switcher_request_*, which wake the switcher)
 *   f_loop              console L toggles it                                     cacheman (fill), console
 *   f_switcher_enabled  1 at start-up; console W toggles it                      switcher, console
 *   f_extcmd_enabled    1 at start-up; console M toggles it                      detector, console
 *   f_aux_schedule      console A toggles it                                     reloader (which file), statectl
 *                                                                                (no blacklist), console
 *   threads.X.running   start_X (main)              stop_X (main); most loops    its own loop; main, the
 *                                                   as they leave                switcher's (the stop's leave)
 *
 * Locks, in the one order they nest (a thread holding one never waits for
 * one before it): lock_schd_file (held by the frame cache while a cue reads
 * the schedule; the reloader only tries it, and reloads later when it is
 * held or when a cued block holds the list, schd_hold),
 * then lock_sources (the frame cache: a whole cue, fill pass, rewind or
 * de-cue), then lock_buffer_state (the frame cache: the ring's indices) or
 * lock_blocks (the block list and the current block: reloader, state
 * controller, console, as-run log, notify (which only tries it)).  The cue
 * only reads the schedule: it builds a cued block of its own.
 */
#ifndef KORVANE_KORVANE_H
#define KORVANE_KORVANE_H

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "asrun_state.h"
#include "cache_state.h"
#include "display.h"
#include "extcmd.h"
#include "metrics_state.h"
#include "notify_state.h"
#include "modthread.h"
#include "mono.h"
#include "playout_state.h"
#include "schd.h"
#include "statectl.h"
#include "switcher.h"

#define KORVANE_VERSION "1.0-rc5-20051117"

/* Length of every text field of the configuration, NUL included. */
#define KORVANE_TEXT_LEN 1024

/* The control socket when --control-socket is not given. */
#define KORVANE_CONTROL_SOCKET_DEFAULT "/run/korvane/%d.sock"

/*
 * A clock reading shared between threads.  Stored as microseconds since the
 * epoch in one 64-bit atomic, so a reader never sees seconds of one reading
 * with microseconds of another.  A writer that pairs a stamp with a request
 * flag stores the stamp first, then the flag.
 */
struct shared_time {
    std::atomic<int64_t> usec{0};

    timeval load() const
    {
        int64_t v = usec.load();
        timeval tv;
        tv.tv_sec = (time_t)(v / 1000000);
        tv.tv_usec = (suseconds_t)(v % 1000000);
        if (tv.tv_usec < 0) {
            tv.tv_usec += 1000000;
            tv.tv_sec -= 1;
        }
        return tv;
    }
    void store(const timeval& tv) { usec.store((int64_t)tv.tv_sec * 1000000 + tv.tv_usec); }
    void clear() { usec.store(0); }
};

/* How a block left the air, the value of `block_outcome`. */
enum {
    BLOCK_COMPLETE = 0,   /* played to its last frame */
    BLOCK_STOPPED = 1,    /* a stop from the detector or the console */
    BLOCK_ABORTED = 2,    /* the emergency key */
    BLOCK_EXPIRED = 3,    /* its window closed without a play trigger */
    BLOCK_CUE_FAILED = 4, /* the cue gave nothing to play */
};

/* Who raised f_play, the value of `play_by`. */
enum { PLAY_BY_NONE = 0, PLAY_BY_DETECTOR = 1, PLAY_BY_KEY = 2, PLAY_BY_CONTROL = 3 };

/*
 * Counters since start, for the metrics file.  Each is incremented by the
 * thread on which its event happens, one line where it happens; the metrics
 * writer only reads them.
 */
struct counters_item {
    std::atomic<uint64_t> frames_sent;       /* DV output: frames submitted to the device */
    std::atomic<uint64_t> underruns;         /* frame cache: active frame sent again in playback */
    std::atomic<uint64_t> blocks_cued;       /* state controller: cues that succeeded */
    std::atomic<uint64_t> blocks_played;     /* state controller: blocks that went to playback */
    std::atomic<uint64_t> blocks_stopped;    /* state controller */
    std::atomic<uint64_t> blocks_aborted;    /* state controller */
    std::atomic<uint64_t> blocks_expired;    /* state controller */
    std::atomic<uint64_t> cue_failures;      /* state controller */
    std::atomic<uint64_t> clips_missing;     /* frame cache: events the cue left without frames */
    std::atomic<uint64_t> events_cut;        /* frame cache: events of which frames went out while the
                                                switcher had left the picture */
    std::atomic<uint64_t> switcher_sent;     /* switcher: commands written whole */
    std::atomic<uint64_t> switcher_acked;    /* switcher: replies received */
    std::atomic<uint64_t> detector_frames;   /* command detector: command frames received */
    std::atomic<uint64_t> detector_refused;  /* command detector: frames refused (malformed, unknown) */
    std::atomic<uint64_t> notify_dropped;    /* notify: messages to the service manager that could not go */
    std::atomic<uint64_t> output_faults_on_air; /* state controller: output stopped while a block had the picture */
};

/*
 * The heartbeat of a thread that keeps the output or the playout going: the
 * thread beats once per pass of its loop; the service watchdog looks at its
 * age.  A thread that goes to sleep until its next piece of work (a
 * request, a change of state, a file change), however far off, rests
 * first: a resting thread is waiting, not hung, and is never judged
 * stalled; its next beat ends the rest.  The longest gap between two beats
 * of a working thread is kept (a rest does not count), so a run under load
 * shows how late a healthy thread can be.
 */
struct heartbeat {
    std::atomic<int64_t> last_ms{0};    /* monotonic ms of the last beat; 0: never */
    std::atomic<int64_t> max_gap_ms{0}; /* longest time between two beats, rests left out */
    std::atomic<bool> resting{false};   /* asleep until its next piece of work */

    /* A pass begins.  The stamp is stored before the rest ends, so whoever
     * sees the thread awake sees the fresh stamp. */
    void beat()
    {
        int64_t now = mono_now_ms();
        int64_t last = last_ms.exchange(now);
        if (!resting.exchange(false))
            note_gap(last, now);
    }

    /* The pass is over and the thread sleeps until work comes. */
    void rest()
    {
        int64_t now = mono_now_ms();
        note_gap(last_ms.exchange(now), now);
        resting.store(true);
    }

    void note_gap(int64_t last, int64_t now)
    {
        if (last && now - last > max_gap_ms.load())
            max_gap_ms.store(now - last);
    }
};

struct instance_item {
    /* Playout state: written by the state controller only, once at the end
     * of each pass; read by every other thread. */
    std::atomic<int> schd_state;
    shared_time state_changed_at; /* when schd_state last changed (state controller) */
    /* The same moment on the monotonic clock (mono_now_ms), stored with it:
     * the post-roll and the switch-in delay are measured from it. */
    std::atomic<int64_t> state_changed_mono_ms;

    /* The state controller's own state (statectl.h): its wake-up and the
     * last request made of it. */
    statectl_item statectl;

    /* The module threads' records (modthread.h): each module's start, loop
     * and stop use the record of the instance they were given. */
    module_threads threads;

    /* Requests, commands and switches (0 or 1); who raises, clears and reads
     * each is in the table at the top of this file. */
    std::atomic<int> f_exit;             /* main thread at the stop; read by every loop */
    std::atomic<int> stop_signal;        /* number of the stop signal received (signal handler); main thread */
    std::atomic<int> f_ready_told;       /* main thread once it told the service manager READY; the notify
                                            thread feeds the watchdog only from then on */
    std::atomic<int> f_cue;              /* state controller raises; cache manager clears on a failed cue */
    std::atomic<int> f_cued;             /* cache manager raises after a cue and clears at the de-cue; the state
                                            controller clears it as a new cue begins */
    std::atomic<int> f_switch_TO_ME;     /* state controller raises and clears; switcher sends "take" on a rise */
    std::atomic<int> f_switch_OUT_ME;    /* state controller raises and clears; switcher sends "leave" on a rise */
    /* The four requests: raised only through statectl_request_* (console
     * keys, command detector, the controller itself at the reel's end),
     * cleared by the state controller. */
    std::atomic<int> f_stop;             /* statectl_request_stop */
    std::atomic<int> f_emergency;        /* statectl_request_abort */
    std::atomic<int> f_play;             /* statectl_request_play */
    std::atomic<int> f_cue_now;          /* statectl_request_cue_now */
    std::atomic<int> f_loop;             /* console L toggles */
    std::atomic<int> f_switcher_enabled; /* console W toggles; default 1 */
    std::atomic<int> f_extcmd_enabled;   /* console M toggles; default 1 */

    /* Time stamps (stored before the flag they go with is raised). */
    shared_time stop_at;         /* with f_stop */
    std::atomic<int64_t> stop_mono_ms; /* stop_at on the monotonic clock: the switch-out delay runs from it */
    shared_time emergency_at;    /* with f_emergency */
    shared_time play_at;         /* with f_play */
    std::atomic<int> play_by;    /* PLAY_BY_: who raised f_play (stored before it) */
    shared_time switcher_cmd_at; /* switcher: last command written */
    shared_time switcher_ack_at; /* switcher: last reply byte */
    shared_time extcmd_cmd_at;   /* command detector: last valid frame */
    shared_time extcmd_ack_at;   /* command detector: last reply written */

    /* Counters of the cued block (frames). */
    std::atomic<int> playback_remain; /* frames still to send; cue sets, output counts down */
    std::atomic<int> events_cued;     /* valid entries of event_remain / event_length */
    /* Per-event frame counts of the cued block.  The arrays belong to the
     * frame cache; a cue that needs larger arrays publishes new ones and
     * keeps the old ones alive until the cache manager stops, so a reader
     * holding an old pointer never touches freed memory. */
    std::atomic<std::atomic<int>*> event_remain;
    std::atomic<std::atomic<int>*> event_length;
    std::atomic<int> playback_length;        /* frames of the cued block */
    std::atomic<int> cacheman_frames_loaded; /* frames loaded into the ring since the cue */
    std::atomic<int> cacheman_frames_sent;   /* frames of the block sent since the cue */

    /* Serial lines: 1 while open (written by the switcher and the command
     * detector as their lines open, fail and reopen; shown by the console). */
    std::atomic<int> switcher_line_up;
    std::atomic<int> extcmd_line_up;
    /* 1 while the switcher has korvane's picture: set after a TAKE is
     * written whole, cleared after a LEAVE is written (switcher) or when
     * the grace ends with the picture lost (state controller); the frame
     * cache reads it per aired frame to tell an event aired complete, cut,
     * or not aired. */
    std::atomic<int> picture_taken;
    /* Frames of the cued block that went out while the switcher showed
     * them, and while it had left the picture (the frame cache: the cue
     * zeroes both, the output's reports count them). */
    std::atomic<long> block_frames_on_air;
    std::atomic<long> block_frames_off_air;
    /* Events of the cued block that went out seen and never unseen, so far
     * (the frame cache; the cue zeroes it): a block that lost frames to an
     * absent picture is remembered as played only if one event aired. */
    std::atomic<int> block_events_aired;
    /* The studio modules' own records (switcher.h, extcmd.h): each is
     * written only by its module. */
    switcher_item switcher;
    extcmd_item detector;
    /* An output fault during the block on air and what the switcher does
     * about it (switchfault.h): the state controller's thread only. */
    switchfault switch_fault;

    /* The end of a block: the state controller stores the outcome (and, at
     * the play trigger, who gave it), then counts the end, so a reader that
     * sees blocks_ended change sees the outcome of that block. */
    std::atomic<int> block_trigger;     /* PLAY_BY_ of the block on air */
    std::atomic<int> block_outcome;     /* BLOCK_ of the block that ended last */
    std::atomic<uint64_t> blocks_ended; /* blocks that reached post-roll since start */

    counters_item counters;
    /* The frame cache's own state (cache_state.h; src/cache only). */
    cache_item cache;
    /* The as-run log's own state (asrun_state.h; station/asrun.cpp only). */
    asrun_item asrun;
    /* The metrics file's own state (metrics_state.h; station/metrics.cpp only). */
    metrics_item metrics;
    /* The service-manager notifications' own state (notify_state.h;
     * station/notify.cpp only). */
    notify_item notify;
    /* Heartbeats of the threads the service watchdog watches. */
    heartbeat beat_dvout;
    heartbeat beat_cacheman;
    heartbeat beat_statectl;
    heartbeat beat_schd;
    int64_t started_at; /* seconds since the epoch (main thread, before the modules) */

    /* DV output status (written by the DV output thread, shown by the console;
     * the state controller reads dvout_active as "the device is running"). */
    std::atomic<int> dvout_active;
    std::atomic<const char*> dvout_state_txt;
    std::atomic<long> dvout_dropped_frames; /* frames the device reported dropped */
    std::atomic<long> dvout_restarts;       /* devices given up after a fault */
    std::atomic<long> dvout_viewer_late;    /* times the viewer fell behind and caught up */
    std::atomic<long> dvout_viewer_late_ms; /* their total length */
    struct dvout_state* dvout;              /* the output's own state (dvout.cpp), made by start_dvout */

    /* The reloader's own state (schd.cpp only), the schedule file's status
     * seen and loaded among it. */
    schd_reloader_item reloader;
    /* The console's own state (display.cpp only). */
    display_item display;

    /* Schedule data.  blocks/blocks_count/current_block change only under
     * lock_blocks; current_block is atomic because the cue reads it under
     * lock_schd_file instead (a cued block then holds the list: schd_hold). */
    schd_block_item* blocks;
    std::atomic<schd_block_item*> current_block;
    int blocks_count;
    pthread_mutex_t lock_schd_file;
    pthread_mutex_t lock_blocks;

    /* Configuration: from the command line, read-only once modules run
     * (f_aux_schedule excepted, which the console flips). */
    char cfg_dv_dev_name[KORVANE_TEXT_LEN];
    int cfg_dv_ringbuffers;
    int cfg_reload_interval;
    int cfg_remember_played_block;
    char cfg_blocks_file[KORVANE_TEXT_LEN];
    char cfg_blocks_file_aux[KORVANE_TEXT_LEN];
    std::atomic<int> f_aux_schedule;
    int cfg_display_refresh;
    int cfg_statectl_out_delay; /* ms */
    int cfg_statectl_in_delay;  /* ms */
    int cfg_switch_fault_grace; /* ms an output fault may last before the switcher leaves; 0: at once */
    int cfg_cache_buffer_length;
    char cfg_video_path[KORVANE_TEXT_LEN];
    char cfg_switcher_dev_name[KORVANE_TEXT_LEN];
    int cfg_instance_no;
    int cfg_log_no;
    char cfg_extcmd_dev_name[KORVANE_TEXT_LEN];
    int cfg_extcmd_delay_stop; /* ms */
    int cfg_extcmd_delay_play; /* ms */
    char cfg_asrun_log[KORVANE_TEXT_LEN];    /* strftime pattern; empty: no as-run log */
    char cfg_metrics_file[KORVANE_TEXT_LEN]; /* empty: no metrics file */
    int cfg_ts_video_bitrate; /* kbit/s, the udp:// and srt:// devices' MPEG-2 video */
    int cfg_ts_audio_bitrate; /* kbit/s, their Layer II sound */
    int cfg_ts_mux_rate;      /* kbit/s of their transport stream; 0: as the streams need */
    char cfg_control_socket[KORVANE_TEXT_LEN]; /* "%d": the instance number; empty: no socket */

    /* The control socket's state (control.h): made by control_open before
     * the modules start, null without a socket. */
    struct control_item* control;
    /* Told of every row the as-run thread appends to its file, on that
     * thread (the control socket's watchers); null: nobody listens. */
    std::atomic<void (*)(instance_item* instance, const char* row, size_t len)> asrun_listener;
};

extern instance_item prg;

/* The threads the service watchdog watches, with their heartbeats. */
struct watched_thread {
    const char* name;
    heartbeat instance_item::*beat;
};
extern const watched_thread watched_threads[4];

/* Start-up state of the record: every field zero, both mutexes initialised,
 * the built-in defaults written and every thread attribute prepared. */
void set_defaults(instance_item* instance);

/* Initialise the attribute objects and give each its policy. */
void init_instance_threads(instance_item* instance);

/* Handler of the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT): only
 * records the signal in stop_signal; the main thread stops the program. */
void int_handler(int sig);

/* Print the usage text to standard output: a line for every option of
 * the table, then the forms of --dv-dev-name. */
void usage();

/* The long name of the option table's row `index` (without the dashes), or
 * nullptr past the last row. */
const char* option_name(size_t index);

/* Outcome of reading the command line. */
enum {
    CMDLINE_OK = 0,   /* options read into the record */
    CMDLINE_HELP = 1, /* --help or -h: usage printed, exit 1 */
    CMDLINE_ERROR = 2 /* bad option (message and usage printed), a number
                         out of its field's range or a word that is not an
                         option (message): exit 1 */
};

/* Read argv into the configuration fields of `instance`.  Prints the usage
 * text itself and refuses bad words with log_refuse ("ERROR: ..." on
 * standard error and in syslog); returns one of the CMDLINE_ values. */
int read_command_line(instance_item* instance, int argc, char** argv);

/* Refuse configuration values the modules cannot work with: one
 * log_refuse per refused value ("ERROR: ..." on standard error and in
 * syslog); returns 1 when all values are usable, 0 otherwise. */
int check_settings(const instance_item* instance);

/* Raise the soft limit of open files to the hard limit and log it. */
void raise_open_files_limit();

/* The syslog facility for a --log-no value (LOG_LOCAL0 outside 0..7). */
int log_facility_for(int log_no);

#endif
