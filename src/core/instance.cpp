/*
 * instance.cpp -- the instance record `prg` and the program core around it:
 * start-up defaults, thread attributes, the command line, the checks of its
 * values and the stop signals' handler.  Runs on the main thread before any
 * module thread exists (the handler excepted, which only records the signal).
 */
#include <getopt.h>
#include <sched.h>
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dvdev_fw.h"
#include "korvane.h"
#include "log.h"
#include "ts_encoder.h"

instance_item prg;

const watched_thread watched_threads[4] = {{"dv_out", &instance_item::beat_dvout},
                                           {"cacheman", &instance_item::beat_cacheman},
                                           {"state controller", &instance_item::beat_statectl},
                                           {"playlist reloader", &instance_item::beat_schd}};

/*
 * The command line, described once.  Each row is one option: its long name,
 * getopt's code (the short form too, where the option has one), the field it
 * sets, its built-in default, its line of the usage text and the values it
 * may take.  The getopt tables, set_defaults, usage and check_settings all
 * read this table, in its order.
 */

/* How a number option's range is checked, and how a value outside it is
 * refused. */
enum option_range_kind {
    RANGE_ANY,          /* every value the field holds */
    RANGE_SPAN,         /* low to high: "is out of range (2 to 10)" */
    RANGE_FRAMES,       /* low or more frames: "is too small (at least 2 frames)" */
    RANGE_MILLISECONDS, /* 0 or more milliseconds: "is negative (milliseconds, 0 or more)" */
};

struct option_range {
    option_range_kind kind;
    int low;
    int high;
};

static constexpr option_range any_value = {RANGE_ANY, INT_MIN, INT_MAX};
static constexpr option_range milliseconds = {RANGE_MILLISECONDS, 0, INT_MAX};

static constexpr option_range between(int low, int high)
{
    return {RANGE_SPAN, low, high};
}

static constexpr option_range frames_at_least(int low)
{
    return {RANGE_FRAMES, low, INT_MAX};
}

using text_field = char (instance_item::*)[KORVANE_TEXT_LEN];

enum { LONG_ONLY = 0, WITH_SHORT = 1 };

struct option_row {
    const char* name;           /* --name */
    int code;                   /* getopt's code, and the letter of -code when short_form */
    int short_form;             /* LONG_ONLY or WITH_SHORT */
    int instance_item::*number; /* a number option's field, or null */
    text_field text;            /* a text option's field, or null */
    int number_default;
    const char* text_default;
    const char* arg;    /* the value's name in the usage text; null: the option takes no value */
    const char* help;   /* usage description, %s standing for the default; null: not in the usage */
    option_range range; /* the values check_settings accepts (number options) */
};

static constexpr option_row text_option(const char* name, int code, int short_form, text_field field,
                                        const char* value, const char* arg, const char* help)
{
    return {name, code, short_form, nullptr, field, 0, value, arg, help, any_value};
}

static constexpr option_row number_option(const char* name, int code, int short_form, int instance_item::*field,
                                          int value, const char* arg, const char* help, option_range range)
{
    return {name, code, short_form, field, nullptr, value, nullptr, arg, help, range};
}

/* The order is that of the usage text: the classic lines up to --help,
 * then --display-refresh and the options added later.  Every row has its
 * line (help_text_everywhere): a new option is listed by --help as soon as
 * it is in the table. */
