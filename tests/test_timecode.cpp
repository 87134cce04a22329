/* Timecode conversions and the millisecond difference of clock readings. */
#include <gtest/gtest.h>

#include <climits>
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
