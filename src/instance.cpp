/*
 * instance.cpp -- the instance record `prg` and the program core around it:
 * start-up defaults, thread attributes, the command line, the checks of its
 * values and the stop signals' handler.  Runs on the main thread before any
 * module thread exists (the handler excepted, which only records the signal).
 */
#include <getopt.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dvdev.h"
#include "korvane.h"
#include "log.h"

instance_item prg;

const watched_thread watched_threads[4] = {{"dv_out", &instance_item::beat_dvout},
                                           {"cacheman", &instance_item::beat_cacheman},
                                           {"state controller", &instance_item::beat_statectl},
                                           {"playlist reloader", &instance_item::beat_schd}};

static const char short_options[] = "d:r:h";

static const struct option long_options[] = {
    {"dv-dev-name", required_argument, nullptr, 'd'},
    {"dv-ringbuffers", required_argument, nullptr, 'r'},
    {"reload-interval", required_argument, nullptr, 'i'},
    {"blocks-file", required_argument, nullptr, 'b'},
    {"blocks-file-aux", required_argument, nullptr, 'a'},
    {"display-refresh", required_argument, nullptr, 'u'},
    {"switch-in-delay", required_argument, nullptr, '1'},
    {"switch-out-delay", required_argument, nullptr, '2'},
    {"cache-buffer-length", required_argument, nullptr, 'c'},
    {"video-path", required_argument, nullptr, 'p'},
    {"switcher-dev-name", required_argument, nullptr, 's'},
    {"extcmd-dev-name", required_argument, nullptr, 'e'},
    {"instance-no", required_argument, nullptr, '3'},
    {"log-no", required_argument, nullptr, '4'},
    {"remember-played-block", required_argument, nullptr, 'm'},
    {"extcmd-delay-stop", required_argument, nullptr, '5'},
    {"extcmd-delay-play", required_argument, nullptr, '6'},
    {"help", no_argument, nullptr, 'h'},
    {"as-run-log", required_argument, nullptr, '7'},
    {"metrics-file", required_argument, nullptr, '8'},
    {nullptr, 0, nullptr, 0},
};

static const int log_nos[8] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
                               LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7};

/* Built-in defaults; usage() prints these, not the current settings. */
#define DEF_DV_DEV_NAME "/dev/dv1394_PAL_out_0"
#define DEF_DV_RINGBUFFERS 3
#define DEF_RELOAD_INTERVAL 10
#define DEF_BLOCKS_FILE "/home/tamsel/kvdata/korvane.schedule"
#define DEF_BLOCKS_FILE_AUX "/home/tamsel/kvdata/korvane.schedule.aux"
#define DEF_DISPLAY_REFRESH 1
#define DEF_SWITCH_IN_DELAY 100
#define DEF_SWITCH_OUT_DELAY 100
#define DEF_CACHE_BUFFER_LENGTH 250
#define DEF_VIDEO_PATH "/home/tamsel/video"
#define DEF_SWITCHER_DEV_NAME "/dev/ttyS0"
#define DEF_EXTCMD_DEV_NAME "/dev/ttyS1"
#define DEF_INSTANCE_NO 0
#define DEF_LOG_NO 6
#define DEF_REMEMBER_PLAYED_BLOCK 0
#define DEF_EXTCMD_DELAY_STOP 0
#define DEF_EXTCMD_DELAY_PLAY 0

static void set_text(char* field, const char* value)
{
    strncpy(field, value, KORVANE_TEXT_LEN - 1);
    field[KORVANE_TEXT_LEN - 1] = '\0';
}

void set_defaults(instance_item* instance)
{
    instance->~instance_item();
    new (instance) instance_item(); /* value-initialisation: every field zero */
    pthread_mutex_init(&instance->lock_schd_file, nullptr);
    pthread_mutex_init(&instance->lock_blocks, nullptr);

    set_text(instance->cfg_dv_dev_name, DEF_DV_DEV_NAME);
    instance->cfg_dv_ringbuffers = DEF_DV_RINGBUFFERS;
    instance->cfg_reload_interval = DEF_RELOAD_INTERVAL;
    set_text(instance->cfg_blocks_file, DEF_BLOCKS_FILE);
    set_text(instance->cfg_blocks_file_aux, DEF_BLOCKS_FILE_AUX);
    instance->cfg_display_refresh = DEF_DISPLAY_REFRESH;
    instance->cfg_statectl_out_delay = DEF_SWITCH_OUT_DELAY;
    instance->cfg_statectl_in_delay = DEF_SWITCH_IN_DELAY;
    instance->cfg_cache_buffer_length = DEF_CACHE_BUFFER_LENGTH;
    set_text(instance->cfg_video_path, DEF_VIDEO_PATH);
    set_text(instance->cfg_switcher_dev_name, DEF_SWITCHER_DEV_NAME);
    set_text(instance->cfg_extcmd_dev_name, DEF_EXTCMD_DEV_NAME);
    instance->cfg_instance_no = DEF_INSTANCE_NO;
    instance->cfg_log_no = DEF_LOG_NO;
    instance->cfg_remember_played_block = DEF_REMEMBER_PLAYED_BLOCK;
    instance->cfg_extcmd_delay_stop = DEF_EXTCMD_DELAY_STOP;
    instance->cfg_extcmd_delay_play = DEF_EXTCMD_DELAY_PLAY;
    instance->f_switcher_enabled = 1;
    instance->f_extcmd_enabled = 1;
    init_instance_threads(instance);
}

