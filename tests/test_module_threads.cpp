/*
 * test_module_threads.cpp -- each module's thread belongs to the instance
 * record it was started for: started on a second record, it runs on that
 * record's run flag and is joined from it, while `prg` is left alone.  And
 * the attribute objects of a fresh record carry their policies.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "cacheman.h"
#include "extcmd.h"
#include "korvane.h"
#include "metrics.h"
#include "ptykit.h"
#include "schd.h"
#include "statectl.h"
#include "switcher.h"
#include "testkit.h"

namespace {

instance_item inst;

void set_text(char* field, const std::string& value)
{
    snprintf(field, KORVANE_TEXT_LEN, "%s", value.c_str());
}

/* One module and what it needs to run without hardware: a missing serial
 * device is logged and retried, a missing schedule is logged. */
struct module_case {
    const char* loop;     /* "loop_cacheman" */
    const char* stop_log; /* its stop's "Waiting for" message */
    int (*start)(instance_item*);
    int (*stop)(instance_item*);
    modthread module_threads::*thread;
    void (*configure)(instance_item*, const temp_dir&);
};

const module_case cases[] = {
    {"loop_cacheman", "stop_cacheman: Waiting for 'cacheman' thread exit", start_cacheman, stop_cacheman,
     &module_threads::cacheman,
     [](instance_item* i, const temp_dir& dir) {
         i->cfg_cache_buffer_length = 4;
         set_text(i->cfg_video_path, dir.path);
     }},
    {"loop_switcher", "stop_switcher: Waiting for 'switcher controller' thread exit", start_switcher,
     stop_switcher, &module_threads::switcher,
     [](instance_item* i, const temp_dir& dir) { set_text(i->cfg_switcher_dev_name, dir.file("no-switcher")); }},
    {"loop_extcmd", "stop_extcmd: Waiting for 'external cmd detector' thread exit", start_extcmd, stop_extcmd,
     &module_threads::extcmd,
     [](instance_item* i, const temp_dir& dir) { set_text(i->cfg_extcmd_dev_name, dir.file("no-detector")); }},
    {"loop_schd", "stop_schd: Waiting for 'playlist reloader' thread exit", start_schd, stop_schd,
     &module_threads::schd,
     [](instance_item* i, const temp_dir& dir) { set_text(i->cfg_blocks_file, dir.file("no-schedule")); }},
    {"loop_statectl", "stop_statectl: Waiting for 'state controller' thread exit", start_statectl, stop_statectl,
     &module_threads::statectl, [](instance_item*, const temp_dir&) {}},
    {"loop_metrics", "stop_metrics: Waiting for 'metrics' thread exit", start_metrics, stop_metrics,
     &module_threads::metrics,
     [](instance_item* i, const temp_dir& dir) { set_text(i->cfg_metrics_file, dir.file("metrics.prom")); }},
};

TEST(ModuleThreads, AModuleStartedOnASecondRecordRunsAndStopsThere)
{
    for (const module_case& c : cases) {
        SCOPED_TRACE(c.loop);
        temp_dir dir;
        set_defaults(&prg);
        set_defaults(&inst);
        c.configure(&inst, dir);
        modthread& mine = inst.threads.*c.thread;
        modthread& global = prg.threads.*c.thread;
        log_capture log;

        ASSERT_EQ(c.start(&inst), 1);
        EXPECT_TRUE(log.wait_for(std::string(c.loop) + ": started", 10000));
        EXPECT_EQ(mine.running, 1) << "the thread runs on the record it was given";
        EXPECT_TRUE(mine.joinable);
        EXPECT_EQ(global.running, 0) << "prg's record is not touched";
        EXPECT_FALSE(global.joinable);

        EXPECT_EQ(c.stop(&inst), 1);
        EXPECT_TRUE(log.contains(c.stop_log)) << "the stop found the thread running";
        EXPECT_TRUE(log.contains(std::string(c.loop) + ": finished"));
        EXPECT_FALSE(log.contains("seems allready finished"));
        EXPECT_FALSE(mine.joinable) << "joined from the record it was started on";
        EXPECT_EQ(mine.running, 0);
        EXPECT_EQ(global.running, 0);
        EXPECT_FALSE(global.joinable);
    }
}

