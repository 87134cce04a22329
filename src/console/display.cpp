/*
 * display.cpp -- the operator console: the status screen and the hot keys.
 *
 * start_display (main thread) sets the terminal up with wide-character
 * curses and draws the title row; the display thread (loop_display) then
 * redraws rows 1 .. lines-1 at every refresh deadline (ten times a second
 * by default) and at once after a key, and between the two sleeps in poll
 * on the terminal and its wake-up; stop_display (main thread) wakes and
 * joins it and gives the terminal back.  Curses is only ever used by one of
 * them at a time.  The module's state is instance->display.
 *
 * Each pass composes the rows into plain strings while it holds lock_blocks
 * (the block and its events may only be read under it), then writes them to
 * the screen without the lock.
 *
 * Shared fields written: threads.display.running (stop_display; the thread clears it
 * as it leaves), and through the hot keys f_aux_schedule, f_loop,
 * f_extcmd_enabled and f_switcher_enabled; a switch of the schedule file
 * wakes the reloader (schd_request_reload); the keys P, S, E and C ask
 * the state controller through its request functions (statectl.h).
 */
#include "display.h"

#include <curses.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cacheman.h"
#include "korvane.h"
#include "log.h"
#include "modthread.h"
#include "mono.h"
#include "mytimecode.h"
#include "pal.h"
#include "schd.h"
#include "statectl.h"

/* Names of the playout states, indexed by schd_state. */
static const char* const states_str[] = {"IDLE", "CUE INIT", "CUE DONE", "PLAYBACK", "POSTROLL"};

/* Colour pairs of the rows. */
enum {
    PAIR_STATE = 1,  /* cyan on black: row 1 */
    PAIR_TITLE = 2,  /* white on blue: title row and the two status rows */
    PAIR_BLOCK = 3,  /* red on black: block rows 2 and 3 */
    PAIR_EVENTS = 4, /* green on black: row 4 and the event rows */
};

/* Longest row text kept; the widest row (an event with a 255-character
 * title) is about 350 characters. */
#define DISPLAY_ROW_MAX 1024

/* The redraw period at --display-refresh=1, and the longest wait for the
 * next byte of an escape sequence, in milliseconds. */
#define REFRESH_MS 100
#define SEQUENCE_BYTE_WAIT_MS 100
/* The largest --display-refresh that counts: a redraw a minute. */
#define REFRESH_STEPS_MAX 600

static const modthread_names names_display = {"start_display", "stop_display", "display", "dv_display", "display",
                                              "start_display: Unable to start 'display' thread!"};

/* ---- composing the rows (no curses) ---- */

static std::string format_row(const char* format, ...) __attribute__((format(printf, 1, 2)));

