/* The start and stop pattern of module threads. */
#include <gtest/gtest.h>

#include <atomic>

#include "log.h"
#include "modthread.h"
#include "testkit.h"

static std::atomic<int> passes{0};

static const modthread_names names = {"start_test", "stop_test", "test thread", "join name", "idle name",
                                      "start_test: Unable to start 'test' thread!"};

static void* body(void* arg)
{
    modthread* t = (modthread*)arg;
    while (t->running) {
        passes++;
        modthread_sleep_ns(1000);
    }
    return nullptr;
}

static void* body_that_ends(void* arg)
{
    ((modthread*)arg)->running = 0;
    return nullptr;
}

TEST(ModThread, RunFlagIsRaisedBeforeTheThreadRunsSoAnImmediateStopJoins)
{
    log_capture log;
    modthread t = {};
    pthread_attr_init(&t.attr);
    passes = 0;
    ASSERT_EQ(modthread_start(&t, &names, body, &t), 1);
    EXPECT_EQ(t.running, 1); /* raised by the start itself */
    EXPECT_TRUE(t.joinable);
    EXPECT_EQ(modthread_stop(&t, &names), 1);
    EXPECT_EQ(t.running, 0);
    EXPECT_FALSE(t.joinable);
    EXPECT_TRUE(log.contains("stop_test: Waiting for 'test thread' thread exit"));
    EXPECT_TRUE(log.contains("stop_test: 'test thread' exits with '0x00000000' "));
}

TEST(ModThread, StopOfAThreadThatEndedOrNeverRan)
{
    log_capture log;
    modthread t = {};
    pthread_attr_init(&t.attr);
    EXPECT_EQ(modthread_stop(&t, &names), 1); /* never started */
    EXPECT_EQ(log.count("stop_test: 'idle name' seems allready finished or not runned"), 1);

    ASSERT_EQ(modthread_start(&t, &names, body_that_ends, &t), 1);
    while (t.running)
        modthread_sleep_ns(1000000);
    EXPECT_EQ(modthread_stop(&t, &names), 1); /* joined quietly */
    EXPECT_EQ(log.count("seems allready finished or not runned"), 2);
    EXPECT_FALSE(t.joinable);
}

/* A join that fails leaves the record joinable, so the program's final
 * check can name the thread: here the record names the calling thread
 * itself, whose join the system refuses. */
TEST(ModThread, AFailedJoinLeavesTheRecordJoinable)
{
    log_capture log;
    modthread t = {};
    t.handle = pthread_self();
    t.joinable = true;
    t.running = 1;
    EXPECT_EQ(modthread_stop(&t, &names), 1);
    EXPECT_TRUE(log.contains("stop_test: Something wrong with joining to 'join name' thread"));
    EXPECT_EQ(t.running, 0);
    EXPECT_TRUE(t.joinable);
}