/* The metrics file reports a failure once and its recovery once, each
 * record of its own file: a second record's failure is reported although
 * the first one's is still failing. */
TEST(ModuleThreads, EachRecordReportsItsOwnMetricsFileFailure)
{
    static instance_item other;
    temp_dir dir;
    set_defaults(&inst);
    set_defaults(&other);
    set_text(inst.cfg_metrics_file, dir.file("gone/first.prom"));
    set_text(other.cfg_metrics_file, dir.file("gone/second.prom"));
    log_capture log;
    /* Never started: each stop writes the file a last time, on this thread. */
    EXPECT_EQ(stop_metrics(&inst), 1);
    EXPECT_EQ(stop_metrics(&other), 1);
    EXPECT_EQ(log.count("metrics: unable to write '" + dir.file("gone/first.prom") + "'"), 1);
    EXPECT_EQ(log.count("metrics: unable to write '" + dir.file("gone/second.prom") + "'"), 1);

    ASSERT_EQ(mkdir(dir.file("gone").c_str(), 0755), 0);
    EXPECT_EQ(stop_metrics(&other), 1);
    EXPECT_EQ(stop_metrics(&inst), 1);
    EXPECT_EQ(log.count("metrics: '" + dir.file("gone/first.prom") + "' written again"), 1);
    EXPECT_EQ(log.count("metrics: '" + dir.file("gone/second.prom") + "' written again"), 1);
}

/* The metrics thread sleeps between its five-second writes; a change of
 * the playout state wakes it and is in the file at once. */
TEST(ModuleThreads, TheMetricsThreadSleepsUntilItsPeriodOrAChangeOfState)
{
    temp_dir dir;
    set_defaults(&inst);
    const std::string path = dir.file("metrics.prom");
    set_text(inst.cfg_metrics_file, path);
    auto file_says = [&](const std::string& text) {
        for (int i = 0; i < 200; i++) {
            std::vector<unsigned char> bytes = read_file(path);
            if (std::string(bytes.begin(), bytes.end()).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    const auto before = threads_now();
    ASSERT_EQ(start_metrics(&inst), 1);
    ASSERT_TRUE(file_says("state=\"idle\"} 1"));
    EXPECT_LE(wakeups_over(1000, before), 3) << "wake-ups of the metrics thread in an idle second";
    statectl_store(&inst, SCHD_PLAYBACK, clock_now());
    EXPECT_TRUE(file_says("state=\"playback\"} 1"));
    EXPECT_EQ(stop_metrics(&inst), 1);
}

TEST(ModuleThreads, AFreshRecordsAttributesCarryEachThreadsPolicy)
{
    const struct {
        modthread module_threads::*thread;
        int policy;
    } policies[] = {
        {&module_threads::dvout, SCHED_RR},       {&module_threads::statectl, SCHED_RR},
        {&module_threads::schd, SCHED_FIFO},      {&module_threads::switcher, SCHED_FIFO},
        {&module_threads::extcmd, SCHED_FIFO},    {&module_threads::display, SCHED_OTHER},
        {&module_threads::cacheman, SCHED_OTHER}, {&module_threads::asrun, SCHED_OTHER},
        {&module_threads::metrics, SCHED_OTHER},  {&module_threads::notify, SCHED_OTHER},
    };
    set_defaults(&inst);
    for (const auto& p : policies) {
        const pthread_attr_t* attr = &(inst.threads.*p.thread).attr;
        int policy = -1, inherit = -1;
        EXPECT_EQ(pthread_attr_getschedpolicy(attr, &policy), 0);
        EXPECT_EQ(policy, p.policy);
        /* recorded only: every thread runs with the process's scheduling
         * unless its start makes its own policy effective */
        EXPECT_EQ(pthread_attr_getinheritsched(attr, &inherit), 0);
        EXPECT_EQ(inherit, PTHREAD_INHERIT_SCHED);
    }
}

} // namespace
