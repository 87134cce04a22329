/*
 * wakekit.h -- how often the threads of the test's own process wake: their
 * context switches, read from /proc, so a test can tell a thread that sleeps
 * until it has work from one that polls.
 */
#ifndef KORVANE_TESTS_WAKEKIT_H
#define KORVANE_TESTS_WAKEKIT_H

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

/* The context switches counted in the /proc status file `path`: the
 * voluntary ones (sleeps), and with `involuntary` the preemptions too;
 * 0 when the task is gone. */
inline long switches_in(const std::string& path, bool involuntary = true)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char line[256];
    long n = 0, total = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
            (involuntary && sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1))
            total += n;
    fclose(f);
    return total;
}

/* The task ids of this process's threads now. */
inline std::vector<std::string> task_ids()
{
    std::vector<std::string> ids;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return ids;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ids.push_back(e->d_name);
    closedir(dir);
    return ids;
}

/* The /proc directories of this process's threads named `name`. */
inline std::vector<std::string> threads_named(const std::string& name)
{
    std::vector<std::string> dirs;
    for (const std::string& id : task_ids()) {
        std::string base = "/proc/self/task/" + id;
        char comm[64] = "";
        if (FILE* f = fopen((base + "/comm").c_str(), "r")) {
            if (!fgets(comm, sizeof comm, f))
                comm[0] = '\0';
            fclose(f);
        }
        if (name + "\n" == comm)
            dirs.push_back(base);
    }
    return dirs;
}

/* Context switches so far of this process's threads named `name`: the
 * voluntary ones, and with `involuntary` the preemptions too. */
inline long switches_of_threads_named(const std::string& name, bool involuntary = true)
{
    long total = 0;
    for (const std::string& dir : threads_named(name))
        total += switches_in(dir + "/status", involuntary);
    return total;
}

/* The threads of this process now, by task id.  A sanitizer's runtime
 * starts a thread of its own with the process's first thread, so one is
 * created and joined first: the set then holds the runtime's too. */
inline std::set<std::string> threads_now()
{
    std::thread([] {}).join();
    std::vector<std::string> ids = task_ids();
    return std::set<std::string>(ids.begin(), ids.end());
}

/* Context switches so far of the threads of this process not in `skip`: a
 * thread that sleeps until something happens adds none while nothing does. */
inline long wakeups_of_threads_but(const std::set<std::string>& skip)
{
    long total = 0;
    for (const std::string& id : task_ids())
        if (!skip.count(id))
            total += switches_in("/proc/self/task/" + id + "/status");
    return total;
}

/* Wake-ups, while the test sleeps `ms`, of the threads started since
 * `before` was taken (the module's). */
inline long wakeups_over(int ms, const std::set<std::string>& before)
{
    long start = wakeups_of_threads_but(before);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return wakeups_of_threads_but(before) - start;
}

#endif
