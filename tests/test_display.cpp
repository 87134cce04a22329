/* The operator console: the composed screen rows, the hot keys, and the
 * start-up with and without a usable terminal. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "display.h"
#include "korvane.h"
#include "log.h"
#include "mono.h"
#include "testkit.h"

/* A failed terminal set-up leaves one terminal description of the curses
 * library allocated; it is the library's, not ours. */
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer calls this hook if it is linked in. The pattern is matched against the frames
    // of a leak's stack, so leaks that do not pass through libtinfo are still reported.
    return "leak:libtinfo\n";
}

/* A block with `events` events: event j is "clip<j>", in-point j seconds,
 * duration 30 s, title "Event <j>". */
struct test_block {
    // item.events points into the storage of the vector below, so the vector must not grow after
    // construction, and a copy of a test_block would still point at the original's events.
    schd_block_item item;
    std::vector<schd_event_item> events;

    test_block(int sys_id, const char* title, int events_count, time_t start, time_t end)
        : item(), events((size_t)events_count)
    {
        snprintf(item.title, sizeof item.title, "%s", title);
        item.start = {start, 0};
        item.end = {end, 0};
        item.sys_id = sys_id;
        item.events_count = events_count;
        item.events = events.data();
        for (int j = 0; j < events_count; j++) {
            schd_event_item& ev = events[(size_t)j];
            snprintf(ev.id, sizeof ev.id, "clip%d", j);
            snprintf(ev.title, sizeof ev.title, "Event %d", j);
            // Event times are counted in frames, 25 a second, so 750 is 30 s. The block's own
            // duration below is in seconds: 90.0 for three events.
            ev.tc = (uint32_t)(25 * j);
            ev.dur = 750;
        }
        item.duration = events_count * 30.0;
    }
};

class Display : public ::testing::Test {
  protected:
    timeval now = {1797300000, 480000}; /* 2026-12-15 02:00:00, frame 12 (UTC) */
    std::atomic<int> remain[40];

    void SetUp() override
    {
        // The expected rows hold local times, so the zone is fixed here; tzset() makes the C
        // library take over the new TZ.
        setenv("TZ", "UTC", 1);
        tzset();
        // prg is global and carries its values from test to test, so it is reset before the
        // settings below are made; the other way round the reset could undo them.
        set_defaults(&prg);
        // Before C++20 a std::atomic member without an initialiser has no defined value, so the
        // counters are zeroed one by one.
        for (auto& r : remain)
            r = 0;
        prg.event_remain = remain;
        prg.switcher_line_up = 1;
        prg.extcmd_line_up = 1;
    }
    // current_block points at a test_block local to the test body, which is gone by now, while prg
    // lives on.
    void TearDown() override { prg.current_block = nullptr; }

    /* The screen as the terminal would show it: later writes of a row win. */
    std::vector<std::string> screen(int rows)
    {
        std::vector<display_row> out;
        display_compose(&prg, now, rows, &out);
        std::vector<std::string> lines((size_t)rows);
        // A row outside the screen is dropped, and a row that is not written at all stays an empty
        // string, which blank() accepts as well.
        for (const display_row& r : out)
            if (r.row >= 0 && r.row < rows)
                lines[(size_t)r.row] = r.text;
        return lines;
    }

    static bool blank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }
};

TEST_F(Display, TitleRowIsEightyColumns)
{
    std::string title = display_title_row(3);
    EXPECT_EQ(title, "[ 3]" + std::string(20, ' ') + " Korvane:     1.0-rc5-20051117" + std::string(26, ' '));
    EXPECT_EQ(title.size(), 80u);
}

