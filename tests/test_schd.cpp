/*
 * test_schd.cpp -- the schedule parser, the choice of the current block,
 * the blacklist and single polls of the reloader against real files.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "korvane.h"
#include "schd.h"
#include "testkit.h"

namespace {

/* Parse `text` as a schedule file (through a real FILE*), refusals to
 * `refused` (the log unless said). */
int parse(const std::string& text, schd_block_item*& blocks, schd_refusal_sink refused = schd_log_refusals)
{
    // The temporary file has no name and vanishes at fclose, so nothing is left to delete. The
    // rewind is needed because the stream stands at its end after the write, and the parser would
    // see an empty schedule.
    FILE* f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    // The result is the number of blocks, or -1 when memory ran out. `blocks` is set through the
    // reference, and the caller must hand it to schd_free with the same count.
    int n = schd_build(blocks, f, refused);
    fclose(f);
    return n;
}

/* A receiver that keeps each refusal, written as the log writes it, in the
 * vector of strings its context points at. */
void collect_refusal(const schd_refusal* refusal, void* context)
{
    // The context must be a vector of strings that outlives the parse. The text is put together
    // exactly as the log has it, so one list of expected messages serves for both receivers.
    auto* kept = static_cast<std::vector<std::string>*>(context);
    kept->push_back(std::string(refusal->where) + ": line [" + std::to_string(refusal->line) + "] " +
                    refusal->reason);
}

/* "117(spot_0412,spot_0413) 118()": sys_ids and event ids in order. */
std::string summary(const schd_block_item* blocks, int count)
{
    // Blocks are read only inside the loop, so a null array with a count of 0 gives an empty
    // string. The event arrays are trusted to hold `events_count` items.
    std::string s;
    for (int i = 0; i < count; i++) {
        if (i)
            s += " ";
        // A block without events still gets its empty brackets, so "1()" tells a block that lost
        // its events from a block that was refused and is absent.
        s += std::to_string(blocks[i].sys_id) + "(";
        for (int j = 0; j < blocks[i].events_count; j++)
            s += (j ? "," : "") + std::string(blocks[i].events[j].id);
        s += ")";
    }
    return s;
}

// The window is fifteen minutes long and is shared by the blocks built with block(). Two such
// blocks therefore overlap fully, and the file order or the blacklist decides between them.
const std::string kWindow = "2005-11-17 18:30:00:00   2005-11-17 18:45:00:00";
std::string block(int id, const std::string& title = "Block")
{
    // With an empty title this gives the bare prefix. For a one-digit id that is 55 characters:
    // the marker, 47 of window and 7 around and including the id. The length tests pad from that
    // figure.
    return "*" + kWindow + "  [" + std::to_string(id) + "]  " + title;
}
std::string event(const std::string& id, const std::string& title = "Clip")
{
    // With a one-letter id and an empty title the prefix is 27 characters. The in-point is zero
    // and the duration is one second, 25 frames.
    return "+" + id + " 00:00:00:00 00:00:01:00 " + title;
}

// The two events last 30 and 60 seconds, which gives the 90 seconds the field test expects. The
// second has an in-point of 5 seconds, so a mix-up of in-point and duration would show.
const std::string kExample = "*2005-11-17 18:30:00:00   2005-11-17 18:45:00:00  [117]  Evening window\n"
                             "+spot_0412 00:00:00:00 00:00:30:00 Promo A\n"
                             "+spot_0413 00:00:05:00 00:01:00:00 Promo B\n";

std::string too_long(long line)
{
    // Line numbers in these messages count from 0: the first line of a file is line [0]. Comment
    // lines and refused lines are counted too.
    return "schd_build: line [" + std::to_string(line) + "] refused, longer than 1022 characters";
}
std::string refused_events(long line, int count)
{
    // The count covers the event lines that followed a refused block line up to the next block or
    // the end of the file. With no such event line there is no notice at all.
    return "schd_build: line [" + std::to_string(line) + "] block item refused, its " + std::to_string(count) +
           " event item(s) dropped";
}
std::string block_msg(long line, const std::string& text)
{
    // `text` is the line without its marker but with its own newline, and the message then adds
    // another. Both line ends are part of what is compared.
    return "schd_block_load: line [" + std::to_string(line) + "] '" + text + "' not recongnized as block item!!!!!\n";
}
std::string event_msg(long line, const std::string& text)
{
    return "schd_event_load: line [" + std::to_string(line) + "] '" + text + "' not recongnized as event item!!!!!\n";
}

} // namespace

TEST(SchdParser, ExampleFileFields)
{
    // Starting from null matters for the last lines of the test: schd_free must put the pointer
    // back to null, and the second call must accept it.
    schd_block_item* blocks = nullptr;
    ASSERT_EQ(parse(kExample, blocks), 1);
    const schd_block_item& b = blocks[0];
    EXPECT_EQ(b.sys_id, 117);
    EXPECT_STREQ(b.title, "Evening window");
    EXPECT_EQ(b.events_count, 2);
    // The block's duration is the sum of its events, 30 + 60 seconds, and not the 15 minutes of
    // its window.
    EXPECT_DOUBLE_EQ(b.duration, 90.0);
    EXPECT_EQ(b.end.tv_sec - b.start.tv_sec, 15 * 60);
    EXPECT_EQ(b.start.tv_usec, 0);
    EXPECT_STREQ(b.events[0].id, "spot_0412");
    EXPECT_STREQ(b.events[0].title, "Promo A");
    EXPECT_EQ(b.events[0].tc, 0u);
    // In-points and durations are held in frames at 25 a second: 30 s is 750 frames, 5 s is 125
    // and 60 s is 1500.
    EXPECT_EQ(b.events[0].dur, 750u);
    EXPECT_STREQ(b.events[1].id, "spot_0413");
    EXPECT_EQ(b.events[1].tc, 125u);
    EXPECT_EQ(b.events[1].dur, 1500u);
    schd_free(blocks, 1);
    EXPECT_EQ(blocks, nullptr);
    schd_free(blocks, 1); /* null: nothing */
}

// One schedule text with the outcome it must have. The messages are compared as a whole list, so
// an extra message, a missing one or a wrong order fails the case.
struct parse_case {
    const char* name;
    std::string text;
    std::string expect;                /* summary() of the result */
    std::vector<std::string> messages; /* everything logged, in order */
};

