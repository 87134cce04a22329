/* The FireWire output device over the real libiec61883, with the bus
 * stand-in (support/fwbus.cpp) linked ahead of libraw1394.  The packets the
 * stand-in captured are judged here from the bytes alone: CIP headers, data
 * block counter, the SYT time stamp on the first packet of every frame, and
 * each frame's blocks reassembled (every block carries its frame number and
 * block number). */
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dvdev.h"
#include "dvdev_fw.h"
#include "testkit.h"

static const size_t F = DV_FRAME_SIZE;
// A PAL frame is 300 blocks of 480 bytes, 144000 in all; paint_frame writes this many blocks, so
// it must match DV_FRAME_SIZE.
static const int BLOCKS = 300;

// Result 1 is a name taken, -1 a name that begins with "fw:" but is malformed or out of range, and
// 0 a name of another kind of device. A name without a channel gets 63.
TEST(FireWireName, CardAndChannel)
{
    struct Case {
        const char* name;
        int result, port, channel;
    } cases[] = {
        {"fw:0", 1, 0, 63},       {"fw:1:63", 1, 1, 63}, {"fw:2:0", 1, 2, 0},  {"fw:10:7", 1, 10, 7},
        {"fw:", -1, 0, 0},        {"fw:x", -1, 0, 0},    {"fw:1:64", -1, 0, 0}, {"fw:1:", -1, 0, 0},
        {"fw:-1", -1, 0, 0},      {"fw:1:2:3", -1, 0, 0}, {"fw:0x", -1, 0, 0}, {"fw:99999999999999999999", -1, 0, 0},
        {"/dev/dv1394/0", 0, 0, 0}, {"file:/tmp/x", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Neither -7 is a valid result, so an output left unset by a successful parse shows up in
        // the checks below.
        int port = -7, channel = -7;
        EXPECT_EQ(dvdev_fw_name(c.name, &port, &channel), c.result) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(port, c.port) << c.name;
            EXPECT_EQ(channel, c.channel) << c.name;
        }
    }
}

/* ---- the judge ---- */

struct packet {
    uint32_t len;
    uint8_t tag, sy, channel, session;
    std::vector<unsigned char> data;
};

// Each record is a 12-byte header (length, four bytes skipped here, then tag, sy, channel,
// session) followed by `len` bytes of packet. A data packet of 488 and an empty one of 8 thus make
// a file of 520 bytes. A record cut short at the end of the file is left out.
static std::vector<packet> read_capture(const std::string& path)
{
    std::vector<unsigned char> bytes = read_file(path);
    std::vector<packet> packets;
    size_t at = 0;
    while (at + 12 <= bytes.size()) {
        packet p;
        memcpy(&p.len, &bytes[at], 4);
        p.tag = bytes[at + 8];
        p.sy = bytes[at + 9];
        p.channel = bytes[at + 10];
        p.session = bytes[at + 11];
        if (at + 12 + p.len > bytes.size())
            break; /* the stand-in is still writing this one */
        p.data.assign(bytes.begin() + at + 12, bytes.begin() + at + 12 + p.len);
        packets.push_back(p);
        at += 12 + p.len;
    }
    return packets;
}

// Bus quadlets are big-endian, whatever the host. The caller makes sure that four bytes exist at
// `at`.
static uint32_t quadlet(const std::vector<unsigned char>& d, size_t at)
{
    return (uint32_t)d[at] << 24 | (uint32_t)d[at + 1] << 16 | (uint32_t)d[at + 2] << 8 | d[at + 3];
}

/* What the bus carried: the frames (their numbers) whole and in order, or
 * the first fault found. */
struct verdict {
    // Empty means no fault; `frames` then lists every completed frame, and a frame sent twice is
    // in it twice.
    std::string fault;
    std::vector<uint32_t> frames;
};

/* A packet's marks sit in its second DIF block, which is never a sound
 * block (those are the 7th, 23rd, ... of each 150), so a repeat that goes
 * out silenced keeps them. */
static const size_t MARK = 80;

// The id is in host byte order, as paint_frame copied it; memcpy also spares any need for
// alignment.
static uint32_t block_frame(const unsigned char* b)
{
    uint32_t id;
    memcpy(&id, b + MARK, 4);
    return id;
}

// Low byte first: block 299 is stored as 0x2B, 0x01.
static int block_number(const unsigned char* b)
{
    return b[MARK + 4] | b[MARK + 5] << 8;
}

