/* The output device layer: the dv1394 request numbers and the software DV
 * device, driven through the same calls as the output thread uses. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dvdev.h"
#include "dvdev_soft.h"
#include "mono.h"
#include "dvdev_ring.h"
#include "testkit.h"
#include "wakekit.h"

/* The driver's records as a 32-bit build lays them out. */
struct dv1394_init_32 {
    uint32_t api_version, channel, n_frames, format, cip_n, cip_d, syt_offset;
};
struct dv1394_status_32 {
    dv1394_init_32 init;
    int32_t active_frame;
    uint32_t first_clear_frame, n_clear_frames, dropped_frames;
};
static_assert(sizeof(dv1394_init_32) == 28, "32-bit INIT record");
static_assert(sizeof(dv1394_status_32) == 44, "32-bit status record");

static const size_t F = DV_FRAME_SIZE;

/* A call on no device fails with EBADF and touches nothing, like a call on
 * a closed descriptor; a name no class takes opens nothing. */
TEST(DvdevClasses, CallsOnNoDeviceFailWithEbadf)
{
    dv1394_init init = {};
    dv1394_status status = {};
    errno = 0;
    EXPECT_EQ(dvdev_init(nullptr, &init), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(dvdev_get_status(nullptr, &status), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(dvdev_submit_frames(nullptr, 1), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(dvdev_mmap(nullptr, F), MAP_FAILED);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(dvdev_close(nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(dvdev_open(nullptr, nullptr), nullptr);
}

TEST(DvdevRequests, NumbersFollowTheRecordSizes)
{
    /* The well-known values of a 32-bit build. */
    EXPECT_EQ((unsigned long)DV1394_IOC_INIT_FOR(dv1394_init_32), 0x401C2306UL);
    EXPECT_EQ((unsigned long)DV1394_IOC_GET_STATUS_FOR(dv1394_status_32), 0x802C230CUL);
    EXPECT_EQ((unsigned long)DV1394_IOC_SUBMIT_FRAMES, 0x2308UL);
    /* This build uses its native records. */
    EXPECT_EQ((unsigned long)DV1394_IOC_INIT, (unsigned long)_IOW('#', 0x06, dv1394_init));
    EXPECT_EQ((unsigned long)DV1394_IOC_GET_STATUS, (unsigned long)_IOR('#', 0x0C, dv1394_status));
    if (sizeof(long) == 8) {
        EXPECT_EQ(sizeof(dv1394_init), 40u);
        EXPECT_EQ(sizeof(dv1394_status), 56u);
        EXPECT_EQ((unsigned long)DV1394_IOC_INIT, 0x40282306UL);
        EXPECT_EQ((unsigned long)DV1394_IOC_GET_STATUS, 0x8038230CUL);
    }
}

static dv1394_init pal_init(unsigned int n_frames)
{
    dv1394_init init = {};
    init.api_version = DV1394_API_VERSION;
    init.channel = 99;
    init.n_frames = n_frames;
    init.format = DV1394_PAL;
    return init;
}

static off_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

/* Wait up to `ms` for `path` to reach `bytes`. */
static bool wait_size(const std::string& path, off_t bytes, int ms)
{
    for (int i = 0; i < ms / 5; i++) {
        if (file_size(path) >= bytes)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return file_size(path) >= bytes;
}

/* A buffer cleared while the user sleeps in dvring_wait_clear wakes it only
 * once the transport has unlocked the ring: woken while the lock is still
 * held, it would sleep a second time, for the lock, at every frame. */
TEST(DvRing, AClearedBufferWakesTheWaiterOnceTheRingIsUnlocked)
{
    dv_ring ring;
    dvring_setup(&ring);
    dv1394_init init = {};
    init.api_version = DV1394_API_VERSION;
    init.n_frames = 2;
    init.format = DV1394_PAL;
    ASSERT_EQ(dvring_init(&ring, &init), 0);
    ASSERT_EQ(dvring_submit(&ring, 2, nullptr), 0);

    std::atomic<long> sleeps{-1};
    std::atomic<int> clear{-1};
    std::thread user([&] {
        long before = switches_in("/proc/thread-self/status", false);
        clear = dvring_wait_clear(&ring, mono_now_ns() + 60 * 1000000000LL);
        sleeps = switches_in("/proc/thread-self/status", false) - before;
    });
    ASSERT_TRUE(wait_until(
        [&] {
            pthread_mutex_lock(&ring.lock);
            int waiting = ring.user_waiting;
            pthread_mutex_unlock(&ring.lock);
            return waiting == 1;
        },
        20000));
    pthread_mutex_lock(&ring.lock);
    ASSERT_GE(dvring_start_next_locked(&ring), 0);
    dvring_release_locked(&ring);
    /* The transport's work after the release, lock held. */
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dvring_unlock(&ring);
    user.join();
    EXPECT_EQ(clear.load(), 1);
    EXPECT_EQ(sleeps.load(), 1) << "the user slept again after its wake-up";
    dvring_free(&ring);
}

TEST(SoftDevice, InitRefusesWhatTheDriverRefuses)
{
    temp_dir dir;
    struct Case {
        const char* what;
        unsigned int api, n_frames, format;
    } cases[] = {
        {"other API", DV1394_API_VERSION + 1, 3, DV1394_PAL},
        {"NTSC", DV1394_API_VERSION, 3, DV1394_NTSC},
        {"unknown format", DV1394_API_VERSION, 3, 7},
        {"no ring", DV1394_API_VERSION, 0, DV1394_PAL},
        {"one buffer", DV1394_API_VERSION, 1, DV1394_PAL},
        {"too many", DV1394_API_VERSION, DV1394_MAX_FRAMES + 1, DV1394_PAL},
    };
    dvdev* dev = dvdev_open(("file:" + dir.file("out.dv")).c_str(), nullptr);
    ASSERT_NE(dev, nullptr);
    for (const Case& c : cases) {
        dv1394_init init = pal_init(c.n_frames);
        init.api_version = c.api;
        init.format = c.format;
        errno = 0;
        EXPECT_EQ(dvdev_init(dev, &init), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
    /* Nothing works before a good INIT. */
    dv1394_status status;
    EXPECT_EQ(dvdev_get_status(dev, &status), -1);
    EXPECT_EQ(dvdev_submit_frames(dev, 1), -1);
    EXPECT_EQ(dvdev_mmap(dev, F), MAP_FAILED);

    dv1394_init good = pal_init(DV1394_MAX_FRAMES);
    EXPECT_EQ(dvdev_init(dev, &good), 0);
    dv1394_init other = pal_init(2);
    EXPECT_EQ(dvdev_init(dev, &other), -1) << "a ring of another size while one exists";
    EXPECT_EQ(dvdev_mmap(dev, DV1394_MAX_FRAMES * F + 1), MAP_FAILED) << "more than the ring";
    EXPECT_EQ(dvdev_close(dev), 0);
}

TEST(SoftDevice, SendsQueuedFramesInOrderAndCountsDroppedFrames)
{
    temp_dir dir;
    std::string out = dir.file("out.dv");
    dvdev* dev = dvdev_open(("file:" + out).c_str(), nullptr);
    ASSERT_NE(dev, nullptr);
    dv1394_init init = pal_init(3);
    ASSERT_EQ(dvdev_init(dev, &init), 0);
    unsigned char* ring = (unsigned char*)dvdev_mmap(dev, 3 * F);
    ASSERT_NE((void*)ring, MAP_FAILED);

    dv1394_status status;
    ASSERT_EQ(dvdev_get_status(dev, &status), 0);
    EXPECT_EQ(status.n_clear_frames, 3u);
    EXPECT_EQ(status.first_clear_frame, 0u);
    EXPECT_EQ(status.init.n_frames, 3u);
    EXPECT_EQ(dvdev_submit_frames(dev, 4), -1) << "more frames than free buffers";

    /* Five frames, each filled with its own byte, through a ring of three. */
    int sent = 0;
    auto start = std::chrono::steady_clock::now();
    while (sent < 5) {
        ASSERT_EQ(dvdev_get_status(dev, &status), 0);
        ASSERT_EQ(status.dropped_frames, 0u) << "the ring was kept filled";
        if (status.n_clear_frames == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        memset(ring + status.first_clear_frame % 3 * F, 'a' + sent, F);
        ASSERT_EQ(dvdev_submit_frames(dev, 1), 0);
        sent++;
    }
    ASSERT_TRUE(wait_size(out, 5 * F, 5000));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<unsigned char> data = read_file(out);
    ASSERT_EQ(data.size(), 5 * F);
    for (int i = 0; i < 5; i++)
        EXPECT_TRUE(data[i * F] == 'a' + i && data[i * F + F - 1] == 'a' + i) << "frame " << i;
    /* One frame per 40 ms: five frames need at least four periods. */
    EXPECT_GE(seconds, 0.15);

    /* Nothing queued: the clock counts dropped frames, and a status read
     * resets the count. */
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(dvdev_get_status(dev, &status), 0);
    EXPECT_GE(status.dropped_frames, 2u);
    EXPECT_EQ(status.n_clear_frames, 3u);
    EXPECT_EQ(status.active_frame, -1);
    EXPECT_EQ(file_size(out), (off_t)(5 * F)) << "a dropped frame writes nothing";

    EXPECT_EQ(dvdev_munmap(ring, 3 * F), 0);
    EXPECT_EQ(dvdev_close(dev), 0);
}

/* The transmit clock by a given time.  A tick on time that finds the ring
 * dry is a dropped frame; the ticks of a clock whose own thread ran late
 * come one after another (each sends a queued frame) and never count one. */
TEST(SoftDevice, ClockCatchesUpAfterItsOwnLatenessWithoutCountingDrops)
{
    const int64_t MS = 1000000;
    const int NO = DVDEV_SOFT_NO_TICK, ON_TIME = DVDEV_SOFT_TICK, LATE = DVDEV_SOFT_LATE_TICK;
    const struct {
        const char* name;
        std::vector<std::pair<int64_t, int>> calls; /* (now in ms, result) */
        int64_t next_ms;                            /* the next frame time after the calls */
    } cases[] = {
        {"before its time: nothing", {{999, NO}}, 1000},
        {"on time, and up to a period after", {{1000, ON_TIME}, {1040, ON_TIME}, {1119, ON_TIME}, {1119, NO}}, 1120},
        {"woken 150 ms late: four ticks at once, none counting a drop, then on time again",
         {{1150, LATE}, {1150, LATE}, {1150, LATE}, {1150, LATE}, {1150, NO}, {1160, LATE}, {1200, ON_TIME}},
         1240},
        {"woken a whole period late: the missed tick catches up", {{1040, LATE}, {1040, LATE}, {1040, NO}}, 1080},
        {"stopped for over a second: starts afresh", {{2500, LATE}, {2500, NO}, {2540, ON_TIME}}, 2580},
    };
    for (const auto& c : cases) {
        dvdev_soft_clock clock = {1000 * MS, 960 * MS};
        for (const auto& call : c.calls)
            EXPECT_EQ(dvdev_soft_clock_tick(&clock, call.first * MS), call.second) << c.name << ", at " << call.first;
        EXPECT_EQ(clock.next_tick_ns, c.next_ms * MS) << c.name;
    }
}

/* Submit `frames` frames of byte `fill` into the two-buffer `ring` of
 * `dev`, each as soon as a buffer is free. */
static void submit_filled(dvdev* dev, unsigned char* ring, int frames, unsigned char fill)
{
    for (int i = 0; i < frames;) {
        dv1394_status status;
        ASSERT_EQ(dvdev_get_status(dev, &status), 0);
        if (status.n_clear_frames == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        memset(ring + status.first_clear_frame % 2 * F, fill, F);
        ASSERT_EQ(dvdev_submit_frames(dev, 1), 0);
        i++;
    }
}

/* Open, set up, submit `frames` frames of byte `fill`, wait until written,
 * close. */
static void write_frames(const std::string& name, const std::string& path, int frames, unsigned char fill,
                         dvdev_keep* keep)
{
    dvdev* dev = dvdev_open(name.c_str(), keep);
    ASSERT_NE(dev, nullptr);
    dv1394_init init = pal_init(2);
    ASSERT_EQ(dvdev_init(dev, &init), 0);
    unsigned char* ring = (unsigned char*)dvdev_mmap(dev, 2 * F);
    ASSERT_NE((void*)ring, MAP_FAILED);
    off_t before = file_size(path);
    submit_filled(dev, ring, frames, fill);
    EXPECT_TRUE(wait_size(path, (before > 0 ? before : 0) + frames * (off_t)F, 5000));
    dvdev_munmap(ring, 2 * F);
    EXPECT_EQ(dvdev_close(dev), 0);
}

TEST(SoftDevice, RegularFileIsTruncatedOnceAndKeptAcrossRestarts)
{
    temp_dir dir;
    std::string out = dir.file("out.dv");
    std::string junk(1000, 'j');
    ASSERT_TRUE(write_file(out, junk.data(), junk.size()));
    dvdev_keep keep;
    dvdev_keep_init(&keep);
    write_frames("file:" + out, out, 2, 'x', &keep);
    write_frames("file:" + out, out, 1, 'y', &keep); /* a restart of the device */
    std::vector<unsigned char> data = read_file(out);
    ASSERT_EQ(data.size(), 3 * F) << "old content dropped once, nothing lost at the restart";
    EXPECT_EQ(data[0], 'x');
    EXPECT_EQ(data[F], 'x');
    EXPECT_EQ(data[2 * F], 'y');
}

/* The user of a full ring sleeps until the clock's next frame time on its
 * own timer, and finds the buffer the clock freed then: the clock thread,
 * on time, has no user to wake.  Woken at every frame by the clock's
 * thread, the user would cost a wake-up across processors per frame.  A
 * clock late on a loaded machine still wakes it (7 to 13 times in 48 with
 * two busy loops beside it), hence the bound. */
TEST(SoftDevice, TheUserWakesByItselfAtTheFrameTime)
{
    dvdev_keep keep;
    dvdev_keep_init(&keep);
    dvdev* dev = dvdev_open("file:/dev/null", &keep);
    ASSERT_NE(dev, nullptr);
    dv1394_init init = pal_init(2);
    ASSERT_EQ(dvdev_init(dev, &init), 0);
    unsigned char* ring = (unsigned char*)dvdev_mmap(dev, 2 * F);
    ASSERT_NE((void*)ring, MAP_FAILED);
    const int frames = 50;
    int waits = 0;
    for (int i = 0; i < frames; i++) {
        dv1394_status status;
        ASSERT_EQ(dvdev_get_status(dev, &status), 0);
        if (status.n_clear_frames == 0) {
            ASSERT_EQ(dvdev_wait_clear(dev, mono_now_ns() + 5 * 1000000000LL), 1) << "frame " << i;
            waits++;
            ASSERT_EQ(dvdev_get_status(dev, &status), 0);
        }
        memset(ring + status.first_clear_frame % 2 * F, 'a' + i % 26, F);
        ASSERT_EQ(dvdev_submit_frames(dev, 1), 0);
    }
    EXPECT_GE(waits, frames - 2 - 1) << "the ring was full at every frame after the first two";
    EXPECT_LT(keep.user_wakes.load(), waits * 3 / 4) << "the clock's thread woke the user at (nearly) every frame";
    printf("the clock woke the user %ld times in %d waits\n", keep.user_wakes.load(), waits);
    dvdev_munmap(ring, 2 * F);
    EXPECT_EQ(dvdev_close(dev), 0);
    dvdev_keep_release(&keep);
}

/* A recording whose name is taken from under the device, as log rotation
 * or an operator does: renamed, its frames go on into a file made anew at
 * the name; with its directory removed, the device keeps taking frames (the
 * output never stalls for it) until the name can be made again.  Every
 * frame lands whole, and none twice. */
TEST(SoftDevice, RecordingRenamedOrRemovedIsWrittenAnewAtItsName)
{
    temp_dir dir;
    std::string rec = dir.file("rec");
    ASSERT_EQ(mkdir(rec.c_str(), 0755), 0);
    std::string out = rec + "/out.dv", moved = dir.file("out.dv.1");
    log_capture log;
    dvdev* dev = dvdev_open(("file:" + out).c_str(), nullptr);
    ASSERT_NE(dev, nullptr);
    dv1394_init init = pal_init(2);
    ASSERT_EQ(dvdev_init(dev, &init), 0);
    unsigned char* ring = (unsigned char*)dvdev_mmap(dev, 2 * F);
    ASSERT_NE((void*)ring, MAP_FAILED);
    /* `frames` frames of byte `fill`, then until the device has taken all. */
    auto send = [&](int frames, unsigned char fill) {
        submit_filled(dev, ring, frames, fill);
        dv1394_status status;
        for (int waited = 0; waited < 10000; waited++) {
            ASSERT_EQ(dvdev_get_status(dev, &status), 0);
            if (status.n_clear_frames == 2 && status.active_frame == -1)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "the device stopped taking frames";
    };
    auto whole_frames_of = [](const std::string& path, unsigned char fill) {
        std::vector<unsigned char> data = read_file(path);
        if (data.size() % F != 0)
            return -1;
        for (unsigned char byte : data)
            if (byte != fill)
                return -1;
        return (int)(data.size() / F);
    };

    send(3, 'a');
    ASSERT_EQ(rename(out.c_str(), moved.c_str()), 0);
    send(3, 'b');
    EXPECT_EQ(whole_frames_of(moved, 'a'), 3) << "the renamed file keeps what went into it";
    EXPECT_EQ(whole_frames_of(out, 'b'), 3) << "the frames after the rename are at the name";
    EXPECT_EQ(log.count("no longer named the file written"), 1);

    ASSERT_EQ(unlink(out.c_str()), 0);
    ASSERT_EQ(rmdir(rec.c_str()), 0);
    send(4, 'c'); /* nowhere to go: into the removed file, the output going on */
    EXPECT_EQ(log.count("cannot be made again"), 1) << "logged once";
    ASSERT_EQ(mkdir(rec.c_str(), 0755), 0);
    int tries = 0;
    while (file_size(out) <= 0 && tries++ < 100)
        send(1, 'd'); /* the name is tried again a second after it failed */
    EXPECT_GE(whole_frames_of(out, 'd'), 1) << "the name made anew holds whole frames of after it came back";
    EXPECT_EQ(log.count("no longer named the file written"), 2);

    dvdev_munmap(ring, 2 * F);
    EXPECT_EQ(dvdev_close(dev), 0);
}

TEST(SoftDevice, MissingDirectoryOrFifoWithoutReaderFailsToOpen)
{
    temp_dir dir;
    errno = 0;
    EXPECT_EQ(dvdev_open(("file:" + dir.file("no/such/dir.dv")).c_str(), nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    errno = 0;
    EXPECT_EQ(dvdev_open(("file:" + fifo).c_str(), nullptr), nullptr);
    EXPECT_EQ(errno, ENXIO);
    /* A plain path is the dv1394 driver's, never a file of ours. */
    EXPECT_EQ(dvdev_open(dir.file("dv1394").c_str(), nullptr), nullptr);
    EXPECT_EQ(file_size(dir.file("dv1394")), -1);
}

TEST(SoftDevice, FifoTakesWholeFramesAndStallsWhenTheReaderStopsOrLeaves)
{
    temp_dir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    dvdev* dev = dvdev_open(("file:" + fifo).c_str(), nullptr);
    ASSERT_NE(dev, nullptr);
    dv1394_init init = pal_init(3);
    ASSERT_EQ(dvdev_init(dev, &init), 0);
    unsigned char* ring = (unsigned char*)dvdev_mmap(dev, 3 * F);
    ASSERT_NE((void*)ring, MAP_FAILED);

    /* The reader reads nothing: the device writes whole frames until the
     * pipe is full, holds frames for a late reader until it has five seconds
     * of stream, then frees no more buffers. */
    dv1394_status status = {};
    int submitted = 0;
    for (int i = 0; i < 400; i++) { /* 2 s at most without a free buffer */
        ASSERT_EQ(dvdev_get_status(dev, &status), 0);
        if (status.n_clear_frames != 0) {
            memset(ring + status.first_clear_frame % 3 * F, 'a' + submitted % 26, F);
            ASSERT_EQ(dvdev_submit_frames(dev, 1), 0);
            submitted++;
            i = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(status.n_clear_frames, 0u) << "stalled";
    int unread = 0;
    ASSERT_EQ(ioctl(reader, FIONREAD, &unread), 0);
    EXPECT_GT(unread, 0);
    EXPECT_EQ(unread % F, 0u) << "only whole frames in the pipe";
    EXPECT_EQ(submitted, 125 + 3) << "five seconds of stream in the pipe and held by the device for a late "
                                     "reader; the rest waits in the device's ring";

    /* The reader drains the pipe: the queued frames follow, in order. */
    std::vector<unsigned char> got;
    unsigned char buf[65536];
    for (int i = 0; i < 400 && got.size() < (size_t)submitted * F; i++) {
        ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(got.size(), (size_t)submitted * F);
    for (int i = 0; i < submitted; i++)
        EXPECT_EQ(got[i * F + F / 2], 'a' + i % 26) << "frame " << i;

    /* The reader leaves: writes fail (no SIGPIPE reaches this process, whose
     * SIGPIPE disposition is the default) and the device stalls. */
    for (int i = 0; i < 200 && status.n_clear_frames != 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(dvdev_get_status(dev, &status), 0);
    }
    ASSERT_EQ(status.n_clear_frames, 3u);
    close(reader);
    ASSERT_EQ(dvdev_submit_frames(dev, 3), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(dvdev_get_status(dev, &status), 0);
    EXPECT_EQ(status.n_clear_frames, 0u);
    dvdev_munmap(ring, 3 * F);
    EXPECT_EQ(dvdev_close(dev), 0);
}

/* Read what is in the pipe now; 0 bytes with `eof` set when the pipe has no
 * writer left. */
static std::vector<unsigned char> drain(int reader, bool* eof)
{
    std::vector<unsigned char> got;
    unsigned char buf[65536];
    *eof = false;
    for (;;) {
        ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0) {
            got.insert(got.end(), buf, buf + n);
            continue;
        }
        *eof = n == 0;
        return got;
    }
}

TEST(SoftDevice, FifoViewerSeesADeviceRestartAsAPauseNotAnEnd)
{
    temp_dir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    dvdev_keep keep;
    dvdev_keep_init(&keep);
    write_frames("file:" + fifo, fifo, 0, 0, &keep); /* open and close: a restart */
    bool eof = false;
    std::vector<unsigned char> got = drain(reader, &eof);
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(eof) << "the viewer is not told the stream ended";

    /* Frames after the restart follow in the same stream. */
    dvdev* dev = dvdev_open(("file:" + fifo).c_str(), &keep);
    ASSERT_NE(dev, nullptr);
    dv1394_init init = pal_init(2);
    ASSERT_EQ(dvdev_init(dev, &init), 0);
    unsigned char* ring = (unsigned char*)dvdev_mmap(dev, 2 * F);
    ASSERT_NE((void*)ring, MAP_FAILED);
    memset(ring, 'z', F);
    ASSERT_EQ(dvdev_submit_frames(dev, 1), 0);
    for (int i = 0; i < 200 && got.size() < F; i++) {
        std::vector<unsigned char> more = drain(reader, &eof);
        got.insert(got.end(), more.begin(), more.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(got.size(), F);
    EXPECT_EQ(got[F - 1], 'z');
    dvdev_munmap(ring, 2 * F);
    EXPECT_EQ(dvdev_close(dev), 0);

    /* The viewer leaves while the device is closed: the next open finds no
     * reader, as a first open would. */
    close(reader);
    errno = 0;
    EXPECT_EQ(dvdev_open(("file:" + fifo).c_str(), &keep), nullptr);
    EXPECT_EQ(errno, ENXIO);
    dvdev_keep_release(&keep);
}