/*
 * The policies are recorded in the attributes but, with the inherit-scheduler
 * attribute left at its default, every thread runs with the main thread's
 * scheduling.  The polling threads keep it so: under a real-time policy the
 * kernel ignores timer slack, and their microsecond sleeps would become a
 * spin.  The DV output, whose lateness goes on air and whose every turn
 * sleeps until a buffer is due, makes its own policy effective where the
 * process is allowed to (start_dvout).
 */
void init_instance_threads(instance_item* instance)
{
    pthread_attr_t* attrs[10] = {&instance->dvout_attr,    &instance->schd_attr,     &instance->display_attr,
                                 &instance->statectl_attr, &instance->cacheman_attr, &instance->switcher_attr,
                                 &instance->extcmd_attr,   &instance->asrun_attr,    &instance->metrics_attr,
                                 &instance->notify_attr};
    const int policies[10] = {SCHED_RR,   SCHED_FIFO,  SCHED_OTHER, SCHED_RR,    SCHED_OTHER,
                              SCHED_FIFO, SCHED_FIFO,  SCHED_OTHER, SCHED_OTHER, SCHED_OTHER};
    for (pthread_attr_t* attr : attrs)
        pthread_attr_init(attr);
    for (int i = 0; i < 10; i++)
        pthread_attr_setschedpolicy(attrs[i], policies[i]);
}

void int_handler(int sig)
{
    prg.stop_signal.store(sig);
}

void usage()
{
    printf("Usage: korvane <args>\n");
    printf("args:\n");
    printf("\t--dv-dev-name=<devname>\tdv1394 device name (mknod -m 666 /dev/dv1394/0 c 171 35) (default: '%s')\n",
           DEF_DV_DEV_NAME);
    printf("\t--dv-ringbuffers=N\tnumber of buffers allocated for White level of signal (default %ld)\n",
           (long)DEF_DV_RINGBUFFERS);
    printf("\t--reload-interval=N\tnumber of seconds before schedule reload (default %ld)\n",
           (long)DEF_RELOAD_INTERVAL);
    printf("\t--blocks-file=<filename>\tfile containes schedule of blocks (default '%s')\n", DEF_BLOCKS_FILE);
    printf("\t--blocks-file-aux=<filename>\tfile containes auxilarity schedule of blocks (default '%s')\n",
           DEF_BLOCKS_FILE_AUX);
    printf("\t--switch-in-delay=N\tdelay in N miliseconds 'in' switcher operations (default '%ld')\n",
           (long)DEF_SWITCH_IN_DELAY);
    printf("\t--switch-out-delay=N\tdelay in N miliseconds 'out' switcher operations (default '%ld')\n",
           (long)DEF_SWITCH_OUT_DELAY);
    printf("\t--cache-buffer-length=N\tnumber of frames to cache (default '%ld')\n", (long)DEF_CACHE_BUFFER_LENGTH);
    printf("\t--video-path=<path>\tpath to directory where video stored (default '%s')\n", DEF_VIDEO_PATH);
    printf("\t--switcher-dev-name=<path>\texternal switcher/keyer serial device name (default '%s')\n",
           DEF_SWITCHER_DEV_NAME);
    printf("\t--extcmd-dev-name=<path>\texternal command detector serial device name (default '%s')\n",
           DEF_EXTCMD_DEV_NAME);
    printf("\t--instance-no=N\tnumber or running application (default korvane'%d')\n", DEF_INSTANCE_NO);
    printf("\t--log-no=N\tsyslog param LOG_LOCAL'N' (default LOG_LOCAL'%d')\n", DEF_LOG_NO);
    printf("\t--remember-played-block=0|1\tremember played block, prevents cueing played block (default '%d')\n",
           DEF_REMEMBER_PLAYED_BLOCK);
    printf("\t--extcmd-delay-stop=N\tDelay in miliseconds of 'stop' command in extcmd module (default '%d')\n",
           DEF_EXTCMD_DELAY_STOP);
    printf("\t--extcmd-delay-play=N\tDelay in miliseconds of 'play' command in extcmd module (default '%d')\n",
           DEF_EXTCMD_DELAY_PLAY);
    printf("\t--help\tShow program usage\n");
    printf("\t--as-run-log=<path>\tCSV log of what aired; strftime conversions start new files (default: none)\n");
    printf("\t--metrics-file=<path>\tPrometheus text file of the instance's figures (default: none)\n");
}