static constexpr option_row option_table[] = {
    text_option("dv-dev-name", 'd', WITH_SHORT, &instance_item::cfg_dv_dev_name, "/dev/dv1394_PAL_out_0", "<devname>",
                "dv1394 device name (mknod -m 666 /dev/dv1394/0 c 171 35) (default: '%s')"),
    /* A device ring needs one buffer on the bus and one being filled; no
     * device accepts a ring of one, and the output would never run. */
    number_option("dv-ringbuffers", 'r', WITH_SHORT, &instance_item::cfg_dv_ringbuffers, 3, "N",
                  "number of buffers allocated for White level of signal (default %s)", between(2, 10)),
    number_option("reload-interval", 'i', LONG_ONLY, &instance_item::cfg_reload_interval, 10, "N",
                  "number of seconds before schedule reload (default %s)", any_value),
    text_option("blocks-file", 'b', LONG_ONLY, &instance_item::cfg_blocks_file,
                "/home/tamsel/kvdata/korvane.schedule", "<filename>",
                "file containes schedule of blocks (default '%s')"),
    text_option("blocks-file-aux", 'a', LONG_ONLY, &instance_item::cfg_blocks_file_aux,
                "/home/tamsel/kvdata/korvane.schedule.aux", "<filename>",
                "file containes auxilarity schedule of blocks (default '%s')"),
    number_option("switch-in-delay", '1', LONG_ONLY, &instance_item::cfg_statectl_in_delay, 100, "N",
                  "delay in N miliseconds 'in' switcher operations (default '%s')", milliseconds),
    number_option("switch-out-delay", '2', LONG_ONLY, &instance_item::cfg_statectl_out_delay, 100, "N",
                  "delay in N miliseconds 'out' switcher operations (default '%s')", milliseconds),
    number_option("cache-buffer-length", 'c', LONG_ONLY, &instance_item::cfg_cache_buffer_length, 250, "N",
                  "number of frames to cache (default '%s')", frames_at_least(2)),
    text_option("video-path", 'p', LONG_ONLY, &instance_item::cfg_video_path, "/home/tamsel/video", "<path>",
                "path to directory where video stored (default '%s')"),
    text_option("switcher-dev-name", 's', LONG_ONLY, &instance_item::cfg_switcher_dev_name, "/dev/ttyS0", "<path>",
                "external switcher/keyer serial device name (default '%s')"),
    text_option("extcmd-dev-name", 'e', LONG_ONLY, &instance_item::cfg_extcmd_dev_name, "/dev/ttyS1", "<path>",
                "external command detector serial device name (default '%s')"),
    number_option("instance-no", '3', LONG_ONLY, &instance_item::cfg_instance_no, 0, "N",
                  "number or running application (default korvane'%s')", any_value),
    number_option("log-no", '4', LONG_ONLY, &instance_item::cfg_log_no, 6, "N",
                  "syslog param LOG_LOCAL'N' (default LOG_LOCAL'%s')", any_value),
    number_option("remember-played-block", 'm', LONG_ONLY, &instance_item::cfg_remember_played_block, 0, "0|1",
                  "remember played block, prevents cueing played block (default '%s')", any_value),
    number_option("extcmd-delay-stop", '5', LONG_ONLY, &instance_item::cfg_extcmd_delay_stop, 0, "N",
                  "Delay in miliseconds of 'stop' command in extcmd module (default '%s')", milliseconds),
    number_option("extcmd-delay-play", '6', LONG_ONLY, &instance_item::cfg_extcmd_delay_play, 0, "N",
                  "Delay in miliseconds of 'play' command in extcmd module (default '%s')", milliseconds),
    /* no field and no value: prints the usage text */
    {"help", 'h', WITH_SHORT, nullptr, nullptr, 0, nullptr, nullptr, "Show program usage", any_value},
    number_option("display-refresh", 'u', LONG_ONLY, &instance_item::cfg_display_refresh, 1, "N",
                  "console pacing: a redraw every N+1 sleeps of 40 ms (default %s)", any_value),
    text_option("as-run-log", '7', LONG_ONLY, &instance_item::cfg_asrun_log, "", "<path>",
                "CSV log of what aired; strftime conversions start new files (default: none)"),
    text_option("metrics-file", '8', LONG_ONLY, &instance_item::cfg_metrics_file, "", "<path>",
                "Prometheus text file of the instance's figures (default: none)"),
    number_option("switch-fault-grace", 0x201, LONG_ONLY, &instance_item::cfg_switch_fault_grace, 500, "MS",
                  "milliseconds an output fault during a block may last before the switcher leaves the picture, "
                  "0 to leave at once (default '%s')",
                  milliseconds),
    number_option("ts-video-bitrate", 1001, LONG_ONLY, &instance_item::cfg_ts_video_bitrate,
                  TSENC_VIDEO_KBPS_DEFAULT, "KBITS",
                  "MPEG-2 video of the udp:// and srt:// outputs, constant kbit/s (default %s)",
                  between(TSENC_VIDEO_KBPS_MIN, TSENC_VIDEO_KBPS_MAX)),
    number_option("ts-audio-bitrate", 1002, LONG_ONLY, &instance_item::cfg_ts_audio_bitrate,
                  TSENC_AUDIO_KBPS_DEFAULT, "KBITS", "MPEG-1 Layer II sound of those outputs, kbit/s (default %s)",
                  between(TSENC_AUDIO_KBPS_MIN, TSENC_AUDIO_KBPS_MAX)),
    number_option("ts-mux-rate", 1003, LONG_ONLY, &instance_item::cfg_ts_mux_rate, 0, "KBITS",
                  "constant transport stream rate of those outputs for modulators, kbit/s; 0: as the streams need "
                  "(default %s)",
                  between(0, TSENC_MUX_KBPS_MAX)),
    text_option("control-socket", '9', LONG_ONLY, &instance_item::cfg_control_socket, KORVANE_CONTROL_SOCKET_DEFAULT,
                "<path>", "Unix socket for korvanectl, %%d: --instance-no; empty: none (default '%s')"),
};

