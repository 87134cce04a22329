/*
 * test_schd_reloader.cpp -- the reloader thread against a real schedule
 * file: first load, reload on a rewrite, a load put off while the schedule
 * lock is held, a missing file, the stop messages, and how seldom it wakes
 * while every change raises an event.
 */
#include <fcntl.h>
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
#include "wakekit.h"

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

/* The thread named `name` sleeps (state S in its /proc stat). */
bool thread_asleep(const char* name)
{
    std::vector<std::string> dirs = threads_named(name);
    if (dirs.size() != 1)
        return false;
    std::ifstream stat(dirs[0] + "/stat");
    std::string text;
    std::getline(stat, text);
    size_t end = text.rfind(')');
    return end != std::string::npos && text.compare(end, 4, ") S ") == 0;
}

/* How long a change is waited for that its event should bring: half the
 * long slow stat, so a change made just after a pass and taken only at the
 * next slow stat comes too late. */
const int kByEventMs = SCHD_QUIET_STAT_MS / 2;

/* The log line of block `sys_id` chosen as the only block of the list. */
std::string chosen(int sys_id)
{
    std::string id = std::to_string(sys_id);
    return "loop_schd: current block is 0 (sys_id='" + id + "', title='Block " + id + "')";
}

/* Set the modification time of `path` to `mtime` (a change of status,
 * which raises an event) and wait until the reloader has stat'ed it and
 * gone back to sleep: the pass that saw it is over. */
bool seen_by_reloader(const std::string& path, time_t mtime)
{
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        return false;
    return wait_until([&] { return inst.reloader.file_stat.mtime.load() == (int64_t)mtime && thread_asleep("schd"); },
                      kByEventMs);
}

/* The reloader on a schedule file in a directory of its own, "schedules"
 * in a temporary directory; the auxiliary file in a directory that does
 * not exist (it is not selected, and plays no part).  The reloader is
 * stopped and its list freed at the end, also when an assertion leaves a
 * test early. */
class SchdReloaderInADirectory : public ::testing::Test {
protected:
    SchdReloaderInADirectory()
    {
        set_defaults(&inst);
        const std::string aux = dir.file("absent") + "/korvane.schedule.aux";
        EXPECT_EQ(mkdir(dir.file("schedules").c_str(), 0700), 0);
        snprintf(inst.cfg_blocks_file, sizeof inst.cfg_blocks_file, "%s", path.c_str());
        snprintf(inst.cfg_blocks_file_aux, sizeof inst.cfg_blocks_file_aux, "%s", aux.c_str());
    }
    ~SchdReloaderInADirectory() override
    {
        EXPECT_EQ(stop_schd(&inst), 1);
        schd_free(inst.blocks, inst.blocks_count);
        inst.blocks = nullptr;
        inst.blocks_count = 0;
    }
    /* Start the reloader on the file, holding block 1, and wait until it
     * has chosen that block. */
    void start_on_block_one()
    {
        write_text(path, block_line(-10, 600, 1));
        ASSERT_EQ(start_schd(&inst), 1);
        ASSERT_TRUE(log.wait_for(chosen(1), 10000));
    }

    temp_dir dir;
    const std::string path = dir.file("schedules") + "/korvane.schedule";
    log_capture log;
};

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

/* Between changes the reloader sleeps (its slow stat is twice a second at
 * the most); a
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
    ASSERT_EQ(threads_named("schd").size(), 1u) << "one thread named schd";
    long before = switches_of_threads_named("schd", false);
    sleep(3);
    long woken = switches_of_threads_named("schd", false) - before;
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

/* Idle, with every change in sight of inotify (the selected file in a
 * watched directory on the machine's own disk), the reloader sleeps the long
 * slow stat.  A rewrite, a file renamed into place and a new directory put
 * in place of the watched one are each taken at once all the same. */
TEST_F(SchdReloaderInADirectory, IdleInAWatchedDirectoryItSleepsYetTakesEachChange)
{
    ASSERT_NO_FATAL_FAILURE(start_on_block_one());

    ASSERT_EQ(threads_named("schd").size(), 1u) << "one thread named schd";
    long before = switches_of_threads_named("schd", false);
    sleep(3);
    long woken = switches_of_threads_named("schd", false) - before;
    EXPECT_LE(woken, 3) << "the reloader woke " << woken << " times in 3 s";

    write_text(path, block_line(-5, 300, 2));
    ASSERT_TRUE(log.wait_for(chosen(2), kByEventMs));
    write_text(dir.file("schedules/next.tmp"), block_line(-5, 300, 3));
    ASSERT_EQ(rename(dir.file("schedules/next.tmp").c_str(), path.c_str()), 0);
    ASSERT_TRUE(log.wait_for(chosen(3), kByEventMs));

    /* The watched directory moved away and a new one made in its place: the
     * new one is watched. */
    ASSERT_EQ(rename(dir.file("schedules").c_str(), dir.file("schedules.old").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("schedules").c_str(), 0700), 0);
    write_text(path, block_line(-5, 300, 4));
    ASSERT_TRUE(log.wait_for(chosen(4), kByEventMs));
    write_text(path, block_line(-5, 300, 5));
    ASSERT_TRUE(log.wait_for(chosen(5), kByEventMs));
}

/* A schedule path that is a symbolic link into another directory: a change
 * of its target raises no event for the path, and is taken at the short
 * slow stat. */
TEST_F(SchdReloaderInADirectory, ASymbolicLinkIsLookedAtOften)
{
    const std::string target = dir.file("real.schedule");
    write_text(target, block_line(-10, 600, 1));
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(start_schd(&inst), 1);
    ASSERT_TRUE(log.wait_for(chosen(1), 10000));

    write_text(target, block_line(-5, 300, 2));
    ASSERT_TRUE(log.wait_for(chosen(2), kByEventMs));
}

/* A change put off while a cued block holds the list is taken as soon as
 * the block is released, and one put off while a cue reads the list (it
 * holds lock_schd_file) is tried again at the short slow stat: neither
 * waits for the long one. */
TEST_F(SchdReloaderInADirectory, AChangePutOffIsTakenSoonAfterTheScheduleIsFree)
{
    ASSERT_NO_FATAL_FAILURE(start_on_block_one());

    schd_hold(&inst);
    write_text(path, block_line(-5, 300, 2));
    ASSERT_TRUE(seen_by_reloader(path, 1000000000));
    EXPECT_EQ(current_sys_id(), 1);
    schd_release(&inst);
    ASSERT_TRUE(log.wait_for(chosen(2), kByEventMs));

    pthread_mutex_lock(&inst.lock_schd_file);
    write_text(path, block_line(-5, 300, 3));
    bool seen = seen_by_reloader(path, 1000000100);
    int held = current_sys_id();
    pthread_mutex_unlock(&inst.lock_schd_file);
    ASSERT_TRUE(seen);
    EXPECT_EQ(held, 2);
    ASSERT_TRUE(log.wait_for(chosen(3), kByEventMs));
}
