/*
 * mytimecode.h -- PAL timecode (25 frames per second): frame counts, packed
 * BCD timecode words (frames, seconds, minutes, hours from the lowest byte
 * up) and the eleven-character text HH:MM:SS:FF; and the difference of two
 * clock readings in milliseconds.  Stateless; callable from any thread with
 * its own text buffer (at least 12 bytes).
 */
#ifndef KORVANE_MYTIMECODE_H
#define KORVANE_MYTIMECODE_H

#include <sys/time.h>

unsigned long tc_frames2bcd(unsigned long frames);
void* tc_bcd2txt(unsigned long bcd, void* text);
void* tc_frames2txt(unsigned long frames, void* text);
void* tc_sec2txt(double seconds, void* text, int wrap);
unsigned long tc_bcd2frames(unsigned long bcd);
unsigned long tc_txt2frames(void* text);
unsigned long tc_txt2bcd(void* text);
int is_digit(char c);

/* Local date, time of day and frame of `when`: "YYYY-MM-DD HH:MM:SS:FF",
 * the one text of a clock time or a block's window edge (console, as-run
 * log, schedule checker).  The frame is tv_usec / 40000, so a block time
 * written with frame 30 shows 30.  `text` holds TIMEVAL2TC_LEN bytes. */
#define TIMEVAL2TC_LEN 100
void timeval2tc(timeval when, char* text);

/* The time of day (gettimeofday) as a value. */
timeval timeval_now();

/* a - b in whole milliseconds, truncated toward zero.  Computed in 64 bits
 * and clamped to the int range, so differences of any age are right (or
 * saturate) instead of wrapping after about 35 minutes. */
int timeval_diff_mili(const timeval& a, const timeval& b);

#endif