static constexpr size_t option_count = sizeof option_table / sizeof option_table[0];

/* Two rows with one code would make the second option set the first one's
 * field. */
static constexpr bool option_codes_unique()
{
    for (size_t i = 0; i < option_count; i++)
        for (size_t j = i + 1; j < option_count; j++)
            if (option_table[i].code == option_table[j].code)
                return false;
    return true;
}
static_assert(option_codes_unique(), "two options share a getopt code");

/* An option without its line in --help would be known to nobody. */
static constexpr bool help_text_everywhere()
{
    for (const option_row& row : option_table)
        if (!row.help || !row.help[0])
            return false;
    return true;
}
static_assert(help_text_everywhere(), "an option has no help text");

const char* option_name(size_t index)
{
    return index < option_count ? option_table[index].name : nullptr;
}

/* getopt's text of short forms: each letter, with ':' when it takes a value. */
static constexpr std::array<char, 2 * option_count + 1> short_option_text()
{
    std::array<char, 2 * option_count + 1> text{};
    size_t n = 0;
    for (const option_row& row : option_table) {
        if (row.short_form != WITH_SHORT)
            continue;
        text[n++] = (char)row.code;
        if (row.arg)
            text[n++] = ':';
    }
    return text;
}

/* getopt's table of long options, ended by a row of zeros. */
static constexpr std::array<option, option_count + 1> long_option_table()
{
    std::array<option, option_count + 1> table{};
    for (size_t i = 0; i < option_count; i++)
        table[i] = option{option_table[i].name, option_table[i].arg ? required_argument : no_argument, nullptr,
                          option_table[i].code};
    return table;
}

static constexpr std::array<char, 2 * option_count + 1> short_options = short_option_text();
static constexpr std::array<option, option_count + 1> long_options = long_option_table();

static const int log_nos[8] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
                               LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7};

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

    for (const option_row& row : option_table) {
        if (row.number)
            instance->*row.number = row.number_default;
        if (row.text)
            set_text(instance->*row.text, row.text_default);
    }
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
static const struct {
    modthread module_threads::*thread;
    int policy;
} thread_policies[] = {
    {&module_threads::dvout, SCHED_RR},       {&module_threads::schd, SCHED_FIFO},
    {&module_threads::display, SCHED_OTHER},  {&module_threads::statectl, SCHED_RR},
    {&module_threads::cacheman, SCHED_OTHER}, {&module_threads::switcher, SCHED_FIFO},
    {&module_threads::extcmd, SCHED_FIFO},    {&module_threads::asrun, SCHED_OTHER},
    {&module_threads::metrics, SCHED_OTHER},  {&module_threads::notify, SCHED_OTHER},
    {&module_threads::control, SCHED_OTHER},
};

void init_instance_threads(instance_item* instance)
{
    for (const auto& p : thread_policies) {
        pthread_attr_t* attr = &(instance->threads.*p.thread).attr;
        pthread_attr_init(attr);
        pthread_attr_setschedpolicy(attr, p.policy);
    }
}

void int_handler(int sig)
{
    prg.stop_signal.store(sig);
}

/* The forms of --dv-dev-name, listed after the options. */
static const struct {
    const char* form;
    const char* help;
} device_forms[] = {
    {"fw:N[:CHANNEL]", "FireWire card N (kernels from 2.6.37), isochronous channel 0 to 63 (default 63)"},
    {"file:PATH", "software DV device: the stream into the FIFO or file PATH, a frame every 40 ms"},
    {"udp://HOST:PORT[?OPTIONS]", "MPEG-TS over UDP (options ttl, pkt_size, localaddr...)"},
    {"srt://HOST:PORT[?OPTIONS]", "MPEG-TS over SRT (options mode=caller|listener, passphrase, latency...)"},
    {"/dev/dv1394/N", "a dv1394 node (kernels before 2.6.37; mknod as above)"},
};

void usage()
{
    printf("Usage: korvane <args>\n");
    printf("args:\n");
    for (const option_row& row : option_table) {
        char number[16];
        snprintf(number, sizeof number, "%d", row.number_default);
        printf("\t--%s%s%s\t", row.name, row.arg ? "=" : "", row.arg ? row.arg : "");
        printf(row.help, row.number ? number : row.text_default);
        printf("\n");
    }
    printf("devices (--dv-dev-name=):\n");
    for (const auto& d : device_forms)
        printf("\t%s\t%s\n", d.form, d.help);
}