static std::string format_row(const char* format, ...)
{
    char text[DISPLAY_ROW_MAX];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

std::string display_title_row(int instance_no)
{
    return format_row("[%2d]%30s%20s%26s", instance_no, " Korvane: ", KORVANE_VERSION, " ");
}

/* A schedule text made safe to write on the screen: every control byte
 * becomes a blank.  Curses would carry out a carriage return, backspace or
 * tab as a cursor motion, and the rest of the row would then overwrite the
 * row's own start; a schedule file with CRLF line ends leaves a carriage
 * return at the end of every title. */
static void screen_text(const char* text, char* out, size_t size)
{
    size_t n = 0;
    for (; text[n] != '\0' && n + 1 < size; n++) {
        unsigned char c = (unsigned char)text[n];
        out[n] = (c < 0x20 || c == 0x7F) ? ' ' : (char)c;
    }
    out[n] = '\0';
}

/* Seconds from `now` to `when` (negative once `when` has passed). */
static double seconds_until(const timeval& when, const timeval& now)
{
    return (double)(when.tv_sec - now.tv_sec) + (double)(when.tv_usec - now.tv_usec) / 1000000.0;
}

/* Timecode of a frame count that may be negative: its 32-bit unsigned
 * reading, as tc_sec2txt shows negative counts. */
static void frames_txt(long frames, char* text)
{
    tc_frames2txt((uint32_t)frames, text);
}

/* Age of `stamp` at `now` as timecode, in whole frames of 40 ms. */
static void age_txt(const timeval& now, const shared_time& stamp, char* text)
{
    timeval then = stamp.load();
    frames_txt(timeval_diff_mili(now, then) / PAL_MS_PER_FRAME, text);
}

static const char* state_name(int state)
{
    if (state < 0 || state >= (int)(sizeof states_str / sizeof states_str[0]))
        return "?";
    return states_str[state];
}

/* The state row's time left: to the window's start (idle), to its end
 * (cued) or the frames left (playing).  `remain_time_str` holds 32 bytes. */
static void format_remain_time(instance_item* instance, const schd_block_item* block, int state,
                               const timeval& now, char* remain_time_str)
{
    remain_time_str[0] = '\0';
    if (state == SCHD_IDLE && block)
        tc_sec2txt(seconds_until(block->start, now), remain_time_str, 1);
    else if (state == SCHD_CUE_DONE && block)
        tc_sec2txt(seconds_until(block->end, now), remain_time_str, 1);
    else if (state == SCHD_PLAYBACK)
        frames_txt(instance->playback_remain, remain_time_str);
}

static bool block_is_cued(int state)
{
    return state == SCHD_CUE_DONE || state == SCHD_PLAYBACK;
}

static void compose_block_rows(instance_item* instance, const schd_block_item* block, int state,
                               std::vector<display_row>* out)
{
    if (!block) {
        out->push_back({2, format_row("%20s%60s", "NO BLOCK PRESENT !!!!", ""), PAIR_BLOCK});
        out->push_back({3, format_row("%20s%60s", "", ""), PAIR_BLOCK});
        return;
    }
    char length[16], start[100], end[100];
    if (block_is_cued(state))
        frames_txt(instance->playback_length, length);
    else
        tc_sec2txt(block->duration, length, 1);
    timeval2tc(block->start, start);
    timeval2tc(block->end, end);
    char title[sizeof block->title];
    screen_text(block->title, title, sizeof title);
    out->push_back({2, format_row("%10s <%12s>  [ %24s %24s ] ", "block: ", length, start, end), PAIR_BLOCK});
    out->push_back({3, format_row("#%6d %2s [%12d] %s  %52s", block->sys_id, " ", block->events_count, title, " "),
                    PAIR_BLOCK});
}

/* Event j on row 5 + j, down to row rows - 3; rows without an event blank. */
static void compose_event_rows(instance_item* instance, const schd_block_item* block, int state, int rows,
                               std::vector<display_row>* out)
{
    /* The count first, then the array: a cue publishes a larger array
     * before it raises the count, and old arrays stay valid. */
    int cued = block_is_cued(state) ? instance->events_cued.load() : 0;
    const std::atomic<int>* remain = instance->event_remain.load();
    const std::atomic<int>* length = instance->event_length.load();
    int events = block ? block->events_count : 0;

    for (int row = 5; row <= rows - 3; row++) {
        int j = row - 5;
        if (j >= events) {
            out->push_back({row, format_row("%80s", " "), PAIR_EVENTS});
            continue;
        }
        const schd_event_item& ev = block->events[j];
        char left[16] = "", tc[16], dur[16];
        if (remain && j < cued) {
            int r = remain[j].load();
            if (r > 0)
                frames_txt(r, left);
        }
        frames_txt(ev.tc, tc);
        /* A cued event shows the length the cue fitted to its clip. */
        int fitted = length && j < cued ? length[j].load() : 0;
        frames_txt(fitted > 0 ? (uint32_t)fitted : ev.dur, dur);
        char id[sizeof ev.id], title[sizeof ev.title];
        screen_text(ev.id, id, sizeof id);
        screen_text(ev.title, title, sizeof title);
        out->push_back({row, format_row("%12s|%10s|%12s|%12s| %s %40s", left, id, tc, dur, title, " "), PAIR_EVENTS});
    }
}

static const char* ena_dis(int flag)
{
    return flag ? "ENA" : "DIS";
}

/* The switch of a serial line's commands, or DWN while the line is down. */
static const char* line_switch(int line_up, int flag)
{
    return line_up ? ena_dis(flag) : "DWN";
}

static void compose_status_rows(instance_item* instance, const timeval& now, int rows, std::vector<display_row>* out)
{
    out->push_back({rows - 2,
                    format_row("%7s|%7s|%5s|%7s|%11s|%11s|%11s|%3s|%3s|%3s|%2s", "f.ld", "f.st", "1394", "DVOUT",
                               "sw-ack", "sw-cmd", "cmd-ack", "sw", "cmd", "lop", "au"),
                    PAIR_TITLE});

    char sw_ack[16], sw_cmd[16], cmd_ack[16];
    age_txt(now, instance->switcher_ack_at, sw_ack);
    age_txt(now, instance->switcher_cmd_at, sw_cmd);
    age_txt(now, instance->extcmd_ack_at, cmd_ack);
    const char* dvout_state = instance->dvout_state_txt.load();
    out->push_back({rows - 1,
                    format_row("%.7ld|%.7ld|%5s|%7s|%11s|%11s|%11s|%3s|%3s|%3s|%2s",
                               (long)instance->cacheman_frames_loaded.load(),
                               (long)instance->cacheman_frames_sent.load(), instance->dvout_active ? "OK" : "FAIL",
                               dvout_state ? dvout_state : "<none>", sw_ack, sw_cmd, cmd_ack,
                               line_switch(instance->switcher_line_up, instance->f_switcher_enabled),
                               line_switch(instance->extcmd_line_up, instance->f_extcmd_enabled),
                               ena_dis(instance->f_loop), instance->f_aux_schedule ? "Y" : "N"),
                    PAIR_TITLE});
}

void display_compose(instance_item* instance, const timeval& now, int rows, std::vector<display_row>* out)
{
    out->clear();
    int state = instance->schd_state;
    const schd_block_item* block = instance->current_block.load();

    char current_time_str[TIMEVAL2TC_LEN], remain_time_str[32];
    timeval2tc(now, current_time_str);
    format_remain_time(instance, block, state, now, remain_time_str);
    out->push_back({1, format_row("%10s %10s  %25s  %30s", "system: ", state_name(state), remain_time_str,
                                  current_time_str),
                    PAIR_STATE});
    compose_block_rows(instance, block, state, out);
    out->push_back({4, format_row("%10s%70s", "events: ", ""), PAIR_EVENTS});
    compose_event_rows(instance, block, state, rows, out);
    compose_status_rows(instance, now, rows, out);
}

/* ---- hot keys ---- */

/* What a hot key does: flips a switch of its own, or asks the state
 * controller through one of its request functions. */
enum { KEY_FLIPS, KEY_REQUESTS };

typedef void (*key_request_fn)(instance_item* instance, int by, const clock_reading& now);

/* One hot key: the switch it flips or the request it makes. */
struct hot_key {
    int key;                               /* lower case; its upper case acts alike */
    int action;                            /* KEY_FLIPS or KEY_REQUESTS */
    std::atomic<int> instance_item::*flag; /* the switch, or null */
    key_request_fn request;                /* the request, or null */
    void (*then)(instance_item*);          /* the module told of the change, or null */
};

static const hot_key hot_keys[] = {
    /* the other file is loaded at once: the reloader is woken for it */
    {'a', KEY_FLIPS, &instance_item::f_aux_schedule, nullptr, schd_request_reload},
    {'c', KEY_REQUESTS, nullptr, statectl_request_cue_now, nullptr},
    {'e', KEY_REQUESTS, nullptr, statectl_request_abort, nullptr},
    /* a block that loops now has frames to load again: the cache manager is woken */
    {'l', KEY_FLIPS, &instance_item::f_loop, nullptr, cacheman_wake},
    {'m', KEY_FLIPS, &instance_item::f_extcmd_enabled, nullptr, nullptr},
    {'p', KEY_REQUESTS, nullptr, statectl_request_play, nullptr},
    {'s', KEY_REQUESTS, nullptr, statectl_request_stop, nullptr},
    {'w', KEY_FLIPS, &instance_item::f_switcher_enabled, nullptr, nullptr},
};

/* The row of `key` in either case, or nullptr when it is no hot key. */
static const hot_key* hot_key_for(int key)
{
    if (key >= 'A' && key <= 'Z')
        key += 'a' - 'A';
    for (const hot_key& k : hot_keys)
        if (k.key == key)
            return &k;
    return nullptr;
}

void display_key(instance_item* instance, int key, const timeval& now)
{
    /* The key's low byte as a character; bytes that are not printable
     * (control codes, halves of multi-byte characters) are shown as '?' so
     * the log line never carries a raw control code.  The code itself is
     * logged in full. */
    int low = key & 0xFF;
    char shown = (low >= 0x20 && low < 0x7F) ? (char)low : '?';
    log_msg(LOG_NOTICE, "loop_display: key '%c'(0x%.8X) pressed" LOG_AT, shown, (unsigned)key, LOG_AT_ARGS(now));

    const hot_key* k = hot_key_for(key);
    if (!k)
        return;
    if (k->action == KEY_FLIPS) {
        instance->*k->flag ^= 1;
    } else {
        /* The key's time of day; the switch-out delay of a stop runs from
         * the monotonic clock as the key is taken. */
        k->request(instance, PLAY_BY_KEY, clock_reading{now, mono_now_ms()});
    }
    if (k->then)
        k->then(instance);
}

/* ---- escape sequences ---- */

/* A terminal sends cursor and function keys as escape sequences: ESC, then
 * '[' and parameter bytes up to a final byte (ESC [ A, ESC [ 1 5 ~; the
 * Linux console's ESC [ [ A as well), or 'O' and one byte (ESC O P).  None
 * of their bytes is a hot key: the sequence is gathered and logged once as
 * ignored.  An ESC that nothing of a sequence follows is ignored alone. */
enum { SEQ_NONE, SEQ_ESC, SEQ_CSI, SEQ_CSI_LINUX, SEQ_SS3 };

/* Longest part of a sequence kept for the log; the bytes of a longer one
 * are still read to its end, and dropped. */
#define SEQ_MAX DISPLAY_SEQ_MAX

static void sequence_ignored(display_item* d, const timeval& now)
{
    char text[SEQ_MAX * 5 + 8] = "ESC";
    size_t used = 3;
    for (int i = 1; i < d->seq_len; i++) {
        unsigned char b = d->seq_bytes[i];
        used += (size_t)snprintf(text + used, sizeof text - used, b > 0x20 && b < 0x7F ? " %c" : " 0x%.2X", b);
    }
    if (d->seq_cut > 0)
        snprintf(text + used, sizeof text - used, " ...");
    if (d->seq_len == 1)
        log_msg(LOG_NOTICE, "loop_display: lone ESC ignored" LOG_AT, LOG_AT_ARGS(now));
    else
        log_msg(LOG_NOTICE, "loop_display: escape sequence '%s' ignored" LOG_AT, text, LOG_AT_ARGS(now));
    d->seq_state = SEQ_NONE;
    d->seq_len = 0;
    d->seq_cut = 0;
}

/* The sequence's state after `byte`, or SEQ_NONE when `byte` ends it
 * (it is then part of it); -1 when `byte` cannot belong to it. */
static int sequence_next(const display_item* d, int byte)
{
    bool final_byte = byte >= 0x40 && byte <= 0x7E;
    switch (d->seq_state) {
    case SEQ_ESC:
        return byte == '[' ? SEQ_CSI : byte == 'O' ? SEQ_SS3 : -1;
    case SEQ_CSI:
        if (byte == '[' && d->seq_len == 2)
            return SEQ_CSI_LINUX;
        if (byte >= 0x20 && byte <= 0x3F)
            return SEQ_CSI;
        return final_byte ? SEQ_NONE : -1;
    case SEQ_CSI_LINUX:
    case SEQ_SS3:
        return final_byte ? SEQ_NONE : -1;
    default:
        return -1;
    }
}

int display_input(instance_item* instance, int key, const timeval& now)
{
    display_item* d = &instance->display;
    if (d->seq_state != SEQ_NONE) {
        int next = sequence_next(d, key);
        if (next >= 0) {
            if (d->seq_len < SEQ_MAX)
                d->seq_bytes[d->seq_len++] = (unsigned char)key;
            else
                d->seq_cut++;
            d->seq_state = next;
            if (next == SEQ_NONE)
                sequence_ignored(d, now);
            return d->seq_state != SEQ_NONE;
        }
        /* not a sequence after all: what came so far is dropped, the byte
         * is read on its own */
        sequence_ignored(d, now);
    }
    if (key == 0x1B) {
        d->seq_state = SEQ_ESC;
        d->seq_bytes[0] = 0x1B;
        d->seq_len = 1;
        return 1;
    }
    display_key(instance, key, now);
    return 0;
}

void display_input_pause(instance_item* instance, const timeval& now)
{
    display_item* d = &instance->display;
    if (d->seq_state != SEQ_NONE)
        sequence_ignored(d, now);
}

/* ---- the terminal ---- */

/* Give row `row` the colour `pair` across the whole width; a row the cursor
 * cannot reach stays as it is. */
static void colour_row(const display_item* d, int row, int pair)
{
    if (wmove(stdscr, row, 0) == OK)
        wchgat(stdscr, -1, A_NORMAL, d->colours ? (short)pair : 0, nullptr);
}

/* Write one row from column 0.  A row longer than the screen is wide runs
 * on into the next one, which the next write covers; a row that fits is
 * cleared to its end, so nothing of a longer earlier text stays behind on a
 * wide screen. */
static void draw_row(const display_item* d, const display_row& r)
{
    if (r.row < 0 || r.row >= getmaxy(stdscr))
        return;
    mvwaddstr(stdscr, r.row, 0, r.text.c_str());
    if (getcury(stdscr) == r.row)
        wclrtoeol(stdscr);
    colour_row(d, r.row, r.pair);
}

/* One redraw: compose under lock_blocks, then draw without it. */
static void draw_screen(instance_item* instance, std::vector<display_row>* rows)
{
    int lines = stdscr ? getmaxy(stdscr) : -1;
    timeval now;
    gettimeofday(&now, nullptr);

    pthread_mutex_lock(&instance->lock_blocks);
    display_compose(instance, now, lines, rows);
    pthread_mutex_unlock(&instance->lock_blocks);

    for (const display_row& r : *rows)
        draw_row(&instance->display, r);
    wrefresh(stdscr);
}

/* Wait up to `ms` milliseconds for the terminal to have a byte, or for the
 * wake-up.  1 when the terminal has one.  A terminal that hangs up or
 * fails is marked gone and no more waited on, so a dead terminal never
 * makes the loop spin. */
static int wait_for_input(display_item* d, int ms)
{
    pollfd fds[2] = {{d->wake_fd.load(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    nfds_t count = d->terminal_gone ? 1 : 2;
    if (poll(fds, count, ms < 0 ? 0 : ms) <= 0)
        return 0;
    if (fds[0].revents & POLLIN) {
        eventfd_t value;
        eventfd_read(fds[0].fd, &value);
    }
    if (count == 2 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)))
        d->terminal_gone = true;
    return count == 2 && !d->terminal_gone && (fds[1].revents & POLLIN);
}

/* Read every key the terminal has (wgetch does not wait: nodelay), acting
 * on each; the rest of an escape sequence is waited for a moment, as it
 * comes at once.  A resize of the terminal comes as a key too.  1 when a
 * key came. */
static int read_keys(instance_item* instance)
{
    display_item* d = &instance->display;
    int got = 0;
    for (;;) {
        int key = wgetch(stdscr);
        if (key == ERR)
            return got;
        got = 1;
        timeval now;
        gettimeofday(&now, nullptr);
        while (display_input(instance, key, now)) {
            key = wait_for_input(d, SEQUENCE_BYTE_WAIT_MS) ? wgetch(stdscr) : ERR;
            gettimeofday(&now, nullptr);
            if (key == ERR) {
                display_input_pause(instance, now);
                break;
            }
        }
    }
}

/* Milliseconds between two redraws. */
static int64_t refresh_ms(const instance_item* instance)
{
    int steps = instance->cfg_display_refresh;
    steps = steps < 1 ? 1 : steps > REFRESH_STEPS_MAX ? REFRESH_STEPS_MAX : steps;
    return (int64_t)steps * REFRESH_MS;
}

static void* loop_display(void* arg)
{
    instance_item* instance = (instance_item*)arg;
    display_item* d = &instance->display;
    modthread_share_cpu();
    modthread_set_timer_slack(MODTHREAD_SLACK_CONTROL_NS);

    std::vector<display_row> rows;
    int64_t next_draw = mono_now_ms(); /* the first redraw at once */
    log_msg(LOG_NOTICE, "loop_display: started");

    while (instance->threads.display.running && !instance->f_exit) {
        int64_t now = mono_now_ms();
        if (now >= next_draw) {
            draw_screen(instance, &rows);
            next_draw = now + refresh_ms(instance);
        }
        /* Keys (and a resize) that are there already, then the sleep; a
         * key is answered by a redraw at once. */
        if (!d->terminal_gone && read_keys(instance)) {
            next_draw = now;
            continue;
        }
        int input = wait_for_input(d, (int)(next_draw - mono_now_ms()));
        if (input && !read_keys(instance))
            d->terminal_gone = true; /* readable, yet no byte: the end of the terminal's input */
    }

    instance->threads.display.running = 0;
    log_msg(LOG_NOTICE, "loop_display: finished");
    return nullptr;
}

/* Why the console cannot run here, or nullptr when standard input and
 * output are both terminals. */
static const char* terminal_missing()
{
    if (!isatty(STDIN_FILENO))
        return "standard input is not a terminal";
    if (!isatty(STDOUT_FILENO))
        return "standard output is not a terminal";
    return nullptr;
}

/* Make the keys that the terminal would otherwise turn into a suspension, a
 * kill or an output freeze come through as plain (logged, unused) keys:
 * Ctrl-Z would stop the whole program and the DV output with it, Ctrl-\
 * would end it with a core dump, and Ctrl-S would block the screen writes
 * and with them the console's shutdown.  Ctrl-C still raises SIGINT.  The
 * result becomes curses' program mode; endwin gives back the terminal's
 * own settings. */
static void disarm_terminal_keys()
{
    termios mode;
    if (tcgetattr(STDIN_FILENO, &mode) != 0)
        return;
    mode.c_cc[VSUSP] = _POSIX_VDISABLE;
    mode.c_cc[VQUIT] = _POSIX_VDISABLE;
    mode.c_iflag &= ~(tcflag_t)IXON;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0)
        def_prog_mode();
}

/* Open the curses screen on standard input and output.  newterm, unlike
 * initscr, reports a terminal type it cannot use instead of ending the
 * process.  0 when the terminal cannot be used. */
static int open_screen(instance_item* instance)
{
    /* Titles are UTF-8 text; C.UTF-8 is the fallback on systems that do
     * not have the English locale installed. */
    if (!setlocale(LC_ALL, "en_US.UTF-8"))
        setlocale(LC_ALL, "C.UTF-8");

    display_item* d = &instance->display;
    d->screen = newterm(nullptr, stdout, stdin);
    if (!d->screen)
        return 0;
    set_term(d->screen);
    nonl();
    noecho();
    cbreak();
    nodelay(stdscr, TRUE);
    disarm_terminal_keys();

    d->colours = has_colors();
    if (d->colours) {
        start_color();
        init_pair(PAIR_STATE, COLOR_CYAN, COLOR_BLACK);
        init_pair(PAIR_TITLE, COLOR_WHITE, COLOR_BLUE);
        init_pair(PAIR_BLOCK, COLOR_RED, COLOR_BLACK);
        init_pair(PAIR_EVENTS, COLOR_GREEN, COLOR_BLACK);
    }
    /* Until curses has once left its screen and come back, it sends every
     * cursor motion to the terminal as a write of its own (seven or more a
     * redraw, each waking the terminal's reader); after one endwin, which
     * the first refresh undoes, each redraw is one write. */
    endwin();
    return 1;
}

int start_display(instance_item* instance)
{
    const char* missing = terminal_missing();
    if (missing) {
        log_msg(LOG_NOTICE, "start_display: %s: running without the console (no screen, no hot keys)", missing);
        return 1;
    }
    if (!open_screen(instance)) {
        const char* term = getenv("TERM");
        log_msg(LOG_NOTICE,
                "start_display: terminal type '%s' is unknown or unusable: running without the console (no "
                "screen, no hot keys)",
                term ? term : "");
        return 1;
    }

    display_item* d = &instance->display;
    mvwaddstr(stdscr, 0, 0, display_title_row(instance->cfg_instance_no).c_str());
    colour_row(d, 0, PAIR_TITLE);
    wrefresh(stdscr);

    d->terminal_gone = false;
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        log_msg(LOG_ERR, "start_display: unable to make the console's wake-up: %s", strerror(errno));
        return 0;
    }
    d->wake_fd = wake;
    return modthread_start(&instance->threads.display, &names_display, loop_display, instance);
}

int display_terminal_hung_up(const instance_item* instance)
{
    if (!instance->display.screen)
        return 0;
    pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

/* Ends the display thread's sleep; called by modthread_stop after it has
 * lowered the running flag, so the thread is still running when the stop
 * looks and is joined as such. */
static void wake_display(void* arg)
{
    int wake = static_cast<display_item*>(arg)->wake_fd.load();
    if (wake >= 0)
        eventfd_write(wake, 1);
}

int stop_display(instance_item* instance)
{
    display_item* d = &instance->display;
    modthread_stop(&instance->threads.display, &names_display, wake_display, d);
    int wake = d->wake_fd.exchange(-1);
    if (wake >= 0)
        close(wake);
    if (d->screen) {
        endwin();
        delscreen(d->screen);
        d->screen = nullptr;
    }
    return 1;
}
