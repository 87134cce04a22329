/*
 * ptykit.h -- the peer's side of a pseudo-terminal in the serial line tests:
 * read what the module wrote, within a time limit, and write bytes to it.
 */
#ifndef KORVANE_PTYKIT_H
#define KORVANE_PTYKIT_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korvane.h"
#include "testkit.h"
#include "wakekit.h"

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
    /* The slave is raw at `speed`, 8 data bits, odd parity, one stop bit,
     * modem lines ignored.  A pseudo-terminal keeps every control flag but
     * PARENB, which it clears since it never sees parity. */
    void expect_line_set_up(speed_t speed)
    {
        termios now;
        ASSERT_EQ(tcgetattr(slave, &now), 0);
        EXPECT_EQ(cfgetospeed(&now), speed);
        EXPECT_EQ(cfgetispeed(&now), speed);
        EXPECT_EQ(now.c_cflag & (CSIZE | PARODD | CSTOPB | CLOCAL | CREAD | CRTSCTS | HUPCL),
                  (tcflag_t)(CS8 | PARODD | CLOCAL | CREAD));
        EXPECT_EQ(now.c_iflag, (tcflag_t)IGNPAR);
        EXPECT_EQ(now.c_oflag, (tcflag_t)0);
        EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), (tcflag_t)0);
        EXPECT_EQ(now.c_cc[VMIN], 1);
        EXPECT_EQ(now.c_cc[VTIME], 0);
    }
    /* The slave's settings are those it had before the module opened it. */
    void expect_line_restored()
    {
        termios now;
        ASSERT_EQ(tcgetattr(slave, &now), 0);
        EXPECT_EQ(now.c_cflag, before.c_cflag);
        EXPECT_EQ(now.c_iflag, before.c_iflag);
        EXPECT_EQ(now.c_oflag, before.c_oflag);
        EXPECT_EQ(now.c_lflag, before.c_lflag);
        EXPECT_EQ(0, memcmp(now.c_cc, before.c_cc, sizeof now.c_cc));
    }
    /* No echo on the slave: a pseudo-terminal echoes what the test sends
     * while no module holds the line raw, which a serial port never does,
     * and the echo would read as an answer. */
    void quiet_line()
    {
        termios raw;
        ASSERT_EQ(tcgetattr(slave, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    }
    void close_line()
    {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }

    /* The module opens the line through a symbolic link, the way udev names a
     * USB serial adapter; plug_same() puts the pseudo-terminal back behind the
     * same name, as when the adapter comes back. */
    std::unique_ptr<temp_dir> link_dir;
    std::string link;
    void open_line_by_link(char* dev_name)
    {
        open_line(dev_name);
        link_dir.reset(new temp_dir);
        link = link_dir->file("line");
        ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
        snprintf(dev_name, KORVANE_TEXT_LEN, "%s", link.c_str());
    }
    /* The far end goes away: both of the test's ends are closed and the name
     * is gone, as udev removes it (the pseudo-terminal's number may be given
     * to another process at once). */
    void unplug()
    {
        close_line();
        master = slave = -1;
        unlink(link.c_str());
    }
    /* Unplug: the module `loop_fn` ("loop_extcmd") logs the line lost once
     * and marks it down in `up`; its attempts to reopen it stay quiet. */
    void expect_unplugged_line_lost(const std::string& loop_fn, const std::atomic<int>& up)
    {
        EXPECT_EQ(up.load(), 1);
        unplug();
        const std::string lost = loop_fn + ": line '" + link + "' lost (";
        ASSERT_TRUE(log.wait_for(lost, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500)); /* two reopen attempts and more */
        EXPECT_EQ(log.count(lost), 1);
        EXPECT_EQ(log.count("reopened"), 0);
        EXPECT_EQ(up.load(), 0);
    }
    /* The same device back behind the name: the module opens it again within
     * a few seconds, with its line settings, and marks it up. */
    void expect_replugged_line_reopened(const std::string& loop_fn, const std::atomic<int>& up, speed_t speed)
    {
        plug_same();
        ASSERT_TRUE(log.wait_for(loop_fn + ": line '" + link + "' reopened, settings applied", 5000));
        EXPECT_EQ(up.load(), 1);
        expect_line_set_up(speed);
    }
    /* Another device behind the name (another pseudo-terminal, as when the
     * name comes back on another program's line): refused and said once,
     * never opened. */
    void expect_other_device_refused(const std::string& loop_fn, const std::atomic<int>& up)
    {
        plug_other();
        const std::string refused = loop_fn + ": line '" + link + "' is another device now (device ";
        ASSERT_TRUE(log.wait_for(refused, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500)); /* two more attempts */
        EXPECT_EQ(log.count(refused), 1);
        EXPECT_EQ(log.count("reopened"), 0);
        EXPECT_EQ(up.load(), 0);
    }
    void plug(int m, int s)
    {
        master = m;
        slave = s;
        path = ttyname(slave);
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    }
    /* A pseudo-terminal on the number the last one had: the kernel gives
     * the lowest free number, so it comes back once the module has closed
     * the old one.  Another process (a test running beside this one) may
     * hold the number for a while: the numbers handed out meanwhile are kept
     * open, so the wanted one is the lowest free when it is let go, and the
     * wait is generous. */
    void plug_same()
    {
        const std::string wanted = path;
        std::vector<int> held;
        for (int tries = 0; tries < 600; tries++) {
            int m, s;
            ASSERT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
            if (wanted == ttyname(s)) {
                for (int fd : held)
                    close(fd);
                return plug(m, s);
            }
            held.push_back(m);
            held.push_back(s);
            if (held.size() > 16) { /* keep a few, give the oldest back */
                close(held[0]);
                close(held[1]);
                held.erase(held.begin(), held.begin() + 2);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (int fd : held)
            close(fd);
        FAIL() << "the pseudo-terminal " << wanted << " did not come back";
    }
    /* A pseudo-terminal on another number than the last one. */
    void plug_other()
    {
        int m, s, m2 = -1, s2 = -1;
        ASSERT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
        if (path == ttyname(s)) {
            ASSERT_EQ(openpty(&m2, &s2, nullptr, nullptr, nullptr), 0);
            std::swap(m, m2);
            std::swap(s, s2);
            close(m2);
            close(s2);
        }
        plug(m, s);
    }
};

#endif
