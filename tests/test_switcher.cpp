/*
 * The switcher controller against a pseudo-terminal: the module opens the
 * slave by its name and sets it up with its real termios calls; the test is
 * the switcher on the master side, reading the commands and answering them
 * byte for byte.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korvane.h"
#include "serial_line.h"
#include "switcher.h"
#include "ptykit.h"
#include "testkit.h"

static const bytes TAKE = {0x02, 0x00, 0x08, 0x01, 0x00, 0x05, 0x06, 0x00, 0x01, 0x03, 0x00, 0xE8};
static const bytes LEAVE = {0x02, 0x00, 0x08, 0x01, 0x00, 0x05, 0x06, 0x00, 0x01, 0x02, 0x00, 0xE9};

class Switcher : public PtyLineTest {
protected:
    void SetUp() override { open_line(prg.cfg_switcher_dev_name); }
    void TearDown() override
    {
        stop_switcher(&prg);
        close_line();
    }
    void start() { ASSERT_EQ(start_switcher(&prg), 1); ASSERT_TRUE(log.wait_for("loop_switcher: started", 5000)); }
    /* Forget the requests made, as the state controller does when a block
     * moves on, so the next request is sent again. */
    void lower_flags() { switcher_request_clear(&prg); }
};

TEST_F(Switcher, LineIsSetUpRawAt19200OddParityAndRestoredAtStop)
{
    start();
    EXPECT_TRUE(log.contains("start_switcher: Device '" + path + "' opened successful!"));
    expect_line_set_up(B19200);
    /* the parity asked for, which a pseudo-terminal does not keep */
    EXPECT_TRUE(serial_line_settings(B19200).c_cflag & PARENB);
    stop_switcher(&prg);
    expect_line_restored();
    EXPECT_TRUE(log.contains("stop_switcher: Waiting for 'switcher controller' thread exit"));
    EXPECT_TRUE(log.contains("stop_switcher: 'switcher controller' exits with '0x00000000' "));
    EXPECT_TRUE(log.contains("loop_switcher: finished"));
}

TEST_F(Switcher, TakeAndLeaveAreSentOnRisesAndRepliesOrTimeoutsLogged)
{
    start();
    timeval started = prg.switcher_cmd_at.load();

    switcher_request_take(&prg);
    EXPECT_EQ(read_upto(master, 12, 5000), TAKE);
    send_bytes(master, {0x06});
    ASSERT_TRUE(log.wait_for("loop_switcher: data recieved from serial device [0x00000006] at ", 5000));
    EXPECT_EQ(log.count("loop_switcher: rise of 'f_switch_TO_ME' detected at "), 1);
    EXPECT_GE(prg.switcher_cmd_at.load().tv_sec * 1000000L + prg.switcher_cmd_at.load().tv_usec,
              started.tv_sec * 1000000L + started.tv_usec);

    /* A flag that stays up sends nothing more. */
    EXPECT_TRUE(read_upto(master, 1, 300).empty());

    switcher_request_leave(&prg);
    EXPECT_EQ(read_upto(master, 12, 5000), LEAVE);
    ASSERT_TRUE(log.wait_for("loop_switcher: data NOT recieved from serial device due to timeout or error at ",
                             5000));
    EXPECT_EQ(log.count("loop_switcher: data sent to serial device at "), 2);

    /* The next block: flags cleared at its cue, then a new take. */
    lower_flags();
    switcher_request_take(&prg);
    EXPECT_EQ(read_upto(master, 12, 5000), TAKE);
}

TEST_F(Switcher, ExtraReplyBytesAreDiscardedBeforeTheNextCommand)
{
    start();
    switcher_request_take(&prg);
    EXPECT_EQ(read_upto(master, 12, 5000), TAKE);
    send_bytes(master, {0x06, 0x07, 0x08});
    ASSERT_TRUE(log.wait_for("[0x00000006]", 5000));

    switcher_request_leave(&prg);
    EXPECT_EQ(read_upto(master, 12, 5000), LEAVE);
    send_bytes(master, {0x15});
    ASSERT_TRUE(log.wait_for("[0x00000015]", 5000));
    EXPECT_FALSE(log.contains("[0x00000007]"));
    EXPECT_EQ(log.count("loop_switcher: data recieved from serial device"), 2);
}