TEST_F(Display, NoBlockShowsTheNoticeBlankEventsAndTheStatusRows)
{
    prg.cacheman_frames_loaded = 1234;
    prg.cacheman_frames_sent = 7;
    std::vector<std::string> s = screen(24);

    EXPECT_EQ(s[1], "  system:        IDLE" + std::string(37, ' ') + "2026-12-15 02:00:00:12");
    EXPECT_EQ(s[2], "NO BLOCK PRESENT !!!!" + std::string(60, ' ')); /* %20s of a longer text: as is */
    EXPECT_TRUE(blank(s[3]));
    EXPECT_EQ(s[4].substr(0, 10), "  events: ");
    // Rows without an event must be 80 blanks, not empty texts. The size is checked apart because
    // blank() is also true for an empty string.
    for (int row = 5; row <= 21; row++)
        EXPECT_TRUE(blank(s[(size_t)row]) && s[(size_t)row].size() == 80) << "row " << row;
    EXPECT_EQ(s[22], "   f.ld|   f.st| 1394|  DVOUT|     sw-ack|     sw-cmd|    cmd-ack| sw|cmd|lop|au");
    EXPECT_EQ(s[23].substr(0, 30), "0001234|0000007| FAIL| <none>|");
    // The three ages are left out here: each is 11 wide, so with the separators between them they
    // fill columns 30 to 64, and the switches follow.
    EXPECT_EQ(s[23].substr(65), "|ENA|ENA|DIS| N");
    for (int row : {1, 22, 23})
        EXPECT_EQ(s[(size_t)row].size(), 80u) << "row " << row;
}

TEST_F(Display, StatusRowFollowsTheSwitchesAndTheOutput)
{
    // Static, because prg keeps this pointer after the test body has returned.
    static const char state_txt[] = "RUN";
    prg.dvout_active = 1;
    prg.dvout_state_txt = state_txt;
    prg.f_switcher_enabled = 0;
    prg.f_loop = 1;
    prg.f_aux_schedule = 1;
    prg.cacheman_frames_loaded = 12345678; /* more than seven digits: all shown */
    std::vector<std::string> s = screen(24);
    EXPECT_EQ(s[23].substr(0, 30), "12345678|0000000|   OK|    RUN");
    // The eight-digit count pushes all that follows one column to the right, so the switches are
    // searched for instead of read at a fixed column.
    EXPECT_NE(s[23].find("|DIS|ENA|ENA| Y"), std::string::npos) << s[23];

    /* a serial line that is down shows so in place of its switch */
    prg.switcher_line_up = 0;
    EXPECT_NE(screen(24)[23].find("|DWN|ENA|ENA| Y"), std::string::npos);
    prg.switcher_line_up = 1;
    prg.extcmd_line_up = 0;
    EXPECT_NE(screen(24)[23].find("|DIS|DWN|ENA| Y"), std::string::npos);
}

TEST_F(Display, AgesAreFramesSinceTheStampEvenWhenOlderThanHalfAnHour)
{
    // 40 minutes are 2,400,000,000 microseconds, more than a signed 32-bit number holds, so the
    // age has to be computed in a wider type. 3.48 s are 87 frames, that is 3 s and 12 frames. 100
    // hours modulo 99 leave 01.
    prg.switcher_ack_at.store({now.tv_sec - 40 * 60, now.tv_usec});        /* 40 min */
    prg.switcher_cmd_at.store({now.tv_sec - 3, now.tv_usec - 480000});     /* 3.48 s */
    prg.extcmd_ack_at.store({now.tv_sec - 100 * 3600, now.tv_usec});       /* 100 h: hours wrap at 99 */
    std::vector<std::string> s = screen(24);
    EXPECT_EQ(s[23].substr(30, 36), "00:40:00:00|00:00:03:12|01:00:00:00|") << s[23];
}

TEST_F(Display, IdleWithABlockAheadShowsTimeToStartAndTheBlock)
{
    test_block b(117, "Evening window", 2, now.tv_sec + 90, now.tv_sec + 900);
    b.item.start.tv_usec = now.tv_usec; /* exactly 90 s ahead */
    prg.current_block = &b.item;
    std::vector<std::string> s = screen(24);

    EXPECT_EQ(s[1].substr(0, 21), "  system:        IDLE");
    EXPECT_EQ(s[1].substr(23, 25), std::string(14, ' ') + "00:01:30:00");
    EXPECT_EQ(s[2], "   block:  < 00:01:00:00>  [   2026-12-15 02:01:30:12   2026-12-15 02:15:00:00 ] ");
    EXPECT_EQ(s[3].substr(0, 42), "#   117    [           2] Evening window  ");
    // The first column stays empty for a block that is not cued. The in-point of the second event
    // is 25 frames, shown on the next row as one second.
    EXPECT_EQ(s[5].substr(0, 63), "            |     clip0| 00:00:00:00| 00:00:30:00| Event 0     ");
    EXPECT_EQ(s[6].substr(0, 56), "            |     clip1| 00:00:01:00| 00:00:30:00| Event");
    EXPECT_TRUE(blank(s[7]));

    /* a second after the start the count is negative: its unsigned reading */
    now.tv_sec += 91;
    s = screen(24);
    // One second past the start is -25 frames, read as the unsigned 4294967271. That is 171798690
    // s and 21 frames, or 47721 h 51 min 30 s, and the hours modulo 99 leave 03.
    EXPECT_EQ(s[1].substr(37, 11), "03:51:30:21") << s[1];
}