TEST(SchdParser, LinesThatDoAndDoNotConvert)
{
    // The prefix takes 55 characters, so 1945 x's bring the line to exactly 2000, well past the
    // limit of 1022.
    const std::string long_title(2000 - block(1, "").size(), 'x');
    // Here 967 y's fill the line to exactly 1022 characters. Once an event is appended without a
    // newline, its '+' is character 1023, where a reader working in pieces of 1022 would take it
    // for the start of a new line.
    const std::string exact_piece = block(1, std::string(1022 - block(1, "").size(), 'y'));
    // The first time has three fields instead of four, so the frame number is absent and the line
    // does not convert.
    const std::string bad_block = "2005-11-17 18:30:00   2005-11-17 18:45:00:00  [2]  Short time\n";
    const std::string untitled_block = kWindow + "  [7]\n";
    const std::string untitled_event = "a 00:00:00:00 00:00:01:00\n";
    // Twenty characters is one more than an identifier may have.
    const std::string long_id = std::string(20, 'j') + " 00:00:00:00 00:00:01:00 Clip\n";
    // If 20 characters were taken as the identifier, what remains would begin with "1:00:00:00
    // 00:00:01:00" and read as a valid in-point and duration. The line must be refused as a whole
    // instead of being split there.
    const std::string digit_after_cut = std::string(20, 'k') + "1:00:00:00 00:00:01:00 00:00:00:01 Clip\n";
    // The year is the smallest 32-bit int. struct tm counts years from 1900, and subtracting 1900
    // from this value does not fit in an int.
    const std::string bad_year = "-2147483648-01-01 00:00:00:00 2005-11-17 18:45:00:00 [3] Year\n";
    const std::string slashes = "2005/11/17 18:30:00:00 2005/11/17 18:45:00:00 [4] Slashes\n";

    // In the bad block case, events a and b both count as dropped although a comment line stands
    // between them: a comment does not end the refused block. Block 2 does, so event c is kept. In
    // the 2000-character case the malformed "+x" is counted with the dropped events and gets no
    // message of its own, because it is not parsed.
    const parse_case cases[] = {
        {"example", kExample, "117(spot_0412,spot_0413)", {}},
        {"last line without newline", block(1) + "\n" + event("a"), "1(a)", {}},
        {"empty file", "", "", {}},
        {"no marked lines", "# comment\n\nplain text\n", "", {}},
        {"CRLF line ends", block(5) + "\r\n" + event("e") + "\r\n", "5(e)", {}},
        {"blank before the marker", " " + block(6) + "\n\t" + event("e") + "\n", "", {}},
        {"bad block line: reported with its number, its events dropped with one notice",
         block(1) + "\n*" + bad_block + event("a") + "\n# note\n" + event("b") + "\n" + block(2) + "\n" + event("c"),
         "1() 2(c)",
         {block_msg(1, bad_block), refused_events(1, 2)}},
        {"block line without title", "*" + untitled_block, "", {block_msg(0, untitled_block)}},
        {"event line without title", block(1) + "\n+" + untitled_event, "1()", {event_msg(1, untitled_event)}},
        {"event before the first block", event("a") + "\n" + block(2) + "\n",
         "2()",
         {"schd_build: line [0] event item before the first block item dropped"}},
        {"identifier of 19 characters kept, of 20 refused",
         block(1) + "\n" + event(std::string(19, 'i')) + "\n+" + long_id,
         "1(" + std::string(19, 'i') + ")",
         {event_msg(2, long_id)}},
        {"over-long identifier is not cut into a valid line", block(1) + "\n+" + digit_after_cut,
         "1()",
         {event_msg(1, digit_after_cut)}},
        {"2000-character block line: refused with its number, its events with it",
         block(1, long_title) + "\n" + event("a") + "\n+x\n",
         "",
         {too_long(0), refused_events(0, 2)}},
        {"2000-character event line: refused with its number, the next line is line 2",
         block(1) + "\n" + event("a", long_title) + "\n+x\n",
         "1()",
         {too_long(1), event_msg(2, "x\n")}},
        {"a marker past character 1022 starts no line", exact_piece + event("p") + "\n",
         "",
         {too_long(0)}},
        {"a long comment hides what follows it", block(1) + "\n#" + std::string(1021, '#') + event("other33") +
                                                      "\n#" + std::string(1021, '#') + block(2) + "\n",
         "1()",
         {}},
        {"a line of exactly 1022 characters is whole", block(1) + "\n" + event("a", std::string(1022 - event("a", "").size(), 't')),
         "1(a)",
         {}},
        {"unrepresentable year refused", "*" + bad_year, "", {block_msg(0, bad_year)}},
        {"wrong separators refused", "*" + slashes, "", {block_msg(0, slashes)}},
        {"file order kept, repeated ids and overlapping windows accepted",
         block(9) + "\n" + block(3) + "\n*2005-11-17 18:40:00:00 2005-11-17 18:50:00:00 [9] Later\n", "9() 3() 9()",
         {}},
    };
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.name);
        // This capture lasts through all three parses of the case, which lets the last check prove
        // that the second and third added nothing to the log.
        log_capture log;
        schd_block_item* blocks = nullptr;
        int n = parse(c.text, blocks);
        EXPECT_EQ(summary(blocks, n), c.expect);
        EXPECT_EQ(log.lines(), c.messages);
        // An empty schedule owns no memory: the array must be null and not an allocation of no
        // items.
        if (n == 0) {
            EXPECT_EQ(blocks, nullptr);
        }
        schd_free(blocks, n);

        /* Another receiver hears the same refusals, and the log none; a
         * parse without a receiver refuses the same lines silently. */
        std::vector<std::string> heard;
        // The receiver is a pair of function and context. Each of the three parses starts from the
        // null pointer that the schd_free before it left.
        n = parse(c.text, blocks, {collect_refusal, &heard});
        EXPECT_EQ(summary(blocks, n), c.expect);
        schd_free(blocks, n);
        EXPECT_EQ(heard, c.messages);
        // A null function means no reporting. The blocks must come out the same, so the decision
        // to refuse a line may not depend on there being someone to tell.
        n = parse(c.text, blocks, {nullptr, nullptr});
        EXPECT_EQ(summary(blocks, n), c.expect);
        schd_free(blocks, n);
        EXPECT_EQ(log.lines(), c.messages) << "nothing more logged";
    }
}