// Walks the packets once and stops at the first fault. Two counters carry over from packet to
// packet: the DBC expected next and the block expected next. Neither is reset when the session
// changes, so a device closed and opened again must go on with the same DBC and must not leave a
// frame cut. A frame still incomplete when the capture ends is no fault; it is just not listed.
static verdict judge(const std::vector<packet>& packets, int channel)
{
    verdict v;
    int dbc = -1; /* DBC the next data packet must carry */
    std::vector<size_t> empties_waiting;
    uint32_t frame = 0;
    int next_block = -1; /* -1: before the first time stamp */
    for (size_t i = 0; i < packets.size() && v.fault.empty(); i++) {
        const packet& p = packets[i];
        std::string where = "packet " + std::to_string(i) + ": ";
        // 488 is the 8-byte CIP header plus one block, 8 the header alone. Checking this first
        // keeps the quadlet reads below inside the packet.
        if (p.len != 488 && p.len != 8) {
            v.fault = where + "length " + std::to_string(p.len);
            break;
        }
        uint32_t q0 = quadlet(p.data, 0), q1 = quadlet(p.data, 4);
        if (p.tag != 1 || p.channel != channel || (q0 >> 16 & 0xff) != 0x78 || (q1 >> 16) != 0x8080) {
            v.fault = where + "tag, channel or CIP header (DBS 120, FMT DV, PAL) wrong";
            break;
        }
        int this_dbc = (int)(q0 & 0xff);
        unsigned syt = q1 & 0xffff;
        // An empty packet carries the DBC of the data packet to come and does not advance it, so
        // `dbc` stays as it is.
        if (p.len == 8) {
            if (syt != 0xffff)
                v.fault = where + "time stamp on an empty packet";
            if (dbc >= 0 && this_dbc != dbc)
                v.fault = where + "empty packet's DBC is not the next data packet's";
            continue;
        }
        if (dbc >= 0 && this_dbc != dbc) {
            v.fault = where + "DBC " + std::to_string(this_dbc) + " after " + std::to_string((dbc + 255) & 0xff);
            break;
        }
        // The count wraps at 256 while a frame has 300 blocks, so it does not start again with
        // each frame: after a frame that began at 0, the next begins at 300 - 256 = 44.
        dbc = (this_dbc + 1) & 0xff;
        const unsigned char* block = p.data.data() + 8;
        int number = block_number(block);
        // Time stamp and block 0 must come together: either one without the other is a fault.
        if ((syt != 0xffff) != (number == 0)) {
            v.fault = where + (syt != 0xffff ? "time stamp on block " + std::to_string(number)
                                             : std::string("frame start without a time stamp"));
            break;
        }
        if (syt != 0xffff) {
            // After a complete frame next_block is 0, and before the first stamp it is -1; a value
            // above 0 means that a new frame began before the last one was finished.
            if (next_block > 0)
                v.fault = where + "frame " + std::to_string(frame) + " cut at block " + std::to_string(next_block);
            frame = block_frame(block);
            next_block = 0;
        }
        // Blocks ahead of the first time stamp belong to a frame whose start was not seen, so
        // their order is not checked.
        if (next_block < 0)
            continue;
        if (block_frame(block) != frame || number != next_block) {
            v.fault = where + "block " + std::to_string(number) + " of frame " +
                      std::to_string(block_frame(block)) + " inside frame " + std::to_string(frame);
            break;
        }
        // Only the 300th block in sequence completes a frame. With next_block back at 0, the next
        // data packet must be a block 0, and by the check above it must carry a stamp.
        if (++next_block == BLOCKS) {
            v.frames.push_back(frame);
            next_block = 0;
        }
    }
    return v;
}

/* Frame `id`: every 480-byte block carries the id and its number. */
static void paint_frame(unsigned char* frame, uint32_t id)
{
    for (int b = 0; b < BLOCKS; b++) {
        unsigned char* block = frame + (size_t)b * 480;
        // The fill differs from block to block and from frame to frame: block 0 of frame 1 is all
        // 7, block 1 all 8. It has to come before the marks, which it would otherwise overwrite.
        memset(block, (int)(id * 7 + b) & 0xff, 480);
        memcpy(block + MARK, &id, 4);
        block[MARK + 4] = b & 0xff;
        block[MARK + 5] = b >> 8;
    }
}

/* ---- the station side ---- */

