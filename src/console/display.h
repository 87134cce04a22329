/*
 * display.h -- the operator console: one full-screen status page (wide-
 * character curses) and the single-letter hot keys A C E L M P S W (the
 * bytes of a terminal's escape sequences are not hot keys).
 *
 * start_display and stop_display run on the main thread; the display thread
 * does all drawing and key reading in between.  It sleeps until its next
 * redraw (every 100 ms x --display-refresh, 100 ms by default) or a key,
 * and redraws at once after a key.  Without a usable terminal the program
 * runs on without a console.
 *
 * The screen is composed into plain text rows first (display_compose, no
 * curses involved) and only then written to the terminal, so the layout and
 * the hot keys can be tested without a terminal.
 */
#ifndef KORVANE_DISPLAY_H
#define KORVANE_DISPLAY_H

#include <sys/time.h>

#include <atomic>
#include <string>
#include <vector>

struct instance_item;
struct screen; /* curses' SCREEN */

/* Longest part of an escape sequence kept for the log. */
#define DISPLAY_SEQ_MAX 16

/* The console's own state, one per instance (instance->display).  The
 * screen and the escape-sequence reader belong to the display thread
 * between start_display and stop_display (to a test that feeds keys when
 * no thread runs); `wake_fd` is how stop_display ends its sleep. */
struct display_item {
    struct screen* screen = nullptr; /* curses screen; null without a console */
    bool colours = false;            /* colour pairs defined */
    int seq_state = 0;               /* where an escape sequence being read stands */
    unsigned char seq_bytes[DISPLAY_SEQ_MAX];
    int seq_len = 0;                 /* bytes of it kept */
    int seq_cut = 0;                 /* bytes of it read past DISPLAY_SEQ_MAX */
    bool terminal_gone = false;      /* the terminal hung up: no more key waits on it */
    std::atomic<int> wake_fd{-1};    /* eventfd that ends the thread's sleep; -1 when none */
};

/* Set up the terminal, draw the title row and start the display thread.
 * Without a usable terminal (standard input or output not a terminal, or a
 * TERM the terminal database does not know) it logs why, starts nothing and
 * returns 1 all the same.  0 only when the thread cannot be created. */
int start_display(instance_item* instance);

/* End the display thread and give the terminal back (endwin, only when
 * curses was started).  Always 1. */
int stop_display(instance_item* instance);

/* 1 when the console runs and its terminal has hung up (a hang-up signal
 * then comes from the console's own terminal, not from an operator asking
 * the program to stop).  Main thread; uses no curses. */
int display_terminal_hung_up(const instance_item* instance);

/* The title row (row 0) for instance `instance_no`, 80 columns. */
std::string display_title_row(int instance_no);

/* One row of the screen as written: its line, its text and its colour pair. */
struct display_row {
    int row;
    std::string text;
    int pair;
};

/* Compose rows 1 .. rows-1 of a screen `rows` lines high, in the order they
 * are written (on a screen too small for the layout a later row may land on
 * an earlier one, and the later write wins).  `now` is the clock reading of
 * the pass: it gives the current time, the time left and the ages.
 * Reads current_block and its records: the caller holds lock_blocks.
 * Runs on the display thread (or a test). */
void display_compose(instance_item* instance, const timeval& now, int rows, std::vector<display_row>* out);

/* Take one byte read from the terminal at `now`.  A key acts as
 * display_key says; an escape sequence (ESC followed by '[' or 'O' and the
 * sequence's bytes, of any length) is gathered over the calls and logged as
 * one ignored sequence (its first DISPLAY_SEQ_MAX bytes, then "..."), none
 * of its bytes acting as a key.  Returns 1 while a sequence
 * waits for more bytes.  Display thread (or a test). */
int display_input(instance_item* instance, int key, const timeval& now);

/* No further byte came within the terminal's time-out: a sequence not yet
 * complete ends there and is logged as ignored (a lone ESC as such). */
void display_input_pause(instance_item* instance, const timeval& now);

/* Act on one key read from the terminal at `now`: log it, then raise or
 * flip the flag it stands for (upper and lower case alike).  Other keys are
 * only logged. */
void display_key(instance_item* instance, int key, const timeval& now);

#endif
