/*
 * The external command detector against a pseudo-terminal: the module opens
 * the slave by its name and sets it up with its real termios calls; the test
 * is the detector on the master side, sending command frames and reading
 * the replies byte for byte.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korvane.h"
#include "extcmd.h"
#include "mono.h"
#include "ptykit.h"
#include "testkit.h"

// Four-byte command frames go first to the parser alone, with arrival times made up by the test,
// and then through a pseudo-terminal to the running detector thread. Each parser case compares the
// events that come out. The line tests compare three results of one frame: the two reply bytes,
// the log message and the request raised in the shared record `prg`. The fixture opens the line
// before the module starts and stops the module before the line is closed. Because the thread
// works on its own, a test waits for a log message or a reply before it reads the record.
static const bytes PLAY = {0x02, 0x01, 0x01, 0xFF};
static const bytes STOP = {0x02, 0x02, 0x01, 0xFF};
static const bytes UNKNOWN = {0x02, 0x07, 0x01, 0xFF};
// Log messages print a reply with its first byte lowest, so 04 00 appears as 00000004 and the
// refusal 05 01 as 00000105. The refusal answers a well-formed frame with an unknown command; a
// malformed frame gets no reply at all.
static const bytes ACK = {0x04, 0x00};
static const bytes NAK = {0x05, 0x01};

// One number in microseconds lets two stamps be subtracted and compared; zero stands for a stamp
// that was cleared and not set since. The cast comes before the multiplication so that the product
// is computed in 64 bits.
static long long usec(const timeval& tv)
{
    return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

/* ---- the parser alone: bytes with given times in, events out ---- */

struct timed_byte {
    unsigned char byte;
    // The parser takes its time from the caller, so the cases below reach its time-outs without
    // sleeping.
    int64_t at_ms;
};

/* What the parser makes of the bytes, each event written as its kind and
 * the bytes the messages print ("play FF010102", "refused 00000055/1",
 * "timeout 2"); "quiet@T" in the input is a quiet line at T ms. */
static std::vector<std::string> parse_all(const std::vector<timed_byte>& input, int64_t quiet_at = -1)
{
    // Indexed by the event's kind, so the order here must follow the values of the kinds in the
    // header. Refused and timed-out events take their own branches below and do not use the table.
    static const char* const kinds[] = {"play", "stop", "unknown", "refused", "timeout"};
    extcmd_parser p = {};
    std::vector<std::string> got;
    // The lambda returns nothing because ASSERT_LE needs a void function. It turns the events into
    // text at once, since the next call to the parser writes over the same array.
    auto take = [&](const extcmd_event* ev, int n) {
        ASSERT_LE(n, EXTCMD_EVENTS_MAX);
        for (int i = 0; i < n; i++) {
            char text[64];
            uint32_t v = 0;
            // Goes from the last byte down to the first, which leaves the first byte received
            // lowest: 02 01 01 FF becomes FF010102. Fewer than four bytes leave zeros on the left,
            // so a lone 55 prints as 00000055. A time-out carries only its count here.
            for (int b = ev[i].count - 1; b >= 0 && ev[i].kind != EXTCMD_EV_TIMEOUT; b--)
                v = (v << 8) | ev[i].bytes[b];
            if (ev[i].kind == EXTCMD_EV_TIMEOUT)
                snprintf(text, sizeof text, "timeout %d", ev[i].count);
            else if (ev[i].kind == EXTCMD_EV_REFUSED)
                snprintf(text, sizeof text, "refused %.8X/%d", (unsigned)v, ev[i].dropped);
            else
                snprintf(text, sizeof text, "%s %.8X", kinds[ev[i].kind], (unsigned)v);
            got.push_back(text);
        }
    };
    extcmd_event ev[EXTCMD_EVENTS_MAX];
    for (const auto& b : input)
        take(ev, extcmd_parse_byte(&p, b.byte, b.at_ms, ev));
    // The quiet line is reported once, after all the input, because only then can bytes still held
    // by the parser be settled. With -1 they stay pending and make no event.
    if (quiet_at >= 0)
        take(ev, extcmd_parse_quiet(&p, quiet_at, ev));
    return got;
}

