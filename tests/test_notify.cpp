/*
 * The service manager's messages: the watchdog's judgement of the watched
 * threads, the NOTIFY_SOCKET address forms, and a socket whose queue is full
 * (the message is dropped and counted at once, never waited on).
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvane.h"
#include "notify.h"
#include "ptykit.h"
#include "statectl.h"

TEST(NotifyWatchdog, AThreadIsJudgedFromItsFirstBeatOn)
{
    static instance_item instance;
    const int64_t now = 1000000;
    for (const watched_thread& w : watched_threads)
        (instance.*w.beat).last_ms = now - 10;
    EXPECT_EQ(notify_stalled_thread(&instance, now, 5000), nullptr);

    /* Not yet beaten: still starting, not stalled. */
    instance.beat_cacheman.last_ms = 0;
    EXPECT_EQ(notify_stalled_thread(&instance, now, 5000), nullptr);

    /* Beaten once, long ago: stalled. */
    instance.beat_cacheman.last_ms = now - 5001;
    EXPECT_STREQ(notify_stalled_thread(&instance, now, 5000), "cacheman");
    instance.beat_cacheman.last_ms = now - 5000;
    EXPECT_EQ(notify_stalled_thread(&instance, now, 5000), nullptr);
}

TEST(NotifyWatchdog, ARestingThreadIsAsleepNotStalledUntilItsNextPass)
{
    static instance_item instance;
    int64_t now = mono_now_ms();
    for (const watched_thread& w : watched_threads)
        (instance.*w.beat).last_ms = now;
    /* It rested after a pass an hour ago: asleep until its work comes. */
    instance.beat_schd.beat();
    instance.beat_schd.rest();
    now += 3600 * 1000;
    for (const watched_thread& w : watched_threads)
        if (w.beat != &instance_item::beat_schd)
            (instance.*w.beat).last_ms = now;
    EXPECT_EQ(notify_stalled_thread(&instance, now, 5000), nullptr);

    /* Awake again (a beat), it is judged by that beat; the hour it slept
     * is no gap between passes. */
    instance.beat_schd.beat();
    EXPECT_FALSE(instance.beat_schd.resting.load());
    EXPECT_LT(instance.beat_schd.max_gap_ms.load(), 1000);
    EXPECT_STREQ(notify_stalled_thread(&instance, instance.beat_schd.last_ms.load() + 5001, 5000), "playlist reloader")
        << "a thread that woke and then hung is stalled";
}

TEST(NotifyAddress, PathsAndAbstractNamesOnly)
{
    struct {
        const char* text;
        int ok;
        size_t length; /* of the address, when ok */
    } cases[] = {
        {"/run/systemd/notify", 1, offsetof(sockaddr_un, sun_path) + 20},
        {"@abstract", 1, offsetof(sockaddr_un, sun_path) + 9},
        {nullptr, 0, 0},
        {"", 0, 0},
        {"@", 0, 0},
        {"relative/path", 0, 0},
        {"vsock:2:1234", 0, 0},
    };
    for (const auto& c : cases) {
        sockaddr_un address;
        socklen_t length = 0;
        EXPECT_EQ(notify_address(c.text, &address, &length), c.ok) << (c.text ? c.text : "(unset)");
        if (c.ok) {
            EXPECT_EQ(length, c.length) << c.text;
        }
    }
    sockaddr_un address;
    socklen_t length;
    std::string too_long = "/" + std::string(sizeof address.sun_path, 'x');
    EXPECT_EQ(notify_address(too_long.c_str(), &address, &length), 0);
    ASSERT_EQ(notify_address("@k", &address, &length), 1);
    EXPECT_EQ(address.sun_path[0], 0);
    EXPECT_EQ(address.sun_path[1], 'k');
}

TEST(NotifySend, AFullQueueDropsAndCountsWithoutWaiting)
{
    static instance_item instance;
    std::string path = "/tmp/kv_notify_test." + std::to_string(getpid());
    int listener = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    ASSERT_EQ(bind(listener, (sockaddr*)&address, sizeof address), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);

    EXPECT_EQ(notify_send(&instance, "STATUS=one"), 1);
    char got[64] = {};
    EXPECT_EQ(recv(listener, got, sizeof got - 1, 0), 10);
    EXPECT_STREQ(got, "STATUS=one");
    EXPECT_EQ(instance.counters.notify_dropped, 0u);

    /* Fill the listener's queue from another socket, never reading it. */
    int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(filler, 0);
    int queued = 0;
    while (sendto(filler, "x", 1, 0, (sockaddr*)&address, sizeof address) == 1)
        queued++;
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_GT(queued, 0);

    /* A sender that waited would hang here (until the test's time-out). */
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(notify_send(&instance, "WATCHDOG=1"), 0);
    EXPECT_EQ(instance.counters.notify_dropped, 3u);

    /* No socket at all: nothing is sent and nothing counted. */
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(notify_send(&instance, "WATCHDOG=1"), 0);
    EXPECT_EQ(instance.counters.notify_dropped, 3u);

    close(filler);
    close(listener);
    unlink(path.c_str());
}