TEST(SchdParser, FieldDetails)
{
    schd_block_item* blocks = nullptr;
    // Four lines probe the fields: a title that keeps its inner and trailing blanks, titles longer
    // than the field, edges with frame numbers, and times written with single digits.
    std::string text = block(5, "Title with  inner blanks \r") + "\n" +                   /* CR kept */
                       block(6, std::string(300, 't')) + "\n" +                          /* cut to 255 */
                       "*2005-11-17 18:30:00:01 2005-11-17 18:30:01:24 [8] Frames\n" + /* tv_usec */
                       "+c 0:0:1:0 0:0:0:3 " + std::string(400, 'e') + "\n";
    ASSERT_EQ(parse(text, blocks), 3);
    EXPECT_STREQ(blocks[0].title, "Title with  inner blanks \r");
    // A title that is too long is cut and the line accepted, while an identifier that is too long
    // gets its line refused.
    EXPECT_EQ(strlen(blocks[1].title), 255u);
    EXPECT_DOUBLE_EQ(blocks[0].duration, 0.0);
    // A frame is 40 ms, so frame 1 gives 40000 microseconds and frame 24 gives 960000.
    EXPECT_EQ(blocks[2].start.tv_usec, 40000);
    EXPECT_EQ(blocks[2].end.tv_usec, 960000);
    ASSERT_EQ(blocks[2].events_count, 1);
    EXPECT_EQ(strlen(blocks[2].events[0].title), 255u);
    // "0:0:1:0" is one second, 25 frames, and "0:0:0:3" is 3 frames: leading zeros are not
    // required.
    EXPECT_EQ(blocks[2].events[0].tc, 25u);
    EXPECT_EQ(blocks[2].events[0].dur, 3u);
    schd_free(blocks, 3);
}

/* A date or time out of its range is a typo: the line is refused with its
 * number instead of being normalised into another time, and so is a window
 * that ends no later than it starts. */