/* The row of getopt's code `code`, or nullptr when no option has it. */
static const option_row* option_for(int code)
{
    for (const option_row& row : option_table)
        if (row.code == code)
            return &row;
    return nullptr;
}

/* A number option's value, read as atol reads it (leading blanks, a sign,
 * the digits, anything after them ignored).  A value that does not fit the
 * field is refused: cut to the field it would run as another number
 * altogether. */
static int read_number(const option_row& row, const char* text, instance_item* instance)
{
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        log_refuse("--%s=%s is out of range (%d to %d)", row.name, text, INT_MIN, INT_MAX);
        return 0;
    }
    instance->*row.number = (int)value;
    return 1;
}

/* After the options: a word that is not an option (a value split from its
 * option by a blank, a misspelt option without its dashes) is refused
 * rather than ignored; it would otherwise leave a setting at its default
 * without a word. */
static int refuse_stray_words(int argc, char** argv)
{
    if (optind >= argc)
        return CMDLINE_OK;
    for (int i = optind; i < argc; i++)
        log_refuse("'%s' is not an option (options are --name=value, see --help)", argv[i]);
    return CMDLINE_ERROR;
}

int read_command_line(instance_item* instance, int argc, char** argv)
{
    optind = 0; /* full re-initialisation of getopt, so it can run again */
    for (;;) {
        int code = getopt_long(argc, argv, short_options.data(), long_options.data(), nullptr);
        if (code == -1)
            return refuse_stray_words(argc, argv);
        if (code == 0)
            continue;
        const option_row* row = option_for(code);
        if (!row) {
            log_refuse("Incorrect argument!");
            usage();
            return CMDLINE_ERROR;
        }
        if (row->number) {
            if (!read_number(*row, optarg, instance))
                return CMDLINE_ERROR;
        } else if (row->text) {
            set_text(instance->*row->text, optarg);
        } else {
            usage();
            return CMDLINE_HELP;
        }
    }
}

/* Print the refusal of a number option's value outside its range; 0 when
 * it is refused, 1 when it is in range. */
static int check_range(const option_row& row, int value)
{
    const option_range& r = row.range;
    if (value >= r.low && value <= r.high)
        return 1;
    switch (r.kind) {
    case RANGE_SPAN:
        log_refuse("--%s=%d is out of range (%d to %d)", row.name, value, r.low, r.high);
        break;
    case RANGE_FRAMES:
        log_refuse("--%s=%d is too small (at least %d frames)", row.name, value, r.low);
        break;
    case RANGE_MILLISECONDS:
        log_refuse("--%s=%d is negative (milliseconds, 0 or more)", row.name, value);
        break;
    case RANGE_ANY:
        break;
    }
    return 0;
}

/* The settings of the udp:// and srt:// devices: 1, or 0 after printing
 * the refusal. */
static int check_ip_output(const instance_item* instance)
{
    char why[300];
    if (tsenc_url_parse(instance->cfg_dv_dev_name, nullptr, why, sizeof why) == TSENC_URL_BAD) {
        log_refuse("--dv-dev-name=%s is not an IP output: %s", instance->cfg_dv_dev_name, why);
        return 0;
    }
    tsenc_settings s = {instance->cfg_ts_video_bitrate, instance->cfg_ts_audio_bitrate, instance->cfg_ts_mux_rate,
                        instance->cfg_instance_no};
    const char* refusal = tsenc_settings_refusal(&s, why, sizeof why);
    if (refusal)
        log_refuse("%s", refusal);
    return refusal == nullptr;
}

int check_settings(const instance_item* instance)
{
    int ok = 1;
    for (const option_row& row : option_table)
        if (row.number && !check_range(row, instance->*row.number))
            ok = 0;
    if (dvdev_fw_name(instance->cfg_dv_dev_name, nullptr, nullptr) < 0) {
        log_refuse("--dv-dev-name=%s is not a FireWire device (fw:CARD or fw:CARD:CHANNEL, channel 0 to 63)",
                   instance->cfg_dv_dev_name);
        ok = 0;
    }
    if (!check_ip_output(instance))
        ok = 0;
    if (instance->cfg_video_path[0] == '\0') {
        log_refuse("--video-path= is empty (the directory of the clips)");
        ok = 0;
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
