/* Timecode conversions, the date-time text of a clock time and the
 * millisecond difference of clock readings. */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include "mytimecode.h"

static std::string frames_txt(unsigned long frames)
{
    char text[12];
    tc_frames2txt(frames, text);
    return text;
}

static std::string sec_txt(double seconds, int wrap)
{
    char text[12];
    tc_sec2txt(seconds, text, wrap);
    return text;
}

TEST(Timecode, FrameCountsToText)
{
    const struct {
        unsigned long frames;
        const char* text;
    } cases[] = {
        {0, "00:00:00:00"},       {25, "00:00:01:00"},       {90000, "01:00:00:00"},
        {2159999, "23:59:59:24"}, {8909999, "98:59:59:24"},  {8910000, "00:00:00:00"},
        {93079, "01:02:03:04"},   {4294967295UL, "03:51:31:20"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frames_txt(c.frames), c.text) << c.frames;
}

TEST(Timecode, BcdWordsRoundTrip)
{
    EXPECT_EQ(tc_frames2bcd(93079), 0x01020304UL);
    EXPECT_EQ(tc_bcd2frames(0x01020304UL), 93079UL);
    char text[12];
    EXPECT_STREQ((char*)tc_bcd2txt(0x01020304UL, text), "01:02:03:04");
    /* nibbles that are not decimal digits show as question marks */
    EXPECT_STREQ((char*)tc_bcd2txt(0x0A0B0C0DUL, text), "0?:0?:0?:0?");
    for (unsigned long f : {0UL, 1UL, 24UL, 1499UL, 89999UL, 2159999UL, 8909999UL})
        EXPECT_EQ(tc_bcd2frames(tc_frames2bcd(f)), f);
}

TEST(Timecode, SecondsToText)
{
    EXPECT_EQ(sec_txt(86400.0, 1), "00:00:00:00");
    EXPECT_EQ(sec_txt(86400.0, 0), "24:00:00:00");
    EXPECT_EQ(sec_txt(1.999, 0), "00:00:01:24"); /* truncation, not rounding */
    EXPECT_EQ(sec_txt(-0.04, 1), "03:51:31:20"); /* -1 frame in the unsigned reading */
    EXPECT_EQ(sec_txt(90.0, 1), "00:01:30:00");
    /* far out of range: saturates instead of undefined conversion */
    EXPECT_EQ(sec_txt(1e300, 0).size(), 11u);
}

TEST(Timecode, TextToFrames)
{
    const struct {
        const char* text;
        unsigned long frames;
    } cases[] = {
        {"10:00:00:00", 900000}, {"1:2", 93000}, {"", 0}, {"1:2:3:4:5", 93079},
        {"1h 30m", 135000},      {"\xb1" "1", 90000}, /* a high-bit byte is not a digit */
    };
    for (const auto& c : cases)
        EXPECT_EQ(tc_txt2frames((void*)c.text), c.frames) << c.text;
    EXPECT_EQ(tc_txt2bcd((void*)"01:02:03:04"), 0x01020304UL);
}

TEST(Timecode, IsDigit)
{
    EXPECT_EQ(is_digit('0'), 1);
    EXPECT_EQ(is_digit('9'), 1);
    EXPECT_EQ(is_digit('/'), 0);
    EXPECT_EQ(is_digit(':'), 0);
    EXPECT_EQ(is_digit((char)0xB0), 0);
}

TEST(Timecode, DiffMilli)
{
    const struct {
        timeval a, b;
        int ms;
    } cases[] = {
        {{10, 500000}, {9, 999999}, 500},
        {{9, 0}, {9, 1500}, -1},
        {{9, 1500}, {9, 0}, 1},
        /* beyond the 32-bit microsecond range (about 35 minutes): still right */
        {{3600, 0}, {0, 0}, 3600000},
        {{0, 0}, {3600, 0}, -3600000},
        /* beyond the int range of milliseconds: clamped */
        {{10000000, 0}, {0, 0}, INT_MAX},
        {{0, 0}, {10000000, 0}, INT_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(timeval_diff_mili(c.a, c.b), c.ms) << c.a.tv_sec << " - " << c.b.tv_sec;
}

/* The date-time text of a clock time or a window edge, in the local zone
 * of the case; the zone of the test run is put back afterwards. */
TEST(Timecode, TimevalToDateTimeText)
{
    static const char* const cet = "CET-1CEST,M3.5.0,M10.5.0/3";
    const struct {
        const char* tz;
        timeval when;
        const char* text;
    } cases[] = {
        {"UTC", {0, 0}, "1970-01-01 00:00:00:00"},
        {"UTC", {1797300000, 999999}, "2026-12-15 02:00:00:24"},  /* last frame of the second */
        {"UTC", {1797300000, 1200000}, "2026-12-15 02:00:00:30"}, /* a block time written with frame 30 */
        {cet, {1797289200, 0}, "2026-12-15 00:00:00:00"},         /* local midnight */
        {cet, {1797289199, 960000}, "2026-12-14 23:59:59:24"},    /* the frame before it */
        {cet, {1798757999, 999999}, "2026-12-31 23:59:59:24"},    /* last frame of the year */
        {cet, {1797289200, 39999}, "2026-12-15 00:00:00:00"},     /* a frame is 40000 us, truncated */
        {cet, {1797289200, 40000}, "2026-12-15 00:00:00:01"},
        {cet, {1774745999, 960000}, "2026-03-29 01:59:59:24"}, /* winter time, just before the change */
        {cet, {1774746000, 0}, "2026-03-29 03:00:00:00"},      /* summer time from then on */
        {cet, {1792889999, 480000}, "2026-10-25 02:59:59:12"}, /* summer time, just before the change back */
        {cet, {1792890000, 480000}, "2026-10-25 02:00:00:12"}, /* the repeated hour, in winter time */
    };
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        char text[TIMEVAL2TC_LEN];
        timeval2tc(c.when, text);
        EXPECT_STREQ(text, c.text) << c.tz << " " << c.when.tv_sec << "." << c.when.tv_usec;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