/* The thread tells the state at once but feeds the watchdog only once the
 * main thread has said READY: a ping before it would tell the service
 * manager the start is over. */
TEST(NotifyThread, NoWatchdogPingBeforeReady)
{
    static instance_item instance;
    set_defaults(&instance);
    init_instance_threads(&instance);
    std::string path = "/tmp/kv_notify_thread_test." + std::to_string(getpid());
    int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    ASSERT_EQ(bind(listener, (sockaddr*)&address, sizeof address), 0);
    timeval wait = {0, 200000};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    setenv("WATCHDOG_USEC", "200000", 1); /* a ping due every 100 ms */
    unsetenv("WATCHDOG_PID");
    ASSERT_EQ(start_notify(&instance), 1);

    /* Messages until `until` or `enough` of them: the thread's first
     * passes, a few ping periods long. */
    auto received = [&](const std::string& until, int enough) {
        std::vector<std::string> got;
        for (int i = 0; i < enough; i++) {
            char text[256] = {};
            ssize_t n = recv(listener, text, sizeof text - 1, 0);
            if (n > 0)
                got.push_back(text);
            if (!got.empty() && got.back() == until)
                break;
        }
        return got;
    };
    for (const std::string& m : received("", 5))
        EXPECT_NE(m, "WATCHDOG=1") << "a ping before READY";

    notify_ready(&instance);
    std::vector<std::string> after = received("WATCHDOG=1", 50);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().rfind("READY=1", 0), 0u);
    EXPECT_EQ(after.back(), "WATCHDOG=1");

    instance.f_exit = 1;
    stop_notify(&instance);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    close(listener);
    unlink(path.c_str());
}

/* When the thread next has work, from what its passes remember: the next
 * STATUS= (a second after the last while a block is cued or plays, ten
 * seconds otherwise), and with a watchdog once READY is told the next
 * ping, or while a thread is stalled the next look at the heartbeats. */
TEST(NotifyThread, NextPassFromTheLastStatusAndPing)
{
    static instance_item instance;
    set_defaults(&instance);
    const struct {
        const char* name;
        int state;
        int ready;
        bool stalled;
        int64_t half_ms;
        int64_t expect;
    } cases[] = {
        {"idle, no watchdog: the ten-second status", SCHD_IDLE, 1, false, 0, 20000},
        {"playing: the status every second", SCHD_PLAYBACK, 1, false, 0, 11000},
        {"cue in progress: every second", SCHD_CUE_INIT, 1, false, 0, 11000},
        {"post-roll: ten seconds", SCHD_POSTROLL, 1, false, 0, 20000},
        {"watchdog: the ping half an interval after the last", SCHD_IDLE, 1, false, 4000, 13000},
        {"watchdog, long interval: the status comes first", SCHD_PLAYBACK, 1, false, 15000, 11000},
        {"no ping before READY", SCHD_IDLE, 0, false, 4000, 20000},
        {"a stalled thread: its heartbeat looked at within a second", SCHD_IDLE, 1, true, 4000, 12500},
        {"stalled, short interval: within half of it", SCHD_IDLE, 1, true, 100, 11600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notify_pass_state& p = instance.notify.pass;
        p = notify_pass_state();
        instance.notify.watching = true;
        p.state = c.state;
        p.status_at = 10000;
        p.ping_at = 9000;
        p.checked_at = 11500;
        p.passed_at = 11500;
        p.stalled = c.stalled ? "cacheman" : nullptr;
        instance.f_ready_told = c.ready;
        EXPECT_EQ(notify_next_pass_ms(&instance, c.half_ms), c.expect);
    }
    instance.notify.watching = false; /* not woken by the state controller: a short period */
    EXPECT_EQ(notify_next_pass_ms(&instance, 0), 11600);
}

/* Idle, the thread does not wake; a change of the playout state is told at
 * once. */
TEST(NotifyThread, IdleItSleepsAndAChangeOfStateWakesIt)
{
    static instance_item instance;
    set_defaults(&instance);
    std::string path = "/tmp/kv_notify_idle_test." + std::to_string(getpid());
    int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    ASSERT_EQ(bind(listener, (sockaddr*)&address, sizeof address), 0);
    timeval wait = {10, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    unsetenv("WATCHDOG_USEC");
    auto next_message = [&] {
        char text[256] = {};
        ssize_t n = recv(listener, text, sizeof text - 1, 0);
        return n > 0 ? std::string(text, (size_t)n) : std::string();
    };

    const auto before = threads_now();
    ASSERT_EQ(start_notify(&instance), 1);
    EXPECT_EQ(next_message().rfind("STATUS=IDLE", 0), 0u) << "the first pass tells the state";
    EXPECT_LE(wakeups_over(1000, before), 3) << "wake-ups of the notify thread in an idle second";

    statectl_store(&instance, SCHD_CUE_INIT, clock_now());
    EXPECT_EQ(next_message().rfind("STATUS=CUE INIT", 0), 0u);

    stop_notify(&instance);
    unsetenv("NOTIFY_SOCKET");
    close(listener);
    unlink(path.c_str());
}
