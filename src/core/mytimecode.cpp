/*
 * mytimecode.cpp -- timecode conversions and time helpers (see mytimecode.h).
 */
#include "mytimecode.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "pal.h"

// Nibbles 10 to 15 are no decimal digits and print as '?', so all sixteen index values stay inside
// the table.
static const char tc_alphabet[] = "0123456789??????";
/* Frames in one unit of each BCD digit, from tens of hours down to frames. */
static const uint32_t tc_bcd2frames_mults[8] = {
    10 * 3600 * PAL_FPS, 3600 * PAL_FPS, 10 * 60 * PAL_FPS, 60 * PAL_FPS, 10 * PAL_FPS, PAL_FPS, 10, 1};

unsigned long tc_frames2bcd(unsigned long frames)
{
    static const uint32_t divisors[4] = {PAL_FPS, 60, 60, 99};
    uint32_t f = (uint32_t)frames;
    uint32_t bcd = 0;
    for (int i = 0; i < 4; i++) {
        uint32_t r = f % divisors[i];
        f /= divisors[i];
        // Each remainder is below 100 and becomes two decimal digits in one byte: 1509 frames give
        // 9 frames, 0 seconds and 1 minute, packed as 0x00010009.
        bcd |= ((r / 10) * 16 + r % 10) << (8 * i);
    }
    return bcd;
}

void* tc_bcd2txt(unsigned long bcd, void* text)
{
    char* t = (char*)text;
    uint32_t w = (uint32_t)bcd;
    /* character positions of nibbles 0..7, units of frames first */
    static const int pos[8] = {10, 9, 7, 6, 4, 3, 1, 0};
    for (int i = 0; i < 8; i++)
        t[pos[i]] = tc_alphabet[(w >> (4 * i)) & 0xF];
    t[2] = t[5] = t[8] = ':';
    t[11] = '\0';
    return text;
}

void* tc_frames2txt(unsigned long frames, void* text)
{
    return tc_bcd2txt(tc_frames2bcd(frames), text);
}

void* tc_sec2txt(double seconds, void* text, int wrap)
{
    double scaled = seconds * PAL_FPS;
    int32_t frames;
    // Clamp before the cast, because converting a double outside the int32_t range is undefined
    // behaviour.
    if (scaled >= 2147483647.0)
        frames = INT32_MAX;
    else if (scaled <= -2147483648.0)
        frames = INT32_MIN;
    else
        frames = (int32_t)scaled;
    // 2160000 frames are 24 hours, so with `wrap` set 86401 seconds leaves 25 frames, shown as
    // 00:00:01:00.
    if (wrap)
        frames %= 2160000;
    return tc_frames2txt((uint32_t)frames, text);
}

unsigned long tc_bcd2frames(unsigned long bcd)
{
    uint32_t w = (uint32_t)bcd;
    uint32_t frames = 0;
    for (int i = 0; i < 8; i++) {
        // Nibbles come units of frames first while the table starts at tens of hours, hence 7 - i:
        // 0x00010009 gives 9 * 1 + 1 * 1500 = 1509.
        frames += (w & 0xF) * tc_bcd2frames_mults[7 - i];
        w >>= 4;
    }
    return frames;
}

unsigned long tc_txt2frames(void* text)
{
    const char* t = (const char*)text;
    uint32_t groups[4] = {0, 0, 0, 0};
    int g = 0;
    for (size_t i = 0; t[i] != '\0' && g < 4; i++) {
        if (!is_digit(t[i]))
            continue;
        groups[g] = groups[g] * 10 + (uint32_t)(t[i] - '0');
        // A number ends where the next character is no digit, so a run of separators counts as
        // one. Groups not reached stay 0: "01:02" reads as 1 hour 2 minutes.
        if (!is_digit(t[i + 1]))
            g++;
    }
    return ((groups[0] * 3600 + groups[1] * 60 + groups[2]) * PAL_FPS) + groups[3];
}

unsigned long tc_txt2bcd(void* text)
{
    return tc_frames2bcd(tc_txt2frames(text));
}

int is_digit(char c)
{
    signed char s = (signed char)c;
    return s >= '0' && s <= '9';
}

void timeval2tc(timeval when, char* text)
{
    struct tm broken = {};
    time_t seconds = when.tv_sec;
    localtime_r(&seconds, &broken); /* left all zero if it fails */
    size_t n = strftime(text, TIMEVAL2TC_LEN, "%Y-%m-%d %H:%M:%S", &broken);
    // strftime returned the length it wrote, so the frame lands right after the seconds; 999999
    // microseconds give frame 24.
    snprintf(text + n, TIMEVAL2TC_LEN - n, ":%.2ld", (long)(when.tv_usec / PAL_USEC_PER_FRAME));
}

timeval timeval_now()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

int timeval_diff_mili(const timeval& a, const timeval& b)
{
    // The signed sum does the borrow: 2.1 s minus 1.9 s is 1000000 - 800000 = 200000 us.
    int64_t us = ((int64_t)a.tv_sec - (int64_t)b.tv_sec) * 1000000 + ((int64_t)a.tv_usec - (int64_t)b.tv_usec);
    int64_t ms = us / 1000;
    if (ms > INT_MAX)
        return INT_MAX;
    if (ms < INT_MIN)
        return INT_MIN;
    return (int)ms;
}