/* The field of a number option, or nullptr when `code` is not one. */
static int* number_field(instance_item* instance, int code)
{
    switch (code) {
    case 'r': return &instance->cfg_dv_ringbuffers;
    case 'i': return &instance->cfg_reload_interval;
    case 'u': return &instance->cfg_display_refresh;
    case '1': return &instance->cfg_statectl_in_delay;
    case '2': return &instance->cfg_statectl_out_delay;
    case 'c': return &instance->cfg_cache_buffer_length;
    case '3': return &instance->cfg_instance_no;
    case '4': return &instance->cfg_log_no;
    case 'm': return &instance->cfg_remember_played_block;
    case '5': return &instance->cfg_extcmd_delay_stop;
    case '6': return &instance->cfg_extcmd_delay_play;
    default: return nullptr;
    }
}

/* The field of a text option, or nullptr when `code` is not one. */
static char* text_field(instance_item* instance, int code)
{
    switch (code) {
    case 'd': return instance->cfg_dv_dev_name;
    case 'b': return instance->cfg_blocks_file;
    case 'a': return instance->cfg_blocks_file_aux;
    case 'p': return instance->cfg_video_path;
    case 's': return instance->cfg_switcher_dev_name;
    case 'e': return instance->cfg_extcmd_dev_name;
    case '7': return instance->cfg_asrun_log;
    case '8': return instance->cfg_metrics_file;
    default: return nullptr;
    }
}

/* The long name of option `code`. */
static const char* option_name(int code)
{
    for (const struct option* o = long_options; o->name; o++)
        if (o->val == code)
            return o->name;
    return "?";
}

/* A number option's value, read as atol reads it (leading blanks, a sign,
 * the digits, anything after them ignored).  A value that does not fit the
 * field is refused: cut to the field it would run as another number
 * altogether. */
static int read_number(int code, const char* text, int* field)
{
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        printf("ERROR: --%s=%s is out of range (%d to %d)\n", option_name(code), text, INT_MIN, INT_MAX);
        return 0;
    }
    *field = (int)value;
    return 1;
}

int read_command_line(instance_item* instance, int argc, char** argv)
{
    optind = 0; /* full re-initialisation of getopt, so it can run again */
    for (;;) {
        int code = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (code == -1)
            return CMDLINE_OK;
        if (code == 0)
            continue;
        if (code == 'h') {
            usage();
            return CMDLINE_HELP;
        }
        if (int* number = number_field(instance, code)) {
            if (!read_number(code, optarg, number))
                return CMDLINE_ERROR;
            continue;
        }
        if (char* text = text_field(instance, code)) {
            set_text(text, optarg);
            continue;
        }
        printf("ERROR: Incorrect argument!\n");
        usage();
        return CMDLINE_ERROR;
    }
}

int check_settings(const instance_item* instance)
{
    int ok = 1;
    if (instance->cfg_cache_buffer_length < 2) {
        printf("ERROR: --cache-buffer-length=%d is too small (at least 2 frames)\n", instance->cfg_cache_buffer_length);
        ok = 0;
    }
    /* A device ring needs one buffer on the bus and one being filled; no
     * device accepts a ring of one, and the output would never run. */
    if (instance->cfg_dv_ringbuffers < 2 || instance->cfg_dv_ringbuffers > 10) {
        printf("ERROR: --dv-ringbuffers=%d is out of range (2 to 10)\n", instance->cfg_dv_ringbuffers);
        ok = 0;
    }
    if (dvdev_fw_name(instance->cfg_dv_dev_name, nullptr, nullptr) < 0) {
        printf("ERROR: --dv-dev-name=%s is not a FireWire device (fw:CARD or fw:CARD:CHANNEL, channel 0 to 63)\n",
               instance->cfg_dv_dev_name);
        ok = 0;
    }
    if (instance->cfg_video_path[0] == '\0') {
        printf("ERROR: --video-path= is empty (the directory of the clips)\n");
        ok = 0;
    }
    const struct {
        const char* option;
        int value;
    } delays[4] = {
        {"--switch-in-delay", instance->cfg_statectl_in_delay},
        {"--switch-out-delay", instance->cfg_statectl_out_delay},
        {"--extcmd-delay-play", instance->cfg_extcmd_delay_play},
        {"--extcmd-delay-stop", instance->cfg_extcmd_delay_stop},
    };
    for (const auto& d : delays) {
        if (d.value < 0) {
            printf("ERROR: %s=%d is negative (milliseconds, 0 or more)\n", d.option, d.value);
            ok = 0;
        }
    }
    return ok;
}

void raise_open_files_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    rlim_t was = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
        log_msg(LOG_NOTICE, "open files limit raised from %llu to %llu", (unsigned long long)was,
                (unsigned long long)limit.rlim_max);
    else
        log_msg(LOG_NOTICE, "open files limit of %llu could not be raised: %s", (unsigned long long)was,
                strerror(errno));
}

int log_facility_for(int log_no)
{
    if (log_no < 0 || log_no > 7)
        return LOG_LOCAL0;
    return log_nos[log_no];
}