TEST(SchdParser, DatesOutOfRangeAndBackwardWindowsAreRefused)
{
    // Hour 24 is accepted only as 24:00:00:00; one frame or half an hour more is refused. The
    // shortest window here runs from frame 24 to the next full second, which is 40 ms, so the
    // comparison of start and end must take in the frames.
    const struct {
        const char* line;
        const char* refusal; /* null: accepted */
    } cases[] = {
        {"2005-13-17 18:30:00:00 2005-11-18 18:45:00:00 [1] month 13", "a date or time out of range"},
        {"2005-11-17 18:30:00:00 2005-11-45 18:45:00:00 [1] day 45", "a date or time out of range"},
        {"2005-00-17 18:30:00:00 2005-11-18 18:45:00:00 [1] month 0", "a date or time out of range"},
        {"2023-02-29 18:30:00:00 2023-03-01 18:45:00:00 [1] no leap day", "a date or time out of range"},
        {"2024-02-29 18:30:00:00 2024-03-01 18:45:00:00 [1] leap day", nullptr},
        {"2005-11-17 24:00:00:01 2005-11-18 18:45:00:00 [1] hour 24 past midnight", "a date or time out of range"},
        {"2005-11-17 24:30:00:00 2005-11-18 18:45:00:00 [1] hour 24 and a half", "a date or time out of range"},
        {"2005-11-17 18:30:00:00 2005-11-17 24:00:00:00 [1] to the end of the day", nullptr},
        {"2005-11-17 18:60:00:00 2005-11-18 18:45:00:00 [1] minute 60", "a date or time out of range"},
        {"2005-11-17 18:30:60:00 2005-11-18 18:45:00:00 [1] second 60", "a date or time out of range"},
        {"2005-11-17 18:30:00:00 2005-11-18 18:45:00:99 [1] frame 99", "a date or time out of range"},
        {"2005-11-17 18:30:00:-1 2005-11-18 18:45:00:00 [1] frame -1", "a date or time out of range"},
        {"2005-11-17 18:30:00:24 2005-11-17 18:30:01:00 [1] one frame long", nullptr},
        {"2005-11-17 18:30:00:00 2005-11-17 18:30:00:00 [1] ends as it starts",
         "the window ends no later than it starts"},
        {"2005-11-17 18:45:00:00 2005-11-17 18:30:00:00 [1] backwards", "the window ends no later than it starts"},
        {"300000000-01-01 00:00:00:00 300000000-01-01 00:00:01:00 [1] far future", "a date or time out of range"},
        {"1969-12-31 23:00:00:00 2005-11-18 18:45:00:00 [1] before the clock", "a date or time out of range"},
        {"9999-12-31 23:00:00:00 9999-12-31 23:59:59:24 [1] last year", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log_capture log;
        // The loader is called directly, with the text that follows the '*' and with 7 as the line
        // number it must report.
        schd_block_item blocks_item;
        std::string text = std::string(c.line) + "\n";
        // A writable buffer is passed because the loader takes a plain char pointer. `text` is
        // built anew for each case, so `c.line` stays as written for the comparison.
        int ok = schd_block_load(&text[0], &blocks_item, 7);
        EXPECT_EQ(ok, c.refusal ? 0 : 1);
        if (c.refusal) {
            // A line that converts but holds a bad value is quoted without its newline, unlike the
            // message for a line that does not convert.
            EXPECT_EQ(log.lines(), std::vector<std::string>{"schd_block_load: line [7] refused, " +
                                                            std::string(c.refusal) + ": '" + c.line + "'"});
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

/* An in-point or duration field out of its range is a typo, and a
 * duration of zero plays nothing: the event line is refused with its
 * number, and the block keeps its other events. */
TEST(SchdParser, EventFieldsOutOfRangeAndZeroDurationsAreRefused)
{
    // The bounds are 0 to 23 hours, 0 to 59 minutes and seconds and 0 to 24 frames, for in-point
    // and duration alike. Hour 24, which may end a window, is refused here.
    const struct {
        const char* line;
        const char* refusal; /* null: accepted */
    } cases[] = {
        {"a 00:00:01:-5 00:00:01:00 negative frame", "a time field out of range"},
        {"a 00:99:00:00 00:00:01:00 minute 99", "a time field out of range"},
        {"a 00:00:60:00 00:00:01:00 second 60", "a time field out of range"},
        {"a 24:00:00:00 00:00:01:00 hour 24", "a time field out of range"},
        {"a -1:00:00:00 00:00:01:00 negative hour", "a time field out of range"},
        {"a 00:00:00:00 00:00:00:25 frame 25", "a time field out of range"},
        {"a 00:00:00:00 00:00:01:-1 negative duration frame", "a time field out of range"},
        {"a 00:00:00:00 00:00:00:00 nothing", "a duration of zero"},
        {"a 23:59:59:24 00:00:00:01 one frame at the last in-point", nullptr},
        {"a 00:00:00:00 23:59:59:24 the longest duration", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log_capture log;
        schd_event_item item;
        std::string text = std::string(c.line) + "\n";
        EXPECT_EQ(schd_event_load(&text[0], &item, 4), c.refusal ? 0 : 1);
        if (c.refusal) {
            EXPECT_EQ(log.lines(), std::vector<std::string>{"schd_event_load: line [4] refused, " +
                                                            std::string(c.refusal) + ": '" + c.line + "'"});
            // A refused line leaves a duration of 0, a value no accepted event can have.
            EXPECT_EQ(item.dur, 0u);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
    // The same refusal seen through the whole parser: the zero-length event a is dropped, b after
    // it is kept, and the block itself still counts.
    schd_block_item* blocks = nullptr;
    ASSERT_EQ(parse(block(1) + "\n+a 00:00:00:00 00:00:00:00 none\n" + event("b") + "\n", blocks,
                    {nullptr, nullptr}),
              1);
    EXPECT_EQ(summary(blocks, 1), "1(b)");
    schd_free(blocks, 1);
}

/* A window edge in the hour that daylight saving skips or repeats is
 * taken (moved, or read as one of the two), and the log says so with the
 * line and the time it becomes. */
TEST(SchdParser, WindowsInAChangeOfDaylightSavingAreNamed)
{
    const char* old = getenv("TZ");
    // The value is copied before setenv, which may change or invalidate the string that getenv
    // returned. Below, `old` is only tested for null.
    std::string saved = old ? old : "";
    // The rule is UTC+1 in winter and UTC+2 in summer, changing on the last Sundays of March and
    // October. In 2024 these are 31 March and 27 October, the dates in the cases.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    // On 31 March the clock goes from 02:00 to 03:00. 02:30 read as winter time is 01:30 UTC,
    // which the clocks then show as 03:30. On 27 October 02:30 comes twice, and the earlier one,
    // still at UTC+02:00, is taken. Edges that only touch the change, such as 03:00 on either day,
    // cause no message.
    const struct {
        const char* line;
        std::vector<std::string> log;
    } cases[] = {
        {"2024-03-31 02:30:00:00 2024-03-31 04:00:00:00 [1] gap",
         {"schd_block_load: line [3] the window start 2024-03-31 02:30:00:00 falls in the hour skipped when "
          "daylight saving starts: it becomes 2024-03-31 03:30:00:00 (UTC+02:00)"}},
        {"2024-10-27 01:00:00:00 2024-10-27 02:30:00:12 [2] overlap",
         {"schd_block_load: line [3] the window end 2024-10-27 02:30:00:12 falls in the hour repeated when "
          "daylight saving ends: it is taken as 2024-10-27 02:30:00:12 (UTC+02:00)"}},
        {"2024-03-31 01:59:59:24 2024-03-31 03:00:00:00 [3] around the gap", {}},
        {"2024-10-27 03:00:00:00 2024-10-27 24:00:00:00 [4] after the overlap, to midnight", {}},
        {"2024-07-01 02:30:00:00 2024-07-01 03:00:00:00 [5] summer", {}},
        {"2024-01-15 02:30:00:00 2024-01-15 03:00:00:00 [6] winter", {}},
        /* the same after a winter time: the first of the two, whatever was read before */
        {"2024-10-27 02:15:00:00 2024-10-27 02:30:00:12 [7] overlap again",
         {"schd_block_load: line [3] the window start 2024-10-27 02:15:00:00 falls in the hour repeated when "
          "daylight saving ends: it is taken as 2024-10-27 02:15:00:00 (UTC+02:00)",
          "schd_block_load: line [3] the window end 2024-10-27 02:30:00:12 falls in the hour repeated when "
          "daylight saving ends: it is taken as 2024-10-27 02:30:00:12 (UTC+02:00)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log_capture log;
        schd_block_item b;
        std::string text = std::string(c.line) + "\n";
        // The line is accepted even when an edge falls in the changed hour: the message is a
        // notice and not a refusal.
        EXPECT_EQ(schd_block_load(&text[0], &b, 3), 1);
        EXPECT_EQ(log.lines(), c.log);
    }
    // The zone is put back, or removed if there was none, because TZ belongs to the whole process.
    // The reload tests below compare local times with a value computed before any test ran.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

/* 24:00:00:00 ends a window at the next day's midnight. */
TEST(SchdParser, EndOfDayIsTheNextMidnight)
{
    // Both lines start alike and differ only in how the end is written, so equal ends show that
    // hour 24 rolls over into the next date.
    schd_block_item a, b;
    char end_of_day[] = "2005-11-17 18:30:00:00 2005-11-17 24:00:00:00 [1] Late\n";
    char next_midnight[] = "2005-11-17 18:30:00:00 2005-11-18 00:00:00:00 [1] Late\n";
    ASSERT_EQ(schd_block_load(end_of_day, &a, 0), 1);
    ASSERT_EQ(schd_block_load(next_midnight, &b, 0), 1);
    EXPECT_EQ(a.end.tv_sec, b.end.tv_sec);
    EXPECT_EQ(a.end.tv_usec, 0);
}

/* A window opens at the local wall-clock time written, summer and winter. */
TEST(SchdParser, WindowTimesFollowDaylightSaving)
{
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    // A fixed zone makes the epoch values below independent of the machine. Noon is two hours
    // ahead of UTC in July and one hour ahead in January, so a fixed offset would get one of them
    // wrong.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    schd_block_item b;
    char summer[] = "2024-07-01 12:00:00:00 2024-07-01 13:00:00:05 [1] Summer\n";
    char winter[] = "2024-01-15 12:00:00:00 2024-01-15 13:00:00:00 [2] Winter\n";
    ASSERT_EQ(schd_block_load(summer, &b, 0), 1);
    EXPECT_EQ(b.start.tv_sec, 1719828000); /* 10:00 UTC = 12:00 CEST */
    // One hour is 3600 seconds after the start, and the 5 frames of the end time are 5 x 40 ms =
    // 200000 microseconds.
    EXPECT_EQ(b.end.tv_sec, 1719831600);
    EXPECT_EQ(b.end.tv_usec, 200000);
    ASSERT_EQ(schd_block_load(winter, &b, 0), 1);
    EXPECT_EQ(b.start.tv_sec, 1705316400); /* 11:00 UTC = 12:00 CET */
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

/* Every allocation of a load may fail: the build then returns -1 with a
 * null array and nothing leaked (ASan checks the leak). */
static int allocations_left;
// Stands in for realloc and grants as many calls as `allocations_left` says. With a budget of 2
// the first two calls succeed and the third and later ones return null, leaving the old memory of
// the caller valid as realloc does.
static void* failing_realloc(void* p, size_t n)
{
    if (allocations_left-- <= 0)
        return nullptr;
    return realloc(p, n);
}

TEST(SchdParser, AllocationFailureAtEveryStep)
{
    const std::string text = kExample + block(118) + "\n" + event("x") + "\n";
    int failures = 0;
    // The loop has no upper bound: each round allows one more allocation, so the failure moves one
    // step further until a budget is large enough and the parse succeeds.
    for (int budget = 0;; budget++) {
        allocations_left = budget;
        schd_set_realloc(failing_realloc);
        schd_block_item* blocks = nullptr;
        int n = parse(text, blocks);
        // The normal allocator is put back before anything is checked or freed, so a failed check
        // cannot leave the failing one in place for later tests.
        schd_set_realloc(nullptr);
        if (n >= 0) {
            EXPECT_EQ(summary(blocks, n), "117(spot_0412,spot_0413) 118(x)");
            schd_free(blocks, n);
            break;
        }
        EXPECT_EQ(n, -1);
        EXPECT_EQ(blocks, nullptr);
        failures++;
    }
    // Budgets 0 to 4 fail and 5 succeeds. Each block and each event grows its array by one
    // allocation, so a change to the growth strategy changes this number.
    EXPECT_EQ(failures, 5); /* 2 blocks + 3 event arrays grown */
}

/* ---- Current block and blacklist --------------------------------------- */

namespace {
// Offsets in seconds from `now`: {-10, 10} opened ten seconds ago and closes in ten.
struct window {
    int sys_id;
    long start, end; /* relative to now */
};
// The expected value is an index into `blocks` and not a sys_id; -1 means that nothing can be
// chosen.
struct choice_case {
    const char* name;
    std::vector<window> blocks;
    std::vector<int> blacklist;
    int expect; /* index or -1 */
};
} // namespace

TEST(SchdChoice, RulesOverAGivenNow)
{
    // A fixed time is handed in, so the outcome does not depend on the clock. A window holds `now`
    // when start <= now < end, and the first such block in the file wins. Failing that, the
    // earliest start ahead is taken. {10, 11} is passed over as one second long, while {10, 12} is
    // accepted.
    const long now = 1700000000;
    const choice_case cases[] = {
        {"no blocks", {}, {}, -1},
        {"two windows hold now: the first in the file", {{1, -100, 100}, {2, -50, 50}}, {}, 0},
        {"window holding now beats an earlier start ahead", {{1, 10, 100}, {2, -10, 10}}, {}, 1},
        {"window opening this second", {{1, 0, 100}}, {}, 0},
        {"window closing this second can no longer be cued", {{1, -100, 0}, {2, 50, 60}}, {}, 1},
        {"window too short to be cued passed over", {{1, 10, 11}, {2, 20, 30}}, {}, 1},
        {"window ending next second: this second still cues it", {{1, -10, 1}}, {}, 0},
        {"two seconds long: one second inside it", {{1, 10, 12}}, {}, 0},
        {"none holds now: earliest start wherever it stands", {{1, 300, 400}, {2, 100, 200}, {3, 200, 300}}, {}, 1},
        {"equal starts: the first in the file", {{1, 100, 200}, {2, 100, 150}}, {}, 0},
        {"closed a moment ago, opened 5 s ago: never chosen", {{1, -5, -1}}, {}, -1},
        {"opened 5 s ago, still open", {{1, -5, 100}}, {}, 0},
        {"closed, opened 6 s ago: not chosen", {{1, -6, -1}}, {}, -1},
        {"blacklisted block holding now is passed over", {{1, -10, 10}, {2, 20, 30}}, {1}, 1},
        {"all blacklisted or long gone", {{1, -10, 10}, {2, -100, -50}}, {1}, -1},
    };
    schd_blacklist list;
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is shared by the cases, so ids from the one before must go first; otherwise
        // block 1 would stay barred.
        blacklist_blocks_clear(&list);
        for (int id : c.blacklist)
            blacklist_blocks_add(&list, id);
        std::vector<schd_block_item> blocks(c.blocks.size());
        for (size_t i = 0; i < c.blocks.size(); i++) {
            // Zeroing the whole item leaves only the id and the window to influence the choice.
            memset(&blocks[i], 0, sizeof blocks[i]);
            blocks[i].sys_id = c.blocks[i].sys_id;
            blocks[i].start.tv_sec = now + c.blocks[i].start;
            blocks[i].end.tv_sec = now + c.blocks[i].end;
            // The end keeps 0 microseconds. If these counted, a block with start 0 would open at
            // now + 0.999999 and would not yet hold `now`, and the case "window opening this
            // second" would fail.
            blocks[i].start.tv_usec = 999999; /* microseconds play no part */
        }
        EXPECT_EQ(schd_choose_current(blocks.data(), (int)blocks.size(), now, &list), c.expect);
    }
    blacklist_blocks_clear(&list);
}

namespace {
// The sight holds, in order: whether the directory is watched, the file system type, whether the
// path is a symbolic link, and whether a load waits for the lock.
struct period_case {
    const char* name;
    schd_file_sight sight;
    int expect_ms;
};
} // namespace

/* The slow stat is short while a change to the file could raise no inotify
 * event, or a load waits for the schedule lock, and long otherwise.  The
 * file system types are statfs's numbers, written out here. */
TEST(SchdReloadPeriod, ShortWhileAChangeCouldGoUnseen)
{
    // Despite its name, `slow` is the shorter period. The network file systems get it even when
    // the watch is in place, because a change made on another machine raises no inotify event
    // here. An unknown type, written 0, is treated the same way.
    const int slow = SCHD_SLOW_STAT_MS, quiet = SCHD_QUIET_STAT_MS;
    const period_case cases[] = {
        {"ext4, watched", {true, 0xEF53, false, false}, quiet},
        {"xfs, watched", {true, 0x58465342, false, false}, quiet},
        {"btrfs, watched", {true, 0x9123683E, false, false}, quiet},
        {"tmpfs, watched", {true, 0x01021994, false, false}, quiet},
        {"overlay, watched", {true, 0x794C7630, false, false}, quiet},
        {"directory not watched (no inotify, absent, too many watches)", {false, 0xEF53, false, false}, slow},
        {"file system unknown", {true, 0, false, false}, slow},
        {"path is a symbolic link", {true, 0xEF53, true, false}, slow},
        {"a load waits for the schedule lock", {true, 0xEF53, false, true}, slow},
        {"NFS", {true, 0x6969, false, false}, slow},
        {"SMB", {true, 0x517B, false, false}, slow},
        {"CIFS", {true, 0xFF534D42, false, false}, slow},
        {"SMB2", {true, 0xFE534D42, false, false}, slow},
        {"NCP", {true, 0x564C, false, false}, slow},
        {"AFS", {true, 0x5346414F, false, false}, slow},
        {"kAFS", {true, 0x6B414653, false, false}, slow},
        {"Coda", {true, 0x73757245, false, false}, slow},
        {"9P", {true, 0x01021997, false, false}, slow},
        {"Ceph", {true, 0x00C36400, false, false}, slow},
        {"FUSE", {true, 0x65735546, false, false}, slow},
        {"OCFS2", {true, 0x7461636F, false, false}, slow},
        {"GFS2", {true, 0x01161970, false, false}, slow},
        {"Lustre", {true, 0x0BD00BD0, false, false}, slow},
        {"GPFS", {true, 0x47504653, false, false}, slow},
    };
    for (const period_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(schd_slow_stat_period_ms(c.sight), c.expect_ms);
    }
}

TEST(SchdBlacklist, DuplicatesAndMemoryFailure)
{
    log_capture log;
    schd_blacklist list;
    // A new list needs no clear before its first use: a lookup in it finds nothing.
    EXPECT_EQ(blacklist_blocks_present(&list, 7), 0);
    blacklist_blocks_add(&list, 7);
    // Adding an id a second time is harmless and is logged again, hence the count of 2.
    blacklist_blocks_add(&list, 7);
    EXPECT_EQ(blacklist_blocks_present(&list, 7), 1);
    EXPECT_EQ(log.count("blacklist_blocks_add: added #7"), 2);

    // With no budget left, the first request for memory is refused. Id 8 must then be absent and
    // logged, and the id already in the list must survive the failed growth.
    allocations_left = 0;
    schd_set_realloc(failing_realloc);
    blacklist_blocks_add(&list, 8);
    schd_set_realloc(nullptr);
    EXPECT_EQ(blacklist_blocks_present(&list, 8), 0);
    EXPECT_TRUE(log.contains("blacklist_blocks_add: not enough memory, #8 not added"));
    EXPECT_EQ(blacklist_blocks_present(&list, 7), 1);
    blacklist_blocks_clear(&list);
    EXPECT_EQ(blacklist_blocks_present(&list, 7), 0);
}

/* ---- Reloader polls against real files ---------------------------------- */

namespace {

// One record serves all the fixture's tests and outlives each of them. SetUp and TearDown must
// therefore clear what a test leaves in it.
instance_item inst;

/* Epoch seconds of a local date and time "YYYY-MM-DD HH:MM:SS". */
long local_epoch(const char* text)
{
    tm t;
    // strptime fills only the fields its format names, so the rest is zeroed first. The -1 below
    // lets mktime find out whether daylight saving applies on that date.
    memset(&t, 0, sizeof t);
    strptime(text, "%Y-%m-%d %H:%M:%S", &t);
    t.tm_isdst = -1;
    return (long)mktime(&t);
}

// Computed at start-up in the zone of the process, the same zone in which the parser reads the
// schedule, so it matches kWindow on any machine. Polls at kOpen + 10 are ten seconds into a
// window of 900.
const long kOpen = local_epoch("2005-11-17 18:30:00"); /* kWindow */

// Gives each test an empty directory and a record that points at two schedule files in it. Neither
// file exists until the test writes it.
class SchdReloadPass : public ::testing::Test {
  protected:
    temp_dir dir;
    std::string main_file, aux_file;

    void SetUp() override
    {
        set_defaults(&inst);
        blacklist_blocks_clear(&inst.reloader.blacklist);
        main_file = dir.file("main.schedule");
        aux_file = dir.file("aux.schedule");
        snprintf(inst.cfg_blocks_file, sizeof inst.cfg_blocks_file, "%s", main_file.c_str());
        snprintf(inst.cfg_blocks_file_aux, sizeof inst.cfg_blocks_file_aux, "%s", aux_file.c_str());
    }
    void TearDown() override
    {
        // The blocks belong to the record, which lives on; without this they would be lost when
        // the next test loads its own.
        schd_free(inst.blocks, inst.blocks_count);
        blacklist_blocks_clear(&inst.reloader.blacklist);
    }
    static void write(const std::string& path, const std::string& text)
    {
        // ASSERT can only be used in a function that returns void. A failure leaves this helper
        // and not the test that called it.
        ASSERT_TRUE(write_file(path, text.data(), text.size()));
    }
    std::string loaded() const { return summary(inst.blocks, inst.blocks_count); }
    // `current_block` is an atomic pointer into the loaded list, so it has to be loaded before
    // use. -1 stands for no current block.
    int current() const { return inst.current_block ? (int)inst.current_block.load()->sys_id : -1; }
};

} // namespace

/* A block played on one instance is passed over by that instance alone: a
 * second record loading the same file still chooses it. */
TEST_F(SchdReloadPass, EachInstanceKeepsItsOwnBlacklist)
{
    // The fixture knows nothing of this record, so the test sets its path and frees its blocks
    // itself.
    static instance_item other;
    set_defaults(&other);
    snprintf(other.cfg_blocks_file, sizeof other.cfg_blocks_file, "%s", main_file.c_str());
    write(main_file, kExample + block(118, "Late") + "\n");
    // Both blocks have the same window, so without the blacklist the first in the file, 117, would
    // be chosen. Only `inst` is told to pass it over.
    blacklist_blocks_add(&inst.reloader.blacklist, 117);
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 1);
    EXPECT_EQ(current(), 118);
    EXPECT_EQ(schd_poll(&other, kOpen + 10), 1);
    // Checked with ASSERT because the next line follows the pointer.
    ASSERT_NE(other.current_block.load(), nullptr);
    EXPECT_EQ(other.current_block.load()->sys_id, 117);
    EXPECT_EQ(blacklist_blocks_present(&other.reloader.blacklist, 117), 0);
    schd_free(other.blocks, other.blocks_count);
}

TEST_F(SchdReloadPass, LoadsOnceAndChoosesTheCurrentBlock)
{
    write(main_file, kExample + block(118, "Late") + "\n");
    chmod(main_file.c_str(), 0444); /* readable, not writable: still loads */
    log_capture log;
    // A poll returns 1 when it has loaded the file and 0 otherwise, whatever the reason.
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 1);
    EXPECT_EQ(loaded(), "117(spot_0412,spot_0413) 118()");
    EXPECT_EQ(current(), 117);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"loop_schd: blocks file reloaded [2 blocks]",
                                        "loop_schd: current block is 0 (sys_id='117', title='Evening window')"}));
    struct stat st;
    stat(main_file.c_str(), &st);
    // The status of the file is remembered with the load, and the next poll compares against it to
    // find the file unchanged.
    EXPECT_EQ(inst.reloader.file_stat_loaded.mtime.load(), (int64_t)st.st_mtim.tv_sec);
    EXPECT_EQ(inst.reloader.file_stat_loaded.ctime.load(), (int64_t)st.st_ctim.tv_sec);

    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 0); /* unchanged: no load */
    chmod(main_file.c_str(), 0644);

    /* A blacklisted block is passed over by the next load. */
    blacklist_blocks_add(&inst.reloader.blacklist, 117);
    // Forgetting the remembered status forces a load of a file whose text is the same. This is how
    // a block added to the blacklist comes to be passed over without an edit of the schedule.
    inst.reloader.file_stat_loaded.clear();
    log.clear();
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 1);
    EXPECT_EQ(current(), 118);
    EXPECT_TRUE(log.contains("loop_schd: current block is 1 (sys_id='118', title='Late')"));

    /* A file without blocks empties the list. */
    write(main_file, "# nothing today\n");
    log.clear();
    // A valid file that holds no blocks is a successful load, unlike a missing or unreadable file,
    // which keeps the old list.
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 1);
    EXPECT_EQ(inst.blocks_count, 0);
    EXPECT_EQ(current(), -1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"loop_schd: blocks file reloaded [0 blocks]",
                                                     "loop_schd: no current blocks found"}));
}

