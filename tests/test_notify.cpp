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