TEST_F(Display, ControlBytesOfTheScheduleShowAsBlanks)
{
    /* a CRLF schedule leaves a carriage return at the end of every title */
    test_block b(117, "Evening window\r", 1, now.tv_sec + 90, now.tv_sec + 900);
    // Each control byte becomes one blank and is not dropped, so the columns keep their places:
    // the id below still takes five characters of its column.
    snprintf(b.events[0].title, sizeof b.events[0].title, "Promo\bA\tB\x7f\r");
    snprintf(b.events[0].id, sizeof b.events[0].id, "clip\x01");
    prg.current_block = &b.item;
    std::vector<std::string> s = screen(24);
    EXPECT_EQ(s[3].substr(0, 43), "#   117    [           1] Evening window   ");
    EXPECT_EQ(s[5].substr(0, 64), "            |     clip | 00:00:00:00| 00:00:30:00| Promo A B    ");
    // The cast keeps bytes above 0x7F from comparing as negative numbers where char is signed,
    // which would count them as control bytes.
    for (const std::string& row : s)
        for (char c : row)
            EXPECT_FALSE((unsigned char)c < 0x20 || c == 0x7F) << row;
}

TEST_F(Display, CuedAndPlayingBlockShowsItsCounters)
{
    // The times are chosen to differ, so that a row showing the wrong one is caught: 60 s to the
    // end, a cued length of 80 s, 300 frames (12 s) remaining and 90 s by the schedule.
    test_block b(5, "Spot", 3, now.tv_sec - 10, now.tv_sec + 60);
    b.item.end.tv_usec = now.tv_usec;
    prg.current_block = &b.item;
    prg.playback_length = 2000; /* trimmed by the cue: 00:01:20:00 */
    prg.playback_remain = 300;
    prg.events_cued = 2; /* the third event has no counter */
    remain[0] = 0;
    remain[1] = 300;
    // Not zero, so that a count shown by mistake for the uncued third event would be seen.
    remain[2] = 99;

    prg.schd_state = SCHD_CUE_DONE;
    std::vector<std::string> s = screen(24);
    EXPECT_EQ(s[1].substr(0, 48), "  system:    CUE DONE" + std::string(16, ' ') + "00:01:00:00"); /* to the end */
    EXPECT_EQ(s[2].substr(0, 27), "   block:  < 00:01:20:00>  ");

    prg.schd_state = SCHD_PLAYBACK;
    s = screen(24);
    EXPECT_EQ(s[1].substr(0, 48), "  system:    PLAYBACK" + std::string(16, ' ') + "00:00:12:00");
    EXPECT_EQ(s[5].substr(0, 13), "            |"); /* run out: empty */
    EXPECT_EQ(s[6].substr(0, 13), " 00:00:12:00|");
    EXPECT_EQ(s[7].substr(0, 13), "            |"); /* beyond events_cued */

    /* before the cue and after it no remaining counts are shown at all */
    for (int state : {SCHD_IDLE, SCHD_CUE_INIT, SCHD_POSTROLL}) {
        prg.schd_state = state;
        s = screen(24);
        // remain[1] is still 300 and playback_length still 2000, so the empty column and the
        // 00:01:30:00 show that the state decides, not the values left in the record.
        EXPECT_EQ(s[6].substr(0, 13), "            |") << state;
        EXPECT_EQ(s[2].substr(0, 27), "   block:  < 00:01:30:00>  ") << state; /* the schedule's length */
    }
    // s still holds the screen of the loop's last pass, so SCHD_POSTROLL has to stay last in the
    // list of states.
    EXPECT_EQ(s[1].substr(0, 21), "  system:    POSTROLL");
    EXPECT_TRUE(blank(s[1].substr(21, 27))); /* no time left shown */
}