/* A file caught half-written (same second as its completion) is read again
 * once the writer is done. */
TEST_F(SchdReloadPass, RewriteWithinTheSameSecondIsReloaded)
{
    write(main_file, "");
    // The empty file is a real load and returns 1, so its status is now the remembered one.
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 1);
    EXPECT_EQ(inst.blocks_count, 0);
    write(main_file, kExample);
    // Both writes normally fall in the same second, so a comparison of whole-second times alone
    // would miss the second one and leave the list empty.
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 1);
    EXPECT_EQ(loaded(), "117(spot_0412,spot_0413)");
}

TEST_F(SchdReloadPass, PutOffWhileTheScheduleIsInUseOrInPostroll)
{
    write(main_file, kExample);
    ASSERT_EQ(schd_poll(&inst, kOpen + 10), 1);
    write(main_file, block(200) + "\n");
    log_capture log;

    /* A cue reading the list, then the block it cued, hold it. */
    pthread_mutex_lock(&inst.lock_schd_file);
    // The mutex is held by this same thread, so the poll must only try it and give up. Waiting for
    // it would hang the test.
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 0);
    // The hold is taken before the mutex is released, so there is no moment at which a reload
    // could replace blocks still in use. The polls after it find the mutex free and are stopped by
    // the hold alone.
    schd_hold(&inst);
    pthread_mutex_unlock(&inst.lock_schd_file);
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 0);
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 0);
    schd_release(&inst);
    // Putting a reload off is normal and is not logged.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(current(), 117);

    inst.schd_state = SCHD_POSTROLL;
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 0);
    EXPECT_EQ(current(), 117);
    inst.schd_state = SCHD_IDLE;
    // The postponed polls may not record the new file as loaded: the change has to be still
    // pending here, or block 200 would not appear.
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 1);
    EXPECT_EQ(current(), 200);
}

