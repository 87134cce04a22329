/*
 * test_schd_reloader.cpp -- the reloader thread against a real schedule
 * file: first load, reload on a rewrite, a load put off while the schedule
 * lock is held, a missing file, and the stop messages.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "korvane.h"
#include "schd.h"
#include "testkit.h"

namespace {

instance_item inst;

/* A block line whose window runs from `from` to `to` seconds around now. */
std::string block_line(long from, long to, int sys_id)
{
    time_t now = time(nullptr);
    std::string line = "*" + schedule_time(now + from) + " " + schedule_time(now + to) + " ";
    return line + "[" + std::to_string(sys_id) + "] Block " + std::to_string(sys_id) + "\n";
}

void write_text(const std::string& path, const std::string& text)
{
    ASSERT_TRUE(write_file(path, text.data(), text.size()));
}

int current_sys_id()
{
    pthread_mutex_lock(&inst.lock_blocks);
    schd_block_item* b = inst.current_block;
    int id = b ? b->sys_id : -1;
    pthread_mutex_unlock(&inst.lock_blocks);
    return id;
}

/* Voluntary context switches of this process's thread named `name` (each
 * is a sleep, so a wake-up; preemption by a busy neighbour is not counted),
 * or -1 when there is none. */
long thread_switches(const char* name)
{
    DIR* dir = opendir("/proc/self/task");
    long switches = -1;
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(base + "/comm");
        std::string shown;
        if (!std::getline(comm, shown) || shown != name)
            continue;
        std::ifstream status(base + "/status");
        std::string line;
        switches = 0;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                switches += atol(line.substr(line.find(':') + 1).c_str());
    }
    if (dir)
        closedir(dir);
    return switches;
}

} // namespace

TEST(SchdReloaderThread, FollowsTheFileAndWaitsForTheScheduleLock)
{
    set_defaults(&inst);
    temp_dir dir;
    const std::string path = dir.file("korvane.schedule");
    snprintf(inst.cfg_blocks_file, sizeof inst.cfg_blocks_file, "%s", path.c_str());
    write_text(path, block_line(-10, 600, 1));

    log_capture log;
    ASSERT_EQ(start_schd(&inst), 1);
    ASSERT_TRUE(log.wait_for("loop_schd: current block is 0 (sys_id='1', title='Block 1')", 10000));
    EXPECT_TRUE(log.contains("loop_schd: started"));
    EXPECT_EQ(log.count("loop_schd: blocks file reloaded [1 blocks]"), 1);

    /* A rewrite is taken and the new choice logged. */
    write_text(path, block_line(300, 900, 3) + block_line(-5, 300, 2));
    ASSERT_TRUE(log.wait_for("loop_schd: current block is 1 (sys_id='2', title='Block 2')", 10000));
    EXPECT_TRUE(log.contains("loop_schd: blocks file reloaded [2 blocks]"));

    /* While a cued block holds the list the rewrite waits. */
    schd_hold(&inst);
    write_text(path, block_line(-1, 60, 4));
    usleep(300000);
    EXPECT_FALSE(log.contains("sys_id='4'"));
    EXPECT_EQ(current_sys_id(), 2);
    schd_release(&inst);
    ASSERT_TRUE(log.wait_for("loop_schd: current block is 0 (sys_id='4', title='Block 4')", 10000));

    /* A missing file changes nothing, and is said once. */
    size_t before = log.lines().size();
    unlink(path.c_str());
    usleep(200000);
    EXPECT_EQ(current_sys_id(), 4);
    pthread_mutex_lock(&inst.lock_blocks);
    EXPECT_EQ(inst.blocks_count, 1);
    pthread_mutex_unlock(&inst.lock_blocks);
    EXPECT_EQ(log.lines().size(), before + 1);
    EXPECT_EQ(log.count("schd_file_load: schedule file '" + path + "' cannot be found"), 1);

    EXPECT_EQ(stop_schd(&inst), 1);
    EXPECT_TRUE(log.contains("stop_schd: Waiting for 'playlist reloader' thread exit"));
    EXPECT_TRUE(log.contains("stop_schd: 'playlist reloader' exits with '0x00000000' "));
    EXPECT_TRUE(log.contains("loop_schd: finished"));
    EXPECT_EQ(stop_schd(&inst), 1);
    EXPECT_TRUE(log.contains("stop_schd: 'playlist reloader' seems allready finished or not runned"));
    schd_free(inst.blocks, inst.blocks_count);
}

/* Between changes the reloader sleeps (its slow stat is twice a second); a
 * rewrite of the file, a switch to the auxiliary file asked for by
 * schd_request_reload, and a rewrite of a file in a directory that did not
 * exist at the start are each taken. */
TEST(SchdReloaderThread, SleepsUntilAChangeOrARequest)
{
    set_defaults(&inst);
    temp_dir dir;
    const std::string path = dir.file("korvane.schedule");
    const std::string later_dir = dir.file("later");
    const std::string aux = later_dir + "/korvane.schedule.aux";
    snprintf(inst.cfg_blocks_file, sizeof inst.cfg_blocks_file, "%s", path.c_str());
    snprintf(inst.cfg_blocks_file_aux, sizeof inst.cfg_blocks_file_aux, "%s", aux.c_str());
    write_text(path, block_line(-10, 600, 1));

    log_capture log;
    ASSERT_EQ(start_schd(&inst), 1);
    ASSERT_TRUE(log.wait_for("loop_schd: current block is 0 (sys_id='1', title='Block 1')", 10000));

    /* Idle: a wake-up per slow stat, not hundreds a second. */
    long before = thread_switches("schd");
    ASSERT_GE(before, 0) << "no thread named schd";
    sleep(3);
    long woken = thread_switches("schd") - before;
    EXPECT_LE(woken, 3 * 4 + 5) << "the reloader woke " << woken << " times in 3 s";

    write_text(path, block_line(-5, 300, 2));
    ASSERT_TRUE(log.wait_for("loop_schd: current block is 0 (sys_id='2', title='Block 2')", 10000));

    ASSERT_EQ(mkdir(later_dir.c_str(), 0700), 0);
    write_text(aux, block_line(-5, 300, 7));
    inst.f_aux_schedule = 1;
    schd_request_reload(&inst);
    ASSERT_TRUE(log.wait_for("loop_schd: current block is 0 (sys_id='7', title='Block 7')", 10000));
    write_text(aux, block_line(-5, 300, 8));
    ASSERT_TRUE(log.wait_for("loop_schd: current block is 0 (sys_id='8', title='Block 8')", 10000));

    EXPECT_EQ(stop_schd(&inst), 1);
    EXPECT_TRUE(log.contains("loop_schd: finished"));
    schd_request_reload(&inst); /* after the stop: nothing to wake, no fault */
    schd_free(inst.blocks, inst.blocks_count);
}