/* Bytes all read at `at_ms`. */
static std::vector<timed_byte> at(int64_t at_ms, const bytes& b)
{
    std::vector<timed_byte> out;
    for (unsigned char c : b)
        out.push_back({c, at_ms});
    return out;
}

// Joins bursts with different times into one input, as in `at(0, {0x02}) + at(40, {0x01})`. The
// left side is a copy, so it can be extended and returned.
static std::vector<timed_byte> operator+(std::vector<timed_byte> a, const std::vector<timed_byte>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// After a refusal the parser drops bytes only up to the next start byte and tries again. In the
// cut-frame case 02 01 01 01 holds no second start byte and loses all four. Then 02 02 02 01 and
// 02 02 01 01 lose one byte each, which leaves 02 01 01 FF, a complete play. The number after the
// slash is this count of dropped bytes, not the count of bytes printed.
TEST(ExtcmdParser, BytesWithGivenTimesMakeTheirEvents)
{
    typedef std::vector<std::string> events;
    const struct {
        const char* name;
        // A frame's time runs from its first byte, and 100 ms is still in time while 101 ms is
        // not. Stray bytes settle sooner: those read at 101 are refused on a line seen quiet at
        // 106, 5 ms later.
        std::vector<timed_byte> input;
        int64_t quiet_at; /* -1: the line is not seen quiet */
        events expected;
    } cases[] = {
        {"play", at(0, PLAY), -1, {"play FF010102"}},
        {"stop", at(0, STOP), -1, {"stop FF010202"}},
        {"unknown command", at(0, UNKNOWN), -1, {"unknown FF010702"}},
        {"two frames back to back", at(0, {0x02, 0x01, 0x01, 0xFF, 0x02, 0x02, 0x01, 0xFF}), -1,
         {"play FF010102", "stop FF010202"}},
        {"split 2 + 2, 99 ms apart", at(1000, {0x02, 0x01}) + at(1099, {0x01, 0xFF}), -1, {"play FF010102"}},
        {"split byte by byte within 100 ms", at(0, {0x02}) + at(40, {0x01}) + at(80, {0x01}) + at(100, {0xFF}), -1,
         {"play FF010102"}},
        {"the rest 101 ms after the first byte", at(0, {0x02, 0x01}) + at(101, {0x01, 0xFF}), -1, {"timeout 2"}},
        {"... and the stray rest settled on a quiet line", at(0, {0x02, 0x01}) + at(101, {0x01, 0xFF}), 106,
         {"timeout 2", "refused 0000FF01/2"}},
        {"a partial frame on a quiet line past its time-out", at(0, {0x02, 0x01}), 101, {"timeout 2"}},
        {"a partial frame on a quiet line within its time-out", at(0, {0x02, 0x01}), 100, {}},
        {"wrong start byte", at(0, {0x03, 0x01, 0x01, 0xFF}), -1, {"refused FF010103/4"}},
        {"wrong end byte", at(0, {0x02, 0x01, 0x01, 0xFE}), -1, {"refused FE010102/4"}},
        {"noise then a frame", at(0, {0x55}) + at(0, PLAY), -1, {"refused 00000055/1", "play FF010102"}},
        {"a lone start byte then a frame", at(0, {0x02}) + at(0, PLAY), -1, {"refused 01010202/1", "play FF010102"}},
        {"a cut frame then a frame", at(0, {0x02, 0x01, 0x01, 0x01, 0x02, 0x02}) + at(0, PLAY), -1,
         {"refused 01010102/4", "refused 01020202/1", "refused 01010202/1", "play FF010102"}},
        {"stray bytes settle on a quiet line", at(0, {0xFF, 0x00}), 5, {"refused 000000FF/2"}},
        {"a flood of one value refused four at a time", at(0, bytes(9, 0xAA)), -1,
         {"refused AAAAAAAA/4", "refused AAAAAAAA/4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole lists are compared, so an extra, missing or misplaced event fails as well as a
        // wrong one.
        EXPECT_EQ(parse_all(c.input, c.quiet_at), c.expected);
    }
}

/* No byte value at any time makes more events than the caller's array has
 * room for, and the parser never holds more than a frame. */
TEST(ExtcmdParser, ArbitraryInputStaysWithinItsBounds)
{
    extcmd_parser p = {};
    extcmd_event ev[EXTCMD_EVENTS_MAX];
    // A fixed seed gives the same bytes and times on every run, so a failure can be repeated. The
    // unsigned arithmetic below wraps by definition.
    uint32_t seed = 99;
    int64_t now = 0;
    for (int i = 0; i < 200000; i++) {
        seed = seed * 1103515245u + 12345u;
        // Three of the four values of the two tested bits give an arbitrary byte; the fourth gives
        // a start or end byte. Frames therefore begin and end far more often than plain noise
        // would make them.
        unsigned char b = (seed >> 16) & 3 ? (unsigned char)(seed >> 8) : (unsigned char)(seed & 1 ? 0x02 : 0xFF);
        // Steps of 0 to 59 ms never run backwards, and a few of them together pass the 100 ms
        // limit, so both timely and late bytes occur.
        now += (seed >> 24) % 60;
        int n = extcmd_parse_byte(&p, b, now, ev);
        ASSERT_LE(n, EXTCMD_EVENTS_MAX);
        // The bound is strict because a buffer that reaches a full frame must be settled before
        // the call returns; otherwise the next byte would have no room.
        ASSERT_LT(p.frame_len, EXTCMD_FRAME_LEN);
        ASSERT_LT(p.stray_len, EXTCMD_FRAME_LEN);
    }
}

class Extcmd : public PtyLineTest {
protected:
    void SetUp() override { open_line(prg.cfg_extcmd_dev_name); }
    void TearDown() override
    {
        // The module goes first, while its line still exists. Several tests have already stopped
        // it themselves, so this second stop must do no harm.
        stop_extcmd(&prg);
        close_line();
    }
    // Waits for the thread's own message, so that a test does not send or measure before the
    // detector runs. A start returns 1 even when the line cannot be opened, so the return value
    // alone says nothing about the line.
    void start() { ASSERT_EQ(start_extcmd(&prg), 1); ASSERT_TRUE(log.wait_for("loop_extcmd: started", 5000)); }
};

TEST_F(Extcmd, LineIsSetUpRawAt38400OddParityAndRestoredAtStop)
{
    start();
    EXPECT_TRUE(log.contains("start_extcmd: Device '" + path + "' opened successful!"));
    expect_line_set_up(B38400);
    // Stopped here and not left to TearDown, because the restored settings can be checked only
    // while the test still has the line open.
    stop_extcmd(&prg);
    expect_line_restored();
    EXPECT_TRUE(log.contains("stop_extcmd: Waiting for 'external cmd detector' thread exit"));
    EXPECT_TRUE(log.contains("stop_extcmd: 'external cmd detector' exits with '0x00000000' "));
    EXPECT_TRUE(log.contains("loop_extcmd: finished"));
}

TEST_F(Extcmd, FramesAreAnsweredAndRaiseTheirRequests)
{
    struct {
        bytes frame, reply;
        // The one request this frame may raise, null for none. The checks below compare it with
        // both flags, so a play that also raised a stop would fail.
        std::atomic<int>* flag;
        const char* message;
    } cases[] = {
        {PLAY, ACK, &prg.f_play, "loop_extcmd: cmd proceeded [FF010102->00000004] at "},
        {STOP, ACK, &prg.f_stop, "loop_extcmd: cmd proceeded [FF010202->00000004] at "},
        {UNKNOWN, NAK, nullptr, "loop_extcmd: cmd proceeded [FF010702->00000105] at "},
    };
    start();
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The cases share one running detector, so what an earlier frame raised or stamped must be
        // cleared before the next is sent.
        prg.f_play = 0;
        prg.f_stop = 0;
        prg.play_at.clear();
        prg.stop_at.clear();
        prg.stop_mono_ms = 0;
        send_bytes(master, c.frame);
        EXPECT_EQ(read_upto(master, 2, 5000), c.reply);
        // The reply goes out before the request is raised, so having the reply does not mean the
        // flags are set. The message marks the end of the handling, and the record is read only
        // after it.
        ASSERT_TRUE(log.wait_for(c.message, 5000));
        EXPECT_EQ(log.count(std::string(c.message)), 1);
        EXPECT_NE(log.lines().back().find(", (delay 0.000000000)"), std::string::npos) << log.lines().back();
        EXPECT_EQ(prg.f_play.load(), c.flag == &prg.f_play ? 1 : 0);
        EXPECT_EQ(prg.f_stop.load(), c.flag == &prg.f_stop ? 1 : 0);
        EXPECT_EQ(usec(prg.play_at.load()) != 0, c.flag == &prg.f_play);
        EXPECT_EQ(usec(prg.stop_at.load()) != 0, c.flag == &prg.f_stop);
        EXPECT_EQ(prg.stop_mono_ms.load() != 0, c.flag == &prg.f_stop);
        EXPECT_EQ(usec(prg.extcmd_ack_at.load()), usec(prg.extcmd_cmd_at.load()));
    }
}

TEST_F(Extcmd, TheReplyGoesOutAtOnceAndTheRequestAfterItsDelay)
{
    prg.cfg_extcmd_delay_stop = 400;
    start();
    // Taken before the frame is sent, so the request's stamp must lie at least the full 400 ms
    // later however slowly the threads are scheduled.
    int64_t sent_ms = mono_now_ms();
    send_bytes(master, STOP);
    EXPECT_EQ(read_upto(master, 2, 5000), ACK);
    ASSERT_TRUE(log.wait_for("loop_extcmd: cmd proceeded [FF010202->00000004] at ", 5000));
    EXPECT_EQ(prg.f_stop.load(), 1);
    EXPECT_GE(usec(prg.stop_at.load()) - usec(prg.extcmd_cmd_at.load()), 400000);
    EXPECT_GE(prg.stop_mono_ms.load() - sent_ms, 400); /* the switch-out delay runs from the request */
    EXPECT_NE(log.lines().back().find(", (delay 0.400000000)"), std::string::npos) << log.lines().back();
}

TEST_F(Extcmd, FramesArrivingDuringADelayAreHandledAfterItInOrder)
{
    prg.cfg_extcmd_delay_play = 400;
    start();
    send_bytes(master, PLAY);
    EXPECT_EQ(read_upto(master, 2, 5000), ACK);
    send_bytes(master, UNKNOWN);
    send_bytes(master, STOP);
    send_bytes(master, PLAY);
    // Three replies of two bytes each: unknown, stop, play. They wait in the line until the first
    // play's 400 ms delay is over.
    bytes replies = read_upto(master, 6, 5000);
    EXPECT_EQ(prg.f_play.load(), 1); /* the first request was raised before the next reply */
    EXPECT_EQ(replies, (bytes{0x05, 0x01, 0x04, 0x00, 0x04, 0x00}));
    ASSERT_TRUE(log.wait_for("cmd proceeded", 5000));
    // The wait above returns at the first of the four messages, so this polls up to 5 s more for
    // the others; the last play has a delay of its own.
    for (int i = 0; i < 100 && log.count("cmd proceeded") < 4; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<std::string> handled;
    // Keeps only the parts that do not change from run to run. The bracketed pair is 20
    // characters, as in [FF010102->00000004], and the time between it and the delay is cut out.
    for (const auto& line : log.lines())
        if (line.find("cmd proceeded") != std::string::npos)
            handled.push_back(line.substr(line.find('['), 20) + line.substr(line.find("(delay")));
    EXPECT_EQ(handled, (std::vector<std::string>{
                           "[FF010102->00000004](delay 0.400000000)",
                           "[FF010702->00000105](delay 0.000000000)",
                           "[FF010202->00000004](delay 0.000000000)",
                           "[FF010102->00000004](delay 0.400000000)",
                       }));
}

TEST_F(Extcmd, MalformedInputIsLoggedAndNotAnswered)
{
    struct {
        bytes input;
        const char* message;
    } cases[] = {
        {{0x03, 0x01, 0x01, 0xFF}, "loop_extcmd: incorrect command struct (FF010103 bytes) at "},
        {{0x02, 0x01, 0x01, 0xFE}, "loop_extcmd: incorrect command struct (FE010102 bytes) at "},
        {{0x02, 0x01}, "loop_extcmd: partial/overflow (2 bytes) content recieved at "},
    };
    start();
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The last case sends two bytes and nothing after them, so its message depends on the
        // detector waking by itself when the frame's time runs out.
        send_bytes(master, c.input);
        ASSERT_TRUE(log.wait_for(c.message, 5000));
        EXPECT_TRUE(read_upto(master, 1, 200).empty());
    }
    EXPECT_EQ(prg.f_play.load(), 0);
    EXPECT_EQ(prg.f_stop.load(), 0);
    EXPECT_FALSE(log.contains("cmd proceeded"));

    /* The line still works afterwards. */
    send_bytes(master, PLAY);
    EXPECT_EQ(read_upto(master, 2, 5000), ACK);
}

TEST_F(Extcmd, DisabledDetectorAnswersButRaisesNothing)
{
    prg.f_extcmd_enabled = 0;
    // A minute's delay proves that a disabled detector skips it: the message must come within 5 s
    // and report a delay of zero.
    prg.cfg_extcmd_delay_play = 60000;
    start();
    send_bytes(master, PLAY);
    EXPECT_EQ(read_upto(master, 2, 5000), ACK);
    ASSERT_TRUE(log.wait_for("loop_extcmd: cmd proceeded [FF010102->00000004] at ", 5000));
    EXPECT_NE(log.lines().back().find(", (delay 0.000000000)"), std::string::npos) << log.lines().back();
    EXPECT_EQ(prg.f_play.load(), 0);
}

TEST_F(Extcmd, StopCutsALongDelayShort)
{
    prg.cfg_extcmd_delay_play = 600000;
    start();
    send_bytes(master, PLAY);
    EXPECT_EQ(read_upto(master, 2, 5000), ACK);
    // Gives the detector time to get from its reply into the ten-minute wait, so that the stop
    // really interrupts a delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = std::chrono::steady_clock::now();
    stop_extcmd(&prg);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)); /* not ten minutes */
    EXPECT_TRUE(log.contains("stop_extcmd: 'external cmd detector' exits with '0x00000000' "));
}