TEST_F(Switcher, BothRisingInOnePassSendOnlyTheLeave)
{
    switcher_request_take(&prg);
    switcher_request_leave(&prg);
    start(); /* the thread begins with both remembered low */
    EXPECT_EQ(read_upto(master, 24, 1500), LEAVE);
    EXPECT_TRUE(log.contains("loop_switcher: rise of 'f_switch_TO_ME' detected at "));
    EXPECT_TRUE(log.contains("loop_switcher: rise of 'f_switch_OUT_ME' detected at "));
    EXPECT_EQ(log.count("loop_switcher: data sent to serial device at "), 1);
}

TEST_F(Switcher, ARiseDuringAnExchangeIsSentAfterIt)
{
    start();
    switcher_request_take(&prg);
    EXPECT_EQ(read_upto(master, 12, 5000), TAKE);
    switcher_request_leave(&prg); /* the take still waits for its reply */
    EXPECT_EQ(read_upto(master, 12, 5000), LEAVE);
}

TEST_F(Switcher, DisabledSendingDropsTheCommandAndNeverSendsItLate)
{
    prg.f_switcher_enabled = 0;
    start();
    switcher_request_take(&prg);
    ASSERT_TRUE(log.wait_for("loop_switcher: rise of 'f_switch_TO_ME' detected at ", 5000));
    EXPECT_TRUE(read_upto(master, 1, 300).empty());

    prg.f_switcher_enabled = 1;
    EXPECT_TRUE(read_upto(master, 1, 300).empty());
    EXPECT_FALSE(log.contains("data sent"));

    switcher_request_leave(&prg);
    EXPECT_EQ(read_upto(master, 12, 5000), LEAVE);
}

/* A reply other than the acknowledgement is logged as received and as a
 * failed command; no reply at all is a timeout, not a failure message. */
TEST_F(Switcher, AReplyThatIsNotTheAcknowledgementIsAFailedCommand)
{
    const struct {
        bytes reply;
        const char* failure; /* nullptr: none */
    } cases[] = {
        {{0x06}, nullptr},
        {{0x15}, "loop_switcher: switcher did not acknowledge the take command (reply 0x15): take failed"},
        {{0x00}, "loop_switcher: switcher did not acknowledge the take command (reply 0x00): take failed"},
        {{0xA7, 0x06}, "loop_switcher: switcher did not acknowledge the take command (reply 0xA7): take failed"},
        {{}, nullptr},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure ? c.failure : "acknowledged or silent");
        lower_flags();
        log.clear();
        switcher_request_take(&prg);
        EXPECT_EQ(read_upto(master, 12, 5000), TAKE);
        if (!c.reply.empty()) {
            send_bytes(master, c.reply);
            char received[80];
            snprintf(received, sizeof received, "loop_switcher: data recieved from serial device [0x%.8X] at ",
                     (unsigned)c.reply[0]);
            ASSERT_TRUE(log.wait_for(received, 5000));
        } else {
            ASSERT_TRUE(log.wait_for("data NOT recieved", 5000));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(log.count("did not acknowledge"), c.failure ? 1 : 0);
        if (c.failure) {
            EXPECT_TRUE(log.contains(c.failure));
        }
    }
    /* a leave is named as such */
    switcher_request_leave(&prg);
    EXPECT_EQ(read_upto(master, 12, 5000), LEAVE);
    send_bytes(master, {0x15});
    ASSERT_TRUE(log.wait_for("switcher did not acknowledge the leave command (reply 0x15): leave failed", 5000));
}

/* An orderly stop leaves the picture when the switcher may still show it:
 * after a take (acknowledged or not) or a leave it did not acknowledge; not
 * after an acknowledged leave, nor before any take. */