/* A schedule file that is gone keeps the loaded list, and says so once
 * (again after it came back and went once more). */
TEST_F(SchdReloadPass, MissingFileIsLoggedOnceAndChangesNothing)
{
    write(main_file, kExample);
    ASSERT_EQ(schd_poll(&inst, kOpen + 10), 1);
    unlink(main_file.c_str());
    log_capture log;
    const std::string msg = "schd_file_load: schedule file '" + main_file +
                            "' cannot be found (No such file or directory), the loaded blocks are kept";
    // The missing file is seen by all hundred polls but reported by the first alone.
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(schd_poll(&inst, kOpen + 10), 0);
    EXPECT_EQ(current(), 117);
    EXPECT_EQ(inst.blocks_count, 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{msg});

    write(main_file, block(118) + "\n");
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 1);
    unlink(main_file.c_str());
    for (int i = 0; i < 10; i++)
        schd_poll(&inst, kOpen + 10);
    // The capture covers both disappearances. The load in between made the message due again, so
    // it appears once for each and not once for each of the ten later polls.
    EXPECT_EQ(log.count(msg), 2);
    EXPECT_EQ(current(), 118);
}

/* After a block the post-roll forces a reload; when the file is gone or
 * cannot be read, the next block is chosen from the list in hand, once, and
 * the file is loaded as soon as it can be again. */