TEST_F(Display, EventRowsFitBetweenTheFixedRowsAndTheStatusRows)
{
    test_block b(9, "Long", 30, now.tv_sec + 60, now.tv_sec + 120);
    prg.current_block = &b.item;
    // Five rows above the events and two below are taken, so rows - 7 events fit: 17 on a screen
    // of 24. With 40 rows there is room for 33, and the block's 30 events set the limit.
    const struct {
        int rows;
        int shown; /* events listed */
    } cases[] = {{24, 17}, {40, 30}, {8, 1}, {7, 0}};
    for (const auto& c : cases) {
        std::vector<std::string> s = screen(c.rows);
        int listed = 0;
        for (int row = 5; row < c.rows - 2; row++)
            if (s[(size_t)row].find("| Event ") != std::string::npos)
                listed++;
        EXPECT_EQ(listed, c.shown) << c.rows << " rows";
        // Event j stands on row 5 + j, so on 24 rows the last one is clip16 on row 21. The '|'
        // behind the number keeps a shorter number from matching a longer one.
        if (c.shown > 0) {
            EXPECT_NE(s[(size_t)(5 + c.shown - 1)].find("clip" + std::to_string(c.shown - 1) + "|"), std::string::npos);
        }
        EXPECT_EQ(s[(size_t)c.rows - 2].substr(0, 8), "   f.ld|") << c.rows << " rows";
        EXPECT_EQ(s[(size_t)c.rows - 1].substr(0, 8), "0000000|") << c.rows << " rows";
    }
    /* a screen shorter than the layout: the status rows are written last */
    std::vector<std::string> s = screen(4);
    EXPECT_EQ(s[3].substr(0, 8), "0000000|");
    EXPECT_EQ(s[2].substr(0, 8), "   f.ld|");
}

TEST_F(Display, RowColours)
{
    std::vector<display_row> out;
    display_compose(&prg, now, 24, &out);
    for (const display_row& r : out) {
        int want = r.row == 1 ? 1 : (r.row == 2 || r.row == 3) ? 3 : r.row >= 22 ? 2 : 4;
        EXPECT_EQ(r.pair, want) << "row " << r.row;
    }
    EXPECT_EQ(out.size(), 23u); /* rows 1 to 23, each once */
}

