/*
 * bench_frame_floor -- the least CPU that sending a PAL DV stream into a
 * file costs on this machine: one thread that wakes at every frame time
 * (40 ms on the monotonic clock) and writes one 144000-byte frame, nothing
 * else.  The software device has at least this to do; the figure it prints
 * (CPU of the process per wall second, in percent of one core) is the
 * floor under the wake-up benchmark's figures for an instance.
 *
 * Usage: bench_frame_floor PATH SECONDS   (PATH /dev/null: the wake-ups alone)
 */
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pal.h"

int main(int argc, char** argv)
{
    if (argc != 3 || atoi(argv[2]) <= 0) {
        fprintf(stderr, "usage: bench_frame_floor PATH SECONDS\n");
        return 2;
    }
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    const int frames = atoi(argv[2]) * PAL_FPS;
    std::vector<unsigned char> frame(DV_FRAME_SIZE, 0x1f);
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    const timespec start = at;
    for (int i = 0; i < frames; i++) {
        at.tv_nsec += PAL_USEC_PER_FRAME * 1000L;
        if (at.tv_nsec >= 1000000000L) {
            at.tv_nsec -= 1000000000L;
            at.tv_sec++;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        if (write(fd, frame.data(), frame.size()) != (ssize_t)frame.size()) {
            perror(argv[1]);
            return 1;
        }
    }
    timespec end, cpu;
    clock_gettime(CLOCK_MONOTONIC, &end);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    printf("%.3f\n", 100.0 * ((double)cpu.tv_sec + (double)cpu.tv_nsec / 1e9) / wall);
    close(fd);
    return 0;
}
