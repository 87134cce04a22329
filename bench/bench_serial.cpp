/*
 * bench_serial -- figures of the two studio serial links over
 * pseudo-terminals: the CPU that each polling thread costs while idle, the
 * time from a rise of f_switch_TO_ME to the take command on the line
 * (between blocks and while a block plays, when the thread's timer slack
 * differs), the time from a play frame to its reply and to f_play, and how
 * late a configured play delay ends.  All of them should stay far below
 * one frame period (40 ms).
 */
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "extcmd.h"
#include "korvane.h"
#include "switcher.h"

typedef std::chrono::steady_clock clock_type;

static const int ROUNDS = 50;

static double cpu_seconds()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

/* Read `want` bytes from `fd`, waiting at most one second for each. */
static bool read_bytes(int fd, size_t want)
{
    unsigned char buf[16];
    size_t got = 0;
    while (got < want) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 1000) != 1)
            return false;
        ssize_t n = read(fd, buf, std::min(sizeof buf, want - got));
        if (n <= 0)
            return false;
        got += (size_t)n;
    }
    return true;
}

static void report(const char* what, std::vector<double> us)
{
    if (us.empty()) {
        printf("%-40s no samples\n", what);
        return;
    }
    std::sort(us.begin(), us.end());
    printf("%-40s median %8.1f us   max %8.1f us   (%zu rounds)\n", what, us[us.size() / 2], us.back(), us.size());
}

static void idle_cpu(const char* what)
{
    double c0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    printf("%-40s %8.2f ms CPU per second\n", what, (cpu_seconds() - c0) * 1000 / 2);
}

static void bench_switcher(int master, const char* path, int schd_state, const char* what)
{
    set_defaults(&prg);
    prg.schd_state = schd_state;
    snprintf(prg.cfg_switcher_dev_name, KORVANE_TEXT_LEN, "%s", path);
    start_switcher(&prg);
    if (schd_state == SCHD_IDLE)
        idle_cpu("switcher, idle polling");
    std::vector<double> take_us;
    for (int i = 0; i < ROUNDS; i++) {
        prg.f_switch_TO_ME = 0;
        /* longer than the thread's timer slack, so it sees the flag low */
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        auto t0 = clock_type::now();
        prg.f_switch_TO_ME = 1;
        if (!read_bytes(master, 12))
            break;
        take_us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
        unsigned char ack = 0x06;
        if (write(master, &ack, 1) != 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop_switcher(&prg);
    report(what, take_us);
}

static void bench_extcmd(int master, const char* path)
{
    set_defaults(&prg);
    snprintf(prg.cfg_extcmd_dev_name, KORVANE_TEXT_LEN, "%s", path);
    start_extcmd(&prg);
    idle_cpu("detector, idle waiting");
    static const unsigned char play[4] = {0x02, 0x01, 0x01, 0xFF};
    std::vector<double> reply_us, request_us;
    for (int i = 0; i < ROUNDS; i++) {
        prg.f_play = 0;
        auto t0 = clock_type::now();
        if (write(master, play, 4) != 4 || !read_bytes(master, 2))
            break;
        reply_us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
        while (!prg.f_play && clock_type::now() - t0 < std::chrono::seconds(1))
            std::this_thread::yield();
        request_us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop_extcmd(&prg);
    report("detector, play frame to reply", reply_us);
    report("detector, play frame to f_play", request_us);
}

static int64_t stamp_us(const shared_time& t)
{
    return t.usec.load();
}

/* How much later than asked a play delay ends: from the frame's reply to
 * f_play, less the delay. */
static void bench_delay(int master, const char* path, int delay_ms)
{
    set_defaults(&prg);
    prg.cfg_extcmd_delay_play = delay_ms;
    snprintf(prg.cfg_extcmd_dev_name, KORVANE_TEXT_LEN, "%s", path);
    start_extcmd(&prg);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    static const unsigned char play[4] = {0x02, 0x01, 0x01, 0xFF};
    std::vector<double> over_us;
    for (int i = 0; i < ROUNDS / 2; i++) {
        prg.f_play = 0;
        auto t0 = clock_type::now();
        if (write(master, play, 4) != 4 || !read_bytes(master, 2))
            break;
        while (!prg.f_play && clock_type::now() - t0 < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!prg.f_play)
            break;
        over_us.push_back((double)(stamp_us(prg.play_at) - stamp_us(prg.extcmd_cmd_at)) - delay_ms * 1000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop_extcmd(&prg);
    char what[64];
    snprintf(what, sizeof what, "detector, %d ms play delay overshoot", delay_ms);
    report(what, over_us);
}

int main()
{
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        perror("openpty");
        return 1;
    }
    bench_switcher(master, ttyname(slave), SCHD_IDLE, "switcher, rise to take, between blocks");
    bench_switcher(master, ttyname(slave), SCHD_PLAYBACK, "switcher, rise to take, block playing");
    bench_extcmd(master, ttyname(slave));
    bench_delay(master, ttyname(slave), 40);
    bench_delay(master, ttyname(slave), 250);
    close(master);
    close(slave);
    return 0;
}