TEST_F(SchdReloadPass, AForcedReloadThatCannotBeMadeChoosesFromTheList)
{
    // Ten seconds after 18:30 only 117 is open. 118 starts at 18:50, so it is chosen only when 117
    // is barred, as the earliest start ahead.
    write(main_file, block(117) + "\n*2005-11-17 18:50:00:00 2005-11-17 19:00:00:00 [118] Next\n");
    ASSERT_EQ(schd_poll(&inst, kOpen + 10), 1);
    ASSERT_EQ(current(), 117);
    const struct {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"file gone", [&] { unlink(main_file.c_str()); }},
        {"file replaced by a FIFO", [&] {
             // Opening a FIFO for reading waits for a writer, and there is none. The poll must
             // recognise it and leave it unopened, or open it without waiting.
             unlink(main_file.c_str());
             ASSERT_EQ(mkfifo(main_file.c_str(), 0644), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(main_file, block(117) + "\n*2005-11-17 18:50:00:00 2005-11-17 19:00:00:00 [118] Next\n");
        // In the first round the text is the same as before, yet the rewrite changes the file's
        // status, and that is enough for a load.
        ASSERT_EQ(schd_poll(&inst, kOpen + 10), 1);
        c.spoil();
        /* The block 117 was played and remembered; the post-roll ended. */
        blacklist_blocks_add(&inst.reloader.blacklist, 117);
        // Together with the cleared status below, this brings about what the end of a post-roll
        // leaves: no current block and a reload demanded.
        inst.current_block = nullptr;
        inst.reloader.file_stat_loaded.clear();
        log_capture log;
        // The poll returns 0 even on the pass that picks the next block, because the return value
        // speaks of loading the file and not of choosing.
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(schd_poll(&inst, kOpen + 10), 0);
        EXPECT_EQ(current(), 118);
        EXPECT_EQ(log.count("loop_schd: schedule file not read, next block chosen from the 2 blocks loaded"), 1);
        EXPECT_EQ(log.count("loop_schd: current block is 1 (sys_id='118', title='Next')"), 1);

        // The FIFO must go before the write, since opening it for writing would wait for a reader.
        // When the file is already gone the call does nothing.
        unlink(main_file.c_str());
        write(main_file, block(300) + "\n");
        EXPECT_EQ(schd_poll(&inst, kOpen + 10), 1);
        EXPECT_EQ(current(), 300);
        // The next round starts with 117 allowed again.
        blacklist_blocks_clear(&inst.reloader.blacklist);
    }
}

namespace {
/* One poll made on a thread of its own: -1 when it has not returned within
 * `seconds` (the poll hangs; the test process is then ended, since the
 * thread can never be joined). */
int poll_within(int seconds)
{
    // A future taken from a packaged_task does not wait in its destructor, as one from std::async
    // would, so a poll that hangs can be noticed here. It must be taken before the task is moved
    // into the thread.
    std::packaged_task<int()> task([] { return schd_poll(&inst, kOpen + 10); });
    std::future<int> done = task.get_future();
    std::thread(std::move(task)).detach();
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "the poll hangs";
        // _exit runs no destructors, which the stuck thread might still need, and flushes no
        // streams. The failure message would be lost without this flush.
        fflush(stdout);
        _exit(1);
    }
    return done.get();
}
} // namespace

/* Anything but a regular file is turned away without blocking or reading
 * for ever: logged once, the old list kept, and a valid file written in
 * its place afterwards is loaded. */
TEST_F(SchdReloadPass, NonRegularFilesAreRefusedWithoutBlocking)
{
    const std::string big = dir.file("huge.schedule");
    // Each message begins with the quote that closes the file name, as the expected line is put
    // together from the path and this text.
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string message;
    } cases[] = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "' is not a regular file, not read"},
        {"symbolic link to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
         "' is not a regular file, not read"},
        {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
         "' is not a regular file, not read"},
        {"regular file over the size cap",
         [](const std::string& p) {
             // The file starts as a valid schedule, so its size is the one reason to refuse it.
             // truncate then stretches it to 65 MiB with a hole, which takes up hardly any disk
             // space.
             write(p, kExample);
             ASSERT_EQ(truncate(p.c_str(), 65L * 1024 * 1024), 0);
         },
         "' is too large for a schedule file, not read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case begins with the same loaded list, so the checks after the refusal can tell
        // that it was kept.
        write(main_file, kExample);
        ASSERT_EQ(schd_poll(&inst, kOpen + 10), 1);
        unlink(main_file.c_str());
        c.make(main_file);
        log_capture log;
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(poll_within(10), 0);
        // Twenty polls give this one line, and the comparison of the whole log rules out any other
        // message.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"schd_file_load: '" + main_file + c.message});
        EXPECT_EQ(loaded(), "117(spot_0412,spot_0413)");
        EXPECT_EQ(current(), 117);

        // rmdir works for the directory case and fails for the others, which unlink removes. For
        // the symbolic link it removes the link itself and leaves /dev/zero alone.
        if (rmdir(main_file.c_str()) != 0)
            unlink(main_file.c_str());
        write(main_file, block(200) + "\n");
        EXPECT_EQ(poll_within(10), 1);
        EXPECT_EQ(current(), 200);
    }

    /* A symbolic link to a regular schedule is followed. */
    write(big, block(300) + "\n");
    unlink(main_file.c_str());
    ASSERT_EQ(symlink(big.c_str(), main_file.c_str()), 0);
    // The link leads to a regular file, so the test for a regular file has to look at the target
    // and not at the link.
    EXPECT_EQ(poll_within(10), 1);
    EXPECT_EQ(current(), 300);
}