TEST_F(Display, HotKeys)
{
    struct flag_case {
        int key;
        std::atomic<int>* flag;
        int after_one;   /* value after one press, from the defaults */
        shared_time* at; /* stamp stored with it, or null */
    };
    // Switches flip, so 'm' and 'w', which default to 1, go to 0, while requests are raised to 1.
    // Of the requests, cue-now has no time stamp.
    const flag_case cases[] = {
        {'a', &prg.f_aux_schedule, 1, nullptr},  {'A', &prg.f_aux_schedule, 1, nullptr},
        {'c', &prg.f_cue_now, 1, nullptr},       {'C', &prg.f_cue_now, 1, nullptr},
        {'e', &prg.f_emergency, 1, &prg.emergency_at}, {'E', &prg.f_emergency, 1, &prg.emergency_at},
        {'l', &prg.f_loop, 1, nullptr},          {'L', &prg.f_loop, 1, nullptr},
        {'m', &prg.f_extcmd_enabled, 0, nullptr}, {'M', &prg.f_extcmd_enabled, 0, nullptr},
        {'p', &prg.f_play, 1, &prg.play_at},     {'P', &prg.f_play, 1, &prg.play_at},
        {'s', &prg.f_stop, 1, &prg.stop_at},     {'S', &prg.f_stop, 1, &prg.stop_at},
        {'w', &prg.f_switcher_enabled, 0, nullptr}, {'W', &prg.f_switcher_enabled, 0, nullptr},
    };
    for (const flag_case& c : cases) {
        set_defaults(&prg);
        log_capture log;
        // The monotonic stamp of a stop is taken during the call and not from `now`, so it can
        // only be held between two readings of the clock.
        int64_t before = mono_now_ms();
        display_key(&prg, c.key, now);
        int64_t after = mono_now_ms();
        EXPECT_EQ(c.flag->load(), c.after_one) << (char)c.key;
        EXPECT_EQ(prg.play_by, c.flag == &prg.f_play ? PLAY_BY_KEY : PLAY_BY_NONE) << (char)c.key;
        /* the key's own flag and stamp change, no other */
        const struct {
            std::atomic<int>* flag;
            int value;
        } others[] = {{&prg.f_aux_schedule, 0}, {&prg.f_cue_now, 0},        {&prg.f_emergency, 0},
                      {&prg.f_loop, 0},         {&prg.f_extcmd_enabled, 1}, {&prg.f_play, 0},
                      {&prg.f_stop, 0},         {&prg.f_switcher_enabled, 1}};
        for (const auto& o : others) {
            if (o.flag != c.flag) {
                EXPECT_EQ(o.flag->load(), o.value) << (char)c.key;
            }
        }
        // A stamp is kept as microseconds in one 64-bit number, 0 if not set. The cast stands
        // before the multiplication so that the product is computed in 64 bits.
        for (shared_time* at : {&prg.emergency_at, &prg.play_at, &prg.stop_at})
            EXPECT_EQ(at->usec.load(), at == c.at ? (int64_t)now.tv_sec * 1000000 + now.tv_usec : 0) << (char)c.key;
        if (c.at == &prg.stop_at) {
            /* the switch-out delay runs from the key on the monotonic clock */
            EXPECT_GE(prg.stop_mono_ms.load(), before) << (char)c.key;
            EXPECT_LE(prg.stop_mono_ms.load(), after) << (char)c.key;
        } else {
            EXPECT_EQ(prg.stop_mono_ms.load(), 0) << (char)c.key;
        }
        char line[80];
        snprintf(line, sizeof line, "loop_display: key '%c'(0x%.8X) pressed at 1797300000.480000", c.key, c.key);
        EXPECT_EQ(log.lines(), std::vector<std::string>{line});

        /* a second press flips a switch back and leaves a request raised */
        display_key(&prg, c.key, now);
        // Cue-now is named apart because it is a request without a stamp; by the stamp alone it
        // would pass for a switch and be expected back at 0.
        bool is_switch = !c.at && c.flag != &prg.f_cue_now;
        EXPECT_EQ(c.flag->load(), is_switch ? 1 - c.after_one : 1) << (char)c.key;
    }
}

/* A switch of the schedule file wakes the reloader at once (its wake-up
 * stands here as an eventfd of the test's); no other key does. */
TEST_F(Display, TheScheduleSwitchWakesTheReloader)
{
    // Non-blocking, so that after a key that wakes nobody the read fails at once instead of
    // hanging the test.
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    for (int key : {'a', 'A', 'c', 'e', 'l', 'm', 'p', 's', 'w', 'x'}) {
        set_defaults(&prg);
        prg.reloader.wake_fd = wake;
        display_key(&prg, key, now);
        eventfd_t woken = 0;
        // The read returns the sum of the writes and sets the counter back to 0, so the switch key
        // must have written exactly 1 and nothing carries over to the next key.
        int got = eventfd_read(wake, &woken);
        EXPECT_EQ(got == 0 ? (int)woken : 0, key == 'a' || key == 'A' ? 1 : 0) << (char)key;
        prg.reloader.wake_fd = -1; /* the test's own: not closed with the record */
    }
    close(wake);
}

TEST_F(Display, OtherKeysAreOnlyLogged)
{
    /* 'x', an escape byte, a UTF-8 lead byte and a curses key code whose low
     * byte is 'a' */
    const struct {
        int key;
        const char* line;
    } cases[] = {
        {'x', "loop_display: key 'x'(0x00000078) pressed at 1797300000.480000"},
        {0x1b, "loop_display: key '?'(0x0000001B) pressed at 1797300000.480000"},
        {0xc3, "loop_display: key '?'(0x000000C3) pressed at 1797300000.480000"},
        {0x161, "loop_display: key 'a'(0x00000161) pressed at 1797300000.480000"},
    };
    // The last case shows that the whole key value is compared while the log prints its low byte:
    // 0x161 is logged as 'a' but leaves f_aux_schedule alone.
    for (const auto& c : cases) {
        set_defaults(&prg);
        log_capture log;
        display_key(&prg, c.key, now);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(prg.f_aux_schedule, 0);
        EXPECT_EQ(prg.f_cue_now + prg.f_emergency + prg.f_loop + prg.f_play + prg.f_stop, 0);
        EXPECT_EQ(prg.f_switcher_enabled + prg.f_extcmd_enabled, 2);
    }
}