TEST_F(Switcher, AnOrderlyStopLeavesThePictureItHolds)
{
    const struct {
        const char* name;
        bytes take_reply;  /* empty: no take */
        bytes leave_reply; /* empty: no leave */
        bool leaves;
    } cases[] = {
        {"nothing taken", {}, {}, false},
        {"taken", {0x06}, {}, true},
        {"take not acknowledged", {0x15}, {}, true},
        {"taken and left", {0x06}, {0x06}, false},
        {"leave not acknowledged", {0x06}, {0x15}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prg.f_switch_TO_ME = 0;
        prg.f_switch_OUT_ME = 0;
        log.clear();
        start();
        if (!c.take_reply.empty()) {
            switcher_request_take(&prg);
            EXPECT_EQ(read_upto(master, 12, 5000), TAKE);
            send_bytes(master, c.take_reply);
            ASSERT_TRUE(log.wait_for("data recieved", 5000));
        }
        if (!c.leave_reply.empty()) {
            log.clear();
            switcher_request_leave(&prg);
            EXPECT_EQ(read_upto(master, 12, 5000), LEAVE);
            send_bytes(master, c.leave_reply);
            ASSERT_TRUE(log.wait_for("data recieved", 5000));
        }
        log.clear();
        std::thread peer([&] { /* the switcher answers the stop's leave */
            if (c.leaves && read_upto(master, 12, 5000) == LEAVE)
                send_bytes(master, {0x06});
        });
        switcher_leave_at_stop(&prg);
        peer.join();
        EXPECT_EQ(log.contains("loop_switcher: data recieved from serial device [0x00000006] at "), c.leaves)
            << "the stop returned before the leave's reply";
        EXPECT_EQ(log.count("loop_switcher: data sent to serial device at "), c.leaves ? 1 : 0);
        EXPECT_EQ(log.contains("loop_switcher: program stops while the switcher holds its picture - leave at "),
                  c.leaves);
        EXPECT_TRUE(read_upto(master, 1, 100).empty());
        stop_switcher(&prg);
        tcflush(master, TCIOFLUSH);
    }
}

class SwitcherReplug : public Switcher {
protected:
    void SetUp() override { open_line_by_link(prg.cfg_switcher_dev_name); }
};

/* The far end goes away: the line is closed and logged once, a command is
 * reported as not sendable, and the line is opened again with its settings
 * once the device is back behind the name; the command it missed goes out
 * then, and later ones as usual. */
TEST_F(SwitcherReplug, ALineThatHangsUpIsReopenedWhenItComesBack)
{
    start();
    expect_unplugged_line_lost("loop_switcher", prg.switcher_line_up);
    switcher_request_take(&prg);
    ASSERT_TRUE(log.wait_for("loop_switcher: unable to send cmd due to serial devices close at ", 5000));
    EXPECT_FALSE(log.contains("data sent"));
    expect_replugged_line_reopened("loop_switcher", prg.switcher_line_up, B19200);
    EXPECT_EQ(read_upto(master, 12, 5000), TAKE);
    EXPECT_TRUE(log.contains("loop_switcher: line back - sending the take command it missed at "));
    switcher_request_leave(&prg);
    EXPECT_EQ(read_upto(master, 12, 5000), LEAVE);
    stop_switcher(&prg);
    expect_line_restored();
}

/* The block ends while the line is down: the leave is sent when the line
 * is back, and only the leave (it replaced the take that was not sent
 * either); the picture is shown as not taken once it is written. */
TEST_F(SwitcherReplug, TheLeaveOfABlockThatEndedWhileTheLineWasDownIsSentWhenItIsBack)
{
    start();
    expect_unplugged_line_lost("loop_switcher", prg.switcher_line_up);
    switcher_request_take(&prg);
    switcher_request_leave(&prg);
    ASSERT_TRUE(log.wait_for("loop_switcher: rise of 'f_switch_OUT_ME' detected at ", 5000));
    expect_replugged_line_reopened("loop_switcher", prg.switcher_line_up, B19200);
    EXPECT_EQ(read_upto(master, 24, 3000), LEAVE);
    ASSERT_TRUE(wait_until([] { return prg.counters.switcher_sent == 1; }, 5000));
    EXPECT_EQ(prg.picture_taken.load(), 0);
}

/* A line that is busy or another device does not count as back. */
TEST_F(SwitcherReplug, AnotherDeviceBehindTheNameGetsNoCommand)
{
    start();
    expect_unplugged_line_lost("loop_switcher", prg.switcher_line_up);
    switcher_request_leave(&prg);
    expect_other_device_refused("loop_switcher", prg.switcher_line_up);
    EXPECT_TRUE(read_upto(master, 1, 500).empty());
}

TEST_F(Switcher, ThePictureIsTakenFromATakeWrittenWholeUntilALeaveIsWritten)
{
    start();
    EXPECT_EQ(prg.picture_taken.load(), 0);
    switcher_request_take(&prg);
    EXPECT_EQ(read_upto(master, 12, 5000), TAKE);
    ASSERT_TRUE(wait_until([] { return prg.picture_taken == 1; }, 5000));
    switcher_request_leave(&prg);
    EXPECT_EQ(read_upto(master, 12, 5000), LEAVE);
    ASSERT_TRUE(wait_until([] { return prg.picture_taken == 0; }, 5000));
}

TEST_F(Switcher, DescriptorZeroIsARealDevice)
{
    /* A process started without standard input gets the device as fd 0. */
    int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    close(0);
    start();
    EXPECT_EQ(fcntl(0, F_GETFD), FD_CLOEXEC); /* the module's own descriptor */
    switcher_request_take(&prg);
    EXPECT_EQ(read_upto(master, 12, 5000), TAKE);
    EXPECT_FALSE(log.contains("unable to send"));
    stop_switcher(&prg);
    dup2(saved_stdin, 0);
    close(saved_stdin);
}

/* A path that does not exist, and one that opens but is not a terminal. */
TEST(SwitcherNoDevice, EveryCommandIsReportedAsNotSendable)
{
    for (const char* dev : {"/nonexistent/korvane-switcher", "/dev/null"}) {
        SCOPED_TRACE(dev);
        log_capture log;
        set_defaults(&prg);
        snprintf(prg.cfg_switcher_dev_name, KORVANE_TEXT_LEN, "%s", dev);
        ASSERT_EQ(start_switcher(&prg), 1);
        EXPECT_TRUE(log.contains(std::string("start_switcher: Unable to open '") + dev + "'!"));

        switcher_request_take(&prg);
        ASSERT_TRUE(log.wait_for("loop_switcher: unable to send cmd due to serial devices close at ", 5000));
        switcher_request_leave(&prg);
        EXPECT_TRUE(log.wait_for_count("loop_switcher: unable to send cmd due to serial devices close at ", 2, 5000));
        EXPECT_EQ(log.count("loop_switcher: unable to send cmd due to serial devices close at "), 2);
        EXPECT_EQ(stop_switcher(&prg), 1);
        EXPECT_TRUE(log.contains("stop_switcher: 'switcher controller' exits with '0x00000000' "));
    }
}

TEST(SwitcherNoDevice, StopWithoutStartSaysNotRunned)
{
    log_capture log;
    set_defaults(&prg);
    EXPECT_EQ(stop_switcher(&prg), 1);
    EXPECT_TRUE(log.contains("stop_switcher: 'switcher controller' seems allready finished or not runned"));
}

/* An idle switcher sleeps until a request or its line wakes it: with the
 * line up, nothing wakes it; with the line down, only its reopen once a
 * second.  A request still goes out at once. */
TEST_F(Switcher, AnIdleSwitcherSleepsUntilARequest)
{
    const auto before = threads_now();
    start();
    EXPECT_LE(wakeups_over(1000, before), 6) << "wake-ups of the switcher thread in an idle second, line up";
    switcher_request_take(&prg);
    EXPECT_EQ(read_upto(master, 12, 5000), TAKE);
}

TEST(SwitcherNoDevice, ALineThatIsDownIsTriedOnceASecond)
{
    log_capture log;
    set_defaults(&prg);
    snprintf(prg.cfg_switcher_dev_name, KORVANE_TEXT_LEN, "%s", "/nonexistent/korvane-switcher");
    const auto before = threads_now();
    ASSERT_EQ(start_switcher(&prg), 1);
    ASSERT_TRUE(log.wait_for("loop_switcher: started", 5000));
    EXPECT_LE(wakeups_over(2000, before), 8) << "wake-ups of the switcher thread in two idle seconds, line down";
    stop_switcher(&prg);
}