TEST_F(SchdReloadPass, AuxiliaryFileIsSelectedByTheSwitch)
{
    write(main_file, kExample);
    write(aux_file, block(300, "Aux") + "\n");
    ASSERT_EQ(schd_poll(&inst, kOpen + 10), 1);
    inst.f_aux_schedule = 1;
    // Neither file has changed since it was written. The change of the selected path alone must
    // cause the load, both here and on the way back.
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 1);
    EXPECT_EQ(current(), 300);
    inst.f_aux_schedule = 0;
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 1);
    EXPECT_EQ(current(), 117);
}

/* A path that stats but cannot be read (a socket; root opens any mode):
 * one message per status of the file, retried silently, the old list kept. */
TEST_F(SchdReloadPass, OpenFailureLoggedOncePerFileStatus)
{
    // The auxiliary file supplies the list that must survive, because the main path holds no
    // readable schedule in this test.
    write(aux_file, kExample);
    inst.f_aux_schedule = 1;
    ASSERT_EQ(schd_poll(&inst, kOpen + 10), 1);
    inst.f_aux_schedule = 0;

    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", main_file.c_str());
    // Binding creates a socket file at the main path. It can be found by stat but not opened for
    // reading, whoever runs the test.
    ASSERT_EQ(bind(fd, (sockaddr*)&addr, sizeof addr), 0);

    log_capture log;
    const std::string msg = "schd_file_load: '" + main_file + "' is not a regular file, not read";
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(schd_poll(&inst, kOpen + 10), 0);
    EXPECT_EQ(log.count(msg), 1);
    EXPECT_EQ(current(), 117);

    usleep(20000); /* let the status-change time move on */
    // The mode change touches neither content nor size and moves the status-change time. That
    // makes it a new status, so the refusal is reported once more.
    chmod(main_file.c_str(), 0600);
    for (int i = 0; i < 50; i++)
        schd_poll(&inst, kOpen + 10);
    EXPECT_EQ(log.count(msg), 2);

    close(fd);
    // Closing a bound socket leaves its file behind, and it must be removed before a regular file
    // can be written there.
    unlink(main_file.c_str());
    write(main_file, block(400) + "\n");
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 1);
    EXPECT_EQ(current(), 400);
    // The successful load adds no further refusal, so the count stays at the two from before.
    EXPECT_EQ(log.count(msg), 2);
}

TEST_F(SchdReloadPass, MemoryFailureKeepsTheOldBlocks)
{
    write(main_file, kExample);
    ASSERT_EQ(schd_poll(&inst, kOpen + 10), 1);
    write(main_file, block(500) + "\n" + event("z") + "\n");
    log_capture log;
    // The first allocation of the load already fails, so no part of the new list can be built.
    allocations_left = 0;
    schd_set_realloc(failing_realloc);
    for (int i = 0; i < 20; i++) {
        allocations_left = 0;
        EXPECT_EQ(schd_poll(&inst, kOpen + 10), 0);
    }
    schd_set_realloc(nullptr);
    // Twenty failed polls give a single message: the failure is reported once for this file and
    // then retried quietly.
    EXPECT_EQ(log.count("schd_file_load: Not enough memory to read '" + main_file + "', old blocks kept"), 1);
    EXPECT_EQ(loaded(), "117(spot_0412,spot_0413)");
    EXPECT_EQ(current(), 117);
    // The file was not touched again. It loads now only because the failed polls did not mark it
    // as loaded.
    EXPECT_EQ(schd_poll(&inst, kOpen + 10), 1);
    EXPECT_EQ(loaded(), "500(z)");
}