/* Bytes from the terminal, a pause (-1) standing for the terminal's
 * time-out: the bytes of escape sequences are no hot keys, each sequence is
 * logged once, and the keys around them act as before. */
TEST_F(Display, EscapeSequencesAreNoHotKeys)
{
    const int PAUSE = -1;
    // ESC [ runs on through digits and semicolons to a closing letter or '~', and ESC O takes one
    // byte more. Before another byte, ESC counts as a lone one and that byte acts as a key. A
    // sequence longer than 16 bytes is still swallowed to its end, but logged as its first 16 and
    // "...".
    const struct {
        const char* name;
        std::vector<int> input;
        std::vector<std::string> logged; /* up to " at " */
        int play, aux, stop;
    } cases[] = {
        {"arrow up (ends in A)", {0x1b, '[', 'A'}, {"escape sequence 'ESC [ A' ignored"}, 0, 0, 0},
        {"F1 (ends in P)", {0x1b, 'O', 'P'}, {"escape sequence 'ESC O P' ignored"}, 0, 0, 0},
        {"F2..F4", {0x1b, 'O', 'Q', 0x1b, 'O', 'R', 0x1b, 'O', 'S'},
         {"escape sequence 'ESC O Q' ignored", "escape sequence 'ESC O R' ignored",
          "escape sequence 'ESC O S' ignored"}, 0, 0, 0},
        {"F5 and Home, End with parameters", {0x1b, '[', '1', '5', '~', 0x1b, '[', '1', '~', 0x1b, '[', '4', '~'},
         {"escape sequence 'ESC [ 1 5 ~' ignored", "escape sequence 'ESC [ 1 ~' ignored",
          "escape sequence 'ESC [ 4 ~' ignored"}, 0, 0, 0},
        {"ctrl-arrow, Linux console F1", {0x1b, '[', '1', ';', '5', 'C', 0x1b, '[', '[', 'A'},
         {"escape sequence 'ESC [ 1 ; 5 C' ignored", "escape sequence 'ESC [ [ A' ignored"}, 0, 0, 0},
        {"a lone ESC, then P plays", {0x1b, PAUSE, 'P'},
         {"lone ESC ignored", "key 'P'(0x00000050) pressed"}, 1, 0, 0},
        {"ESC then a key at once: the key acts", {0x1b, 's'},
         {"lone ESC ignored", "key 's'(0x00000073) pressed"}, 0, 0, 1},
        {"a sequence cut short by the time-out, then keys", {0x1b, '[', '1', PAUSE, 'a', 'p'},
         {"escape sequence 'ESC [ 1' ignored", "key 'a'(0x00000061) pressed", "key 'p'(0x00000070) pressed"},
         1, 1, 0},
        {"a 22-byte sequence ending in p: its tail is no key",
         {0x1b, '[', '1', ';', '2', ';', '3', ';', '4', ';', '5', ';', '6', ';', '7', ';', '8', ';', '9', ';', '0',
          'p', 's'},
         {"escape sequence 'ESC [ 1 ; 2 ; 3 ; 4 ; 5 ; 6 ; 7 ; ...' ignored", "key 's'(0x00000073) pressed"}, 0, 0,
         1},
        {"a control byte inside a sequence ends it", {0x1b, '[', 0x0d, 'A'},
         {"escape sequence 'ESC [' ignored", "key '?'(0x0000000D) pressed", "key 'A'(0x00000041) pressed"}, 0, 1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_defaults(&prg);
        log_capture log;
        for (int key : c.input) {
            if (key == PAUSE)
                display_input_pause(&prg, now);
            else
                display_input(&prg, key, now);
        }
        // None of the inputs above ends inside a sequence, so this pause must add nothing to the
        // log.
        display_input_pause(&prg, now); /* the test's end is a pause too */
        std::vector<std::string> logged;
        for (const auto& line : log.lines())
            logged.push_back(line.substr(14, line.find(" at ") - 14)); /* "loop_display: " cut */
        EXPECT_EQ(logged, c.logged);
        EXPECT_EQ(prg.f_play.load(), c.play);
        EXPECT_EQ(prg.f_aux_schedule.load(), c.aux);
        EXPECT_EQ(prg.f_stop.load(), c.stop);
    }
}

/* Standard input and output replaced for one test, restored after. */
struct std_streams {
    int saved_in = dup(STDIN_FILENO);
    int saved_out = dup(STDOUT_FILENO);
    // Copied into a string, because a later setenv() may invalidate the pointer that getenv()
    // returned.
    std::string saved_term = getenv("TERM") ? getenv("TERM") : "";

    void use(int in, int out)
    {
        // Text already buffered belongs to the real output and has to leave before descriptor 1 is
        // replaced. The destructor flushes for the opposite reason: what was buffered since must
        // not reach the real output.
        fflush(stdout);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
    }
    ~std_streams()
    {
        fflush(stdout);
        dup2(saved_in, STDIN_FILENO);
        dup2(saved_out, STDOUT_FILENO);
        close(saved_in);
        close(saved_out);
        setenv("TERM", saved_term.c_str(), 1);
    }
};

TEST(DisplayStart, WithoutATerminalTheProgramRunsOnWithoutAConsole)
{
    set_defaults(&prg);
    int null_fd = open("/dev/null", O_RDWR);
    ASSERT_GE(null_fd, 0);
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. grantpt()
    // and unlockpt() must come before the slave side is opened.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);

    const struct {
        int in, out;
        const char* term;
        const char* message;
    } cases[] = {
        {null_fd, slave, "xterm", "start_display: standard input is not a terminal: running without the console"},
        {slave, null_fd, "xterm", "start_display: standard output is not a terminal: running without the console"},
        {slave, slave, "no-such-terminal-kv",
         "start_display: terminal type 'no-such-terminal-kv' is unknown or unusable: running without the console"},
    };
    for (const auto& c : cases) {
        log_capture log;
        {
            // The inner block puts the real streams back before the log is checked, so that
            // failure messages of those checks do not go into the replaced output.
            std_streams streams;
            streams.use(c.in, c.out);
            setenv("TERM", c.term, 1);
            // A missing console is no failure: the start returns 1 just as it does with one, so
            // the result does not tell whether a thread runs; threads.display.running does.
            EXPECT_EQ(start_display(&prg), 1);
            EXPECT_EQ(prg.threads.display.running, 0); /* no thread */
            EXPECT_EQ(stop_display(&prg), 1);
        }
        EXPECT_EQ(log.count(c.message), 1) << c.message;
        EXPECT_TRUE(log.contains("stop_display: 'display' seems allready finished or not runned"));
        EXPECT_FALSE(log.contains("loop_display: started"));
    }
    /* nothing was drawn on the terminal */
    pollfd p = {master, POLLIN, 0};
    // Asked while the slave is still open: once its last descriptor is closed, poll() reports a
    // hang-up on the master and no longer returns 0.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    close(slave);
    close(master);
    close(null_fd);
}

TEST(DisplayStart, OnATerminalAStopRightAfterTheStartJoinsTheThread)
{
    set_defaults(&prg);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);

    log_capture log;
    std::string shown;
    {
        std_streams streams;
        streams.use(slave, slave);
        setenv("TERM", "xterm", 1);
        // Repeated to show that the console can start again after a stop. The stop follows at
        // once, perhaps before the thread has got far, and must still wait for it.
        for (int round = 0; round < 3; round++) {
            ASSERT_EQ(start_display(&prg), 1);
            EXPECT_EQ(prg.threads.display.running, 1);
            EXPECT_EQ(stop_display(&prg), 1);
            EXPECT_EQ(prg.threads.display.running, 0);
        }
    }
    char buf[65536];
    pollfd ready = {master, POLLIN, 0};
    // The slave stays open while this reads, so no hang-up marks the end; 100 ms without new bytes
    // ends the loop.
    while (poll(&ready, 1, 100) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        shown.append(buf, (size_t)n);
    }

    // Three waits and no "finished" line mean that each stop found the thread of its start marked
    // as running, however early it came.
    EXPECT_EQ(log.count("stop_display: Waiting for 'display' thread exit"), 3);
    EXPECT_EQ(log.count("stop_display: 'display' exits with '0x00000000' "), 3);
    EXPECT_EQ(log.count("seems allready finished"), 0);
    EXPECT_NE(shown.find("Korvane:"), std::string::npos); /* the title row was drawn */
    close(slave);
    close(master);
}