struct bus_fixture : ::testing::Test {
    // Declared first because the initializers of both paths below use it.
    temp_dir dir;
    std::string capture = dir.file("bus.cap");
    std::string control = dir.file("control");

    // The variables are set before a test body opens a device, and overwritten each time so that
    // every test has a capture and control file of its own.
    void SetUp() override
    {
        ASSERT_TRUE(write_file(control, "", 0));
        setenv("KV_FWBUS_CAPTURE", capture.c_str(), 1);
        setenv("KV_FWBUS_CONTROL", control.c_str(), 1);
        setenv("KV_FWBUS_PORTS", "2", 1);
    }
    // Appends, so commands given in quick succession all stay in the file; fclose flushes the line
    // out before the test goes on.
    void command(const std::string& line)
    {
        FILE* f = fopen(control.c_str(), "a");
        ASSERT_TRUE(f);
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
};

/* An open device with its ring mapped, fed like the output thread feeds it. */
struct station {
    dvdev* dev = nullptr;
    unsigned n = 0;
    // MAP_FAILED marks "not mapped", which lets close() run after an open that failed halfway.
    unsigned char* map = (unsigned char*)MAP_FAILED;
    unsigned dropped = 0;

    // On failure it leaves what was already opened in place for close() or the destructor to
    // release.
    bool open(const char* name, unsigned frames)
    {
        dev = dvdev_open(name, nullptr);
        if (!dev)
            return false;
        dv1394_init init = {};
        init.api_version = DV1394_API_VERSION;
        init.n_frames = n = frames;
        init.format = DV1394_PAL;
        if (dvdev_init(dev, &init) != 0)
            return false;
        map = (unsigned char*)dvdev_mmap(dev, n * F);
        return map != MAP_FAILED;
    }
    /* Fill and submit every clear buffer with the next ids (<= last); -1 when
     * a call fails. */
    int feed(uint32_t* next_id, uint32_t last)
    {
        dv1394_status st;
        if (dvdev_get_status(dev, &st) != 0)
            return -1;
        // Summed over all calls of feed; a test that reads the status directly does not add to it.
        dropped += st.dropped_frames;
        for (unsigned i = 0; i < st.n_clear_frames && *next_id <= last; i++) {
            // The clear buffers follow one another around the ring: with n = 6, first_clear_frame
            // 4 and three clear, buffers 4, 5 and 0 are filled. Painting comes before the submit,
            // since a submitted buffer belongs to the device.
            paint_frame(map + (size_t)((st.first_clear_frame + i) % n) * F, (*next_id)++);
            if (dvdev_submit_frames(dev, 1) != 0)
                return -1;
        }
        return 0;
    }
    /* Feed for `ms` milliseconds. */
    int run(uint32_t* next_id, uint32_t last, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The 3 ms pause is short against the 40 ms frame period, so a freed buffer is refilled
        // long before the ring runs dry.
        while (std::chrono::steady_clock::now() < end) {
            if (feed(next_id, last) != 0)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return 0;
    }
    // Unmaps before closing the device, and resets both members so that a second call does
    // nothing.
    void close()
    {
        if (map != MAP_FAILED)
            dvdev_munmap(map, n * F);
        map = (unsigned char*)MAP_FAILED;
        if (dev)
            dvdev_close(dev);
        dev = nullptr;
    }
    // A failed ASSERT leaves the test early; without this the device would stay open and later
    // opens would get EBUSY.
    ~station() { close(); }
};

TEST_F(bus_fixture, FramesGoOutOnceInOrderAndTheLastRepeatsWhenNoneIsSubmitted)
{
    station s;
    ASSERT_TRUE(s.open("fw:1:5", 6));
    uint32_t next = 1;
    /* 40 frames take 1.6 s of bus time; feeding stops after them. */
    ASSERT_TRUE(wait_until([&] { return s.feed(&next, 40) != 0 || next > 40; }, 10000));
    // Taken before the pause, because the feed after it adds the drops of the idle time. That feed
    // submits nothing, as `next` is already 41.
    unsigned dropped_while_fed = s.dropped;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_EQ(s.feed(&next, 40), 0);
    EXPECT_GT(s.dropped, 0u) << "frame periods without a frame are dropped frames";
    s.close();

    verdict v = judge(read_capture(capture), 5);
    ASSERT_EQ(v.fault, "");
    // The 40 frames submitted and at least two repeats of the last.
    ASSERT_GE(v.frames.size(), 42u);
    for (uint32_t i = 0; i < 40; i++)
        ASSERT_EQ(v.frames[i], i + 1) << "frame " << i;
    for (size_t i = 40; i < v.frames.size(); i++)
        EXPECT_EQ(v.frames[i], 40u) << "the last frame again";
    EXPECT_EQ(dropped_while_fed, 0u) << "a fed ring drops nothing (rerun alone if the machine was very loaded)";
}

TEST_F(bus_fixture, EveryFrameStartsOnItsTimeStampThroughRestarts)
{
    uint32_t next = 1;
    // Feeding lasts 170, 207, 244, 281 and 318 ms; against a 40 ms period these end 10, 7, 4, 1
    // and 38 ms into one. The ids run on from session to session.
    for (int session = 0; session < 5; session++) {
        station s;
        ASSERT_TRUE(s.open("fw:0", 3)) << "session " << session;
        /* Stop at varied points inside a frame. */
        ASSERT_EQ(s.run(&next, 100000, 170 + 37 * session), 0);
        s.close();
    }
    verdict v = judge(read_capture(capture), 63);
    ASSERT_EQ(v.fault, "");
    ASSERT_GE(v.frames.size(), 10u);
    // Equal numbers are repeats, and gaps are allowed for frames still queued at a close; only
    // going backwards is wrong.
    for (size_t i = 1; i < v.frames.size(); i++)
        EXPECT_GE(v.frames[i], v.frames[i - 1]) << "frames keep their order";
}

TEST_F(bus_fixture, StalledBusFillsTheRingAndResetBusGoesOn)
{
    station s;
    ASSERT_TRUE(s.open("fw:0", 6)); /* 200 ms of frames queued: a slow feeder drops nothing */
    uint32_t next = 1;
    ASSERT_EQ(s.run(&next, 100000, 300), 0);
    command("stall");
    // Six buffers hold 240 ms of stream, so 300 ms is enough to see the ring full before
    // `stalled_at` is taken.
    ASSERT_EQ(s.run(&next, 100000, 300), 0);
    dv1394_status st;
    ASSERT_EQ(dvdev_get_status(s.dev, &st), 0);
    uint32_t stalled_at = next;
    ASSERT_EQ(s.run(&next, 100000, 300), 0);
    EXPECT_EQ(next, stalled_at) << "no buffer is freed while the bus takes nothing";
    EXPECT_EQ(dvdev_get_status(s.dev, &st), 0);
    EXPECT_EQ(st.n_clear_frames, 0u);

    command("run");
    command("reset");
    ASSERT_EQ(s.run(&next, 100000, 400), 0);
    EXPECT_GT(next, stalled_at + 5) << "frames go out again after a stall and a bus reset";
    s.close();
    verdict v = judge(read_capture(capture), 63);
    EXPECT_EQ(v.fault, "");
    // Stricter than in the restart test: the ring stayed fed and the device open, so each number
    // must follow the last by exactly one, across the stall and the reset too.
    for (size_t i = 1; i < v.frames.size(); i++)
        EXPECT_EQ(v.frames[i], v.frames[i - 1] + 1) << "nothing lost or repeated";
}

TEST_F(bus_fixture, CardGoneFailsTheCallsAndTheOpenUntilItIsBack)
{
    station s;
    ASSERT_TRUE(s.open("fw:0", 3));
    uint32_t next = 1;
    ASSERT_EQ(s.run(&next, 100000, 200), 0);
    command("unplug");
    dv1394_status st;
    // The loss of the card may take a moment to reach the device, so the status is polled until it
    // fails.
    ASSERT_TRUE(wait_until([&] { return dvdev_get_status(s.dev, &st) != 0; }, 5000));
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(dvdev_submit_frames(s.dev, 1), 0);
    s.close();
    EXPECT_EQ(dvdev_open("fw:0", nullptr), nullptr) << "no card, no device";
    EXPECT_EQ(dvdev_open("fw:2", nullptr), nullptr) << "no such card";
    command("plug");
    station again;
    ASSERT_TRUE(again.open("fw:0", 3));
    // Card 1 exists, as the fixture sets up two ports; it is refused only because `again` holds
    // card 0.
    EXPECT_EQ(dvdev_open("fw:1", nullptr), nullptr) << "one FireWire device at a time";
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(again.run(&next, 100000, 300), 0);
    again.close();
    // Only the fault is checked, not the frame numbers, since frames queued when the card went may
    // be missing.
    EXPECT_EQ(judge(read_capture(capture), 63).fault, "");
}
