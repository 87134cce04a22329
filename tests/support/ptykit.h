/*
 * ptykit.h -- the peer's side of a pseudo-terminal in the serial line tests:
 * read what the module wrote, within a time limit, and write bytes to it.
 */
#ifndef KORVANE_PTYKIT_H
#define KORVANE_PTYKIT_H

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "korvane.h"
#include "testkit.h"

typedef std::vector<unsigned char> bytes;

/* Bytes that arrive on `fd` within `ms`, up to `want` of them. */
inline bytes read_upto(int fd, size_t want, int ms)
{
    bytes got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, (int)left.count()) != 1)
            break;
        unsigned char buf[64];
        ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

inline void send_bytes(int fd, const bytes& b)
{
    ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
}

/* A fixture with a fresh instance record and a pseudo-terminal whose slave
 * the module under test opens by name (written into `dev_name`); the test
 * plays the peer on `master`.  `before` holds the slave's settings as they
 * were before the module touched them. */
class PtyLineTest : public ::testing::Test {
protected:
    int master = -1, slave = -1;
    std::string path;
    termios before;
    log_capture log;

    void open_line(char* dev_name)
    {
        set_defaults(&prg);
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        path = ttyname(slave);
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        snprintf(dev_name, KORVANE_TEXT_LEN, "%s", path.c_str());
    }
    void close_line()
    {
        if (master >= 0)
            close(master);
        close(slave);
    }
};

#endif
