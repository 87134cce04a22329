/* The start and stop pattern of module threads. */
#include <gtest/gtest.h>

#include <atomic>

#include "log.h"
#include "modthread.h"
#include "testkit.h"

static std::atomic<int> running{0};
static std::atomic<int> passes{0};
static pthread_t handle;
static pthread_attr_t attr;

static const modthread_names names = {"start_test", "stop_test", "test thread", "join name", "idle name",
                                      "start_test: Unable to start 'test' thread!"};

static void* body(void*)
{
    while (running) {
        passes++;
        modthread_sleep_ns(1000);
    }
    return nullptr;
}

static void* body_that_ends(void*)
{
    running = 0;
    return nullptr;
}

TEST(ModThread, RunFlagIsRaisedBeforeTheThreadRunsSoAnImmediateStopJoins)
{
    log_capture log;
    pthread_attr_init(&attr);
    modthread t = {&handle, &attr, &running, false};
    passes = 0;
    ASSERT_EQ(modthread_start(&t, &names, body, nullptr), 1);
    EXPECT_EQ(running, 1); /* raised by the start itself */
    EXPECT_EQ(modthread_stop(&t, &names), 1);
    EXPECT_EQ(running, 0);
    EXPECT_TRUE(log.contains("stop_test: Waiting for 'test thread' thread exit"));
    EXPECT_TRUE(log.contains("stop_test: 'test thread' exits with '0x00000000' "));
}

TEST(ModThread, StopOfAThreadThatEndedOrNeverRan)
{
    log_capture log;
    pthread_attr_init(&attr);
    modthread t = {&handle, &attr, &running, false};
    EXPECT_EQ(modthread_stop(&t, &names), 1); /* never started */
    EXPECT_EQ(log.count("stop_test: 'idle name' seems allready finished or not runned"), 1);

    ASSERT_EQ(modthread_start(&t, &names, body_that_ends, nullptr), 1);
    while (running)
        modthread_sleep_ns(1000000);
    EXPECT_EQ(modthread_stop(&t, &names), 1); /* joined quietly */
    EXPECT_EQ(log.count("seems allready finished or not runned"), 2);
    EXPECT_FALSE(t.joinable);
}