/* Writes `input` in pieces of `piece` bytes, `gap_us` apart. */
static void send_in_pieces(int fd, const bytes& input, size_t piece, int gap_us)
{
    // Pauses only between pieces, and the last piece is cut to what is left. Four bytes in pieces
    // of one make three gaps, so 30 ms each stays within the 100 ms a frame may take.
    for (size_t at = 0; at < input.size(); at += piece) {
        if (at > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
        send_bytes(fd, bytes(input.begin() + (long)at, input.begin() + (long)std::min(input.size(), at + piece)));
    }
}

TEST_F(Extcmd, AFrameSplitOverSeveralWritesIsAssembled)
{
    const struct {
        const char* name;
        size_t piece;
        int gap_us;
    } cases[] = {
        {"2 + 2 bytes, 1 ms apart", 2, 1000},
        {"2 + 2 bytes, 20 ms apart", 2, 20000},
        {"byte by byte, 0.3 ms apart", 1, 300},
        {"byte by byte, 30 ms apart (90 ms in all)", 1, 30000},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prg.f_play = 0;
        // Without this the wait below would be satisfied by the message of the case before.
        log.clear();
        send_in_pieces(master, PLAY, c.piece, c.gap_us);
        EXPECT_EQ(read_upto(master, 2, 5000), ACK);
        ASSERT_TRUE(log.wait_for("loop_extcmd: cmd proceeded [FF010102->00000004] at ", 5000));
        EXPECT_EQ(prg.f_play.load(), 1);
        EXPECT_FALSE(log.contains("partial/overflow"));
        EXPECT_FALSE(log.contains("incorrect command struct"));
    }
}

/* Bytes before a frame, or a frame cut short, cost no later frame: reading
 * picks up again at the next start byte. */
TEST_F(Extcmd, NoiseBeforeAFrameIsRefusedAndTheFrameStillRead)
{
    const struct {
        bytes noise;
        // Only the first refusal is named; some inputs cause more. FF 00 13 is refused as 001300FF
        // at the start byte that follows, and then 02 01 02 01 fails as a frame before the real
        // play is reached.
        const char* refused;
    } cases[] = {
        {{0x55}, "loop_extcmd: incorrect command struct (00000055 bytes) at "},
        {{0x02}, "loop_extcmd: incorrect command struct (01010202 bytes) at "},
        {{0x02, 0x07}, "loop_extcmd: incorrect command struct (01020702 bytes) at "},
        {{0xFF, 0x00, 0x13, 0x02, 0x01}, "loop_extcmd: incorrect command struct (001300FF bytes) at "},
        {{0x02, 0x01, 0x01, 0x01, 0x02, 0x02}, "loop_extcmd: incorrect command struct (01010102 bytes) at "},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        prg.f_play = 0;
        log.clear();
        bytes input = c.noise;
        input.insert(input.end(), PLAY.begin(), PLAY.end());
        send_bytes(master, input);
        EXPECT_EQ(read_upto(master, 2, 5000), ACK);
        ASSERT_TRUE(log.wait_for("loop_extcmd: cmd proceeded [FF010102->00000004] at ", 5000));
        EXPECT_EQ(prg.f_play.load(), 1);
        EXPECT_TRUE(log.contains(c.refused));
        EXPECT_TRUE(read_upto(master, 1, 100).empty()); /* the noise itself got no reply */
        std::this_thread::sleep_for(std::chrono::milliseconds(1100)); /* each case in a window of its own */
    }
}

TEST_F(Extcmd, AFrameIncompleteAfterItsTimeOutIsPartial)
{
    start();
    send_bytes(master, {0x02, 0x01});
    // Well past the 100 ms limit, so the first half is reported as partial. The second half has no
    // start byte, is refused as stray bytes, and must not be joined to the first to make a play.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    send_bytes(master, {0x01, 0xFF});
    ASSERT_TRUE(log.wait_for("loop_extcmd: partial/overflow (2 bytes) content recieved at ", 5000));
    ASSERT_TRUE(log.wait_for("loop_extcmd: incorrect command struct (0000FF01 bytes) at ", 5000));
    EXPECT_TRUE(read_upto(master, 1, 200).empty());
    EXPECT_EQ(prg.f_play.load(), 0);
    send_bytes(master, PLAY);
    EXPECT_EQ(read_upto(master, 2, 5000), ACK);
}

/* 672 KB of noise in about 3 s: a few messages a second with a count of the
 * rest, and a frame after the noise still works. */
TEST_F(Extcmd, ANoiseFloodIsLoggedAFewTimesASecond)
{
    // The total is exactly 168 chunks, so the sending loop needs no shorter last piece.
    const size_t total = 672 * 1024, chunk = 4096;
    bytes noise(total);
    uint32_t seed = 12345;
    for (auto& b : noise) {
        seed = seed * 1103515245u + 12345u;
        b = (unsigned char)(seed >> 16);
    }
    // The play and stop counts later would mean nothing if the noise held a valid frame. The seed
    // is fixed, so this check gives the same answer on every run.
    for (const bytes& frame : {PLAY, STOP}) /* no command hides in the noise */
        ASSERT_EQ(std::search(noise.begin(), noise.end(), frame.begin(), frame.end()), noise.end());

    start();
    std::atomic<bool> sending{true};
    // Reads the replies away while the noise is sent, so they do not pile up in the
    // pseudo-terminal and hold the detector back.
    std::thread drain([&] { /* answers to unknown commands in the noise */
        while (sending)
            read_upto(master, 4096, 50);
    });
    auto began = std::chrono::steady_clock::now();
    for (size_t at = 0; at < total; at += chunk) {
        send_bytes(master, bytes(noise.begin() + (long)at, noise.begin() + (long)(at + chunk)));
        // Each chunk is due at a time counted from the beginning, not from the chunk before, so a
        // late write does not stretch the whole run. The first is due 17 ms in, the last at 3000
        // ms.
        std::this_thread::sleep_until(began + std::chrono::milliseconds(3000 * (long)(at + chunk) / (long)total));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); /* the last window is reported */
    sending = false;
    // Joined before the play below, because this thread would otherwise take its reply.
    drain.join();

    long counted = 0;
    int refusals = 0;
    for (const auto& line : log.lines()) {
        if (line.find("incorrect command struct") != std::string::npos ||
            line.find("partial/overflow") != std::string::npos)
            refusals++;
        // The search skips whatever stands before the module's name in the line, and sscanf then
        // matches only the summary messages. Their counts add up to the bytes refused without a
        // message of their own.
        size_t at = line.find("loop_extcmd: ");
        long n = 0;
        if (at != std::string::npos && sscanf(line.c_str() + at, "loop_extcmd: %ld more bytes refused in the last second",
                                              &n) == 1)
            counted += n;
    }
    // Three messages a second, with three seconds to spare for the edges of the windows: a run of
    // 3.0 s may log 18.
    EXPECT_LE(refusals, 3 * ((int)seconds + 3)) << "refusal messages in " << seconds << " s";
    EXPECT_GT(refusals, 0);
    // More than 619315 of the 688128 bytes must be accounted for in the summaries, and the next
    // check ensures that none is counted twice beyond the total.
    EXPECT_GT(counted, (long)total * 9 / 10) << "bytes reported as refused without a message";
    EXPECT_LE(counted, (long)total);

    prg.f_play = 0;
    // Takes any late replies to the noise off the line, so that the next two bytes read belong to
    // the play.
    read_upto(master, 4096, 100);
    send_bytes(master, PLAY);
    EXPECT_EQ(read_upto(master, 2, 5000), ACK);
    ASSERT_TRUE(wait_until([] { return prg.f_play == 1; }, 5000));
}

class ExtcmdReplug : public Extcmd {
protected:
    // Only the way the line is opened differs. The detector is given a link, so the same name can
    // later lead to a different device.
    void SetUp() override { open_line_by_link(prg.cfg_extcmd_dev_name); }
};

/* The far end goes away: the line is closed and logged once, shown down,
 * and opened again with its settings once a new device is behind the name. */
TEST_F(ExtcmdReplug, ALineThatHangsUpIsReopenedWhenItComesBack)
{
    start();
    expect_unplugged_line_lost("loop_extcmd", prg.extcmd_line_up);
    // Counts every message of the thread, so a retry that logged each failed attempt would be
    // noticed.
    EXPECT_EQ(log.count("loop_extcmd: "), 2) << "started and lost only";
    expect_replugged_line_reopened("loop_extcmd", prg.extcmd_line_up, B38400);
    send_in_pieces(master, PLAY, 2, 5000);
    EXPECT_EQ(read_upto(master, 2, 5000), ACK);
    ASSERT_TRUE(wait_until([] { return prg.f_play == 1; }, 5000));
    stop_extcmd(&prg);
    expect_line_restored();
}

/* The name comes back on another device (another program's line, a
 * renumbered adapter): the detector does not take it, so it reads none of
 * that device's frames. */
TEST_F(ExtcmdReplug, AnotherDeviceBehindTheNameIsRefused)
{
    start();
    expect_unplugged_line_lost("loop_extcmd", prg.extcmd_line_up);
    expect_other_device_refused("loop_extcmd", prg.extcmd_line_up);
    quiet_line();
    send_bytes(master, PLAY);
    // The wait is longer than the one second between attempts to reopen, so at least one more
    // attempt falls within it and must refuse the device too.
    EXPECT_TRUE(read_upto(master, 2, 1500).empty());
    EXPECT_EQ(prg.f_play.load(), 0);
}

/* Another program holds the line: the detector says so once, stays off it
 * and takes it once it is free. */
TEST_F(Extcmd, ALineHeldByAnotherProgramIsBusyUntilItIsFree)
{
    int other = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    // An flock belongs to the open file, not to the process, so this second open in the same
    // process conflicts with the detector just as another program's would.
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    start();
    const std::string busy = "start_extcmd: Unable to open '" + path + "'! (Device or resource busy";
    EXPECT_TRUE(log.contains(busy));
    EXPECT_FALSE(log.contains("opened successful"));
    EXPECT_EQ(prg.extcmd_line_up.load(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); /* two more attempts, quietly */
    EXPECT_EQ(log.count("busy"), 1) << "said once";
    quiet_line();
    send_bytes(master, PLAY);
    EXPECT_TRUE(read_upto(master, 2, 300).empty());
    // Nobody read the play sent while the line was busy. Both ends are flushed so that the
    // detector does not find it on opening and answer it before the one sent below.
    tcflush(master, TCIOFLUSH);
    tcflush(slave, TCIOFLUSH);

    close(other); /* the other program lets it go */
    ASSERT_TRUE(log.wait_for("loop_extcmd: line '" + path + "' reopened, settings applied", 5000));
    EXPECT_EQ(prg.extcmd_line_up.load(), 1);
    send_bytes(master, PLAY);
    EXPECT_EQ(read_upto(master, 2, 5000), ACK);
    /* and now it is this program's: a third party cannot lock it */
    int third = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(third, 0);
    // LOCK_NB makes the attempt fail at once instead of waiting for the detector to let go. The
    // same attempt must succeed after the stop.
    EXPECT_NE(flock(third, LOCK_EX | LOCK_NB), 0);
    close(third);
    stop_extcmd(&prg);
    third = open(path.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_EQ(flock(third, LOCK_EX | LOCK_NB), 0) << "the lock is released at the stop";
    close(third);
}

TEST(ExtcmdNoDevice, TheThreadRunsWithoutTheLine)
{
    // The two names fail differently: the first cannot be opened at all, while /dev/null opens but
    // is no terminal and takes no line settings. Both must end in the same message and a running
    // thread.
    for (const char* dev : {"/nonexistent/korvane-extcmd", "/dev/null"}) {
        SCOPED_TRACE(dev);
        log_capture log;
        set_defaults(&prg);
        snprintf(prg.cfg_extcmd_dev_name, KORVANE_TEXT_LEN, "%s", dev);
        ASSERT_EQ(start_extcmd(&prg), 1);
        EXPECT_TRUE(log.contains(std::string("start_extcmd: Unable to open '") + dev + "'!"));
        ASSERT_TRUE(log.wait_for("loop_extcmd: started", 5000));
        EXPECT_EQ(stop_extcmd(&prg), 1);
        EXPECT_TRUE(log.contains("stop_extcmd: 'external cmd detector' exits with '0x00000000' "));
        EXPECT_EQ(prg.f_play.load(), 0);
    }
}

TEST(ExtcmdNoDevice, StopWithoutStartSaysNotRunned)
{
    log_capture log;
    set_defaults(&prg);
    // Still returns 1, so a caller may stop the module without knowing whether it was started.
    EXPECT_EQ(stop_extcmd(&prg), 1);
    EXPECT_TRUE(log.contains("stop_extcmd: 'external cmd controller' seems allready finished or not runned"));
}

/* An idle detector sleeps until input or the stop wakes it; while its line
 * is down, until the reopen once a second.  Input is still taken at once. */
TEST_F(Extcmd, AnIdleDetectorSleepsUntilInput)
{
    // Taken before the start, so that the detector's thread can be told from those already
    // running.
    const auto before = threads_now();
    start();
    EXPECT_LE(wakeups_over(1000, before), 6) << "wake-ups of the extcmd thread in an idle second, line up";
    send_bytes(master, PLAY);
    EXPECT_EQ(read_upto(master, 2, 5000), ACK);
}

TEST(ExtcmdNoDevice, ALineThatIsDownIsTriedOnceASecond)
{
    log_capture log;
    set_defaults(&prg);
    snprintf(prg.cfg_extcmd_dev_name, KORVANE_TEXT_LEN, "%s", "/nonexistent/korvane-extcmd");
    const auto before = threads_now();
    ASSERT_EQ(start_extcmd(&prg), 1);
    ASSERT_TRUE(log.wait_for("loop_extcmd: started", 5000));
    // Two seconds hold about two attempts to reopen; the limit of 8 leaves room for these and the
    // start, but not for a loop that polls many times a second.
    EXPECT_LE(wakeups_over(2000, before), 8) << "wake-ups of the extcmd thread in two idle seconds, line down";
    stop_extcmd(&prg);
}
