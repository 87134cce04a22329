/*
 * test_control.cpp -- the control socket's module: who may connect, the
 * requests going through the state controller's request functions with
 * their log lines, the status of a block on air, and the thread on a real
 * socket (a stale socket replaced, a live one refused, watch lines in
 * order, a stuck client dropped while another is served).
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "control.h"
#include "korvane.h"
#include "schd.h"
#include "statectl.h"
#include "testkit.h"

namespace {

// Every test drives the control module through this one shared instance_item, so each begins with
// set_defaults to wipe what the one before left. The early tests call the module's functions
// directly with made-up peers, requests and clock readings, and read back the reply, the
// instance's flags and the captured log. The socket tests open the real socket, start the thread
// and talk to it as ordinary clients, reading one line at a time.
instance_item inst;

// Lets a test look fields up by name whatever their order. A name that is not among the fields
// also reads as "", because operator[] inserts an empty string, and of two fields with the same
// name the later one wins.
std::map<std::string, std::string> as_map(const ctl_fields& fields)
{
    std::map<std::string, std::string> m;
    for (const ctl_field& f : fields)
        m[f.name] = f.value;
    return m;
}

// Builds an already parsed request with status CTL_OK, so the tests that use it do not depend on
// the text parser.
ctl_request request(int command, bool json = false)
{
    return ctl_request{command, CTL_OK, json, ""};
}

// The order is uid, gid, pid, name; the uid, pid and name come back in the expected log lines.
const control_peer ops = {1000, 1000, 42, "ops"};

/* A connected client of the socket at `path`; -1 when it cannot connect. */
int connect_to(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, (const sockaddr*)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // A reply that never comes ends the read after 20 seconds, so the test fails instead of
    // hanging.
    timeval tv = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

/* One line from `fd` (without its line feed); "" at the end or a time-out. */
std::string read_line(int fd)
{
    // Reading byte by byte leaves whatever follows the line feed in the socket for the next call.
    // That matters for a watcher, whose lines may arrive several at once. A line cut off by the
    // end or a time-out is returned as far as it got.
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '\n')
            return line;
        line += c;
    }
    return line;
}

// The text must carry its own line feed, and no earlier line may still be unread on fd, or that
// line would be taken for the reply. MSG_NOSIGNAL turns a closed peer into a failed expectation
// instead of a SIGPIPE that kills the test program.
std::string ask(int fd, const std::string& text)
{
    EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
    return read_line(fd);
}

} // namespace

TEST(Control, WhoMayConnect)
{
    const gid_t korvane = 120, other = 130;
    // The wanted group stands second, so a check that looked at the first entry alone would fail.
    const gid_t in_group[] = {other, korvane};
    const gid_t elsewhere[] = {other};
    const struct {
        const char* name;
        control_peer peer;
        const gid_t* groups;
        int ngroups;
        int allowed;
    } cases[] = {
        {"root", {0, 0, 1, "root"}, nullptr, 0, 1},
        {"the same user", {500, 999, 1, "korvane"}, nullptr, 0, 1},
        {"the group as its own", {1000, korvane, 1, "ops"}, nullptr, 0, 1},
        {"the group as a supplementary one", {1000, 1000, 1, "ops"}, in_group, 2, 1},
        {"another user of other groups", {1001, 1001, 1, "guest"}, elsewhere, 1, 0},
        {"nobody", {65534, 65534, 1, "nobody"}, nullptr, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(control_peer_allowed(c.peer, c.groups, c.ngroups, 500, korvane), c.allowed) << c.name;
}

TEST(Control, RequestsGoThroughTheControllerAndAreLogged)
{
    // The flags are pointers into inst, which stay valid across the rounds because set_defaults
    // works on the same object in place.
    const struct {
        int command;
        std::atomic<int>* flag;
        const char* line;
    } cases[] = {
        {CTL_PLAY, &inst.f_play, "loop_control: play by control (user 'ops', uid 1000, pid 42) at 1797300000.480000"},
        {CTL_STOP, &inst.f_stop, "loop_control: stop by control (user 'ops', uid 1000, pid 42) at 1797300000.480000"},
        {CTL_ABORT, &inst.f_emergency,
         "loop_control: abort by control (user 'ops', uid 1000, pid 42) at 1797300000.480000"},
        {CTL_CUE_NOW, &inst.f_cue_now,
         "loop_control: cue-now by control (user 'ops', uid 1000, pid 42) at 1797300000.480000"},
    };
    // The first pair is seconds and microseconds, which the log joins as 1797300000.480000.
    const clock_reading now = {{1797300000, 480000}, 5000};
    for (const auto& c : cases) {
        set_defaults(&inst);
        inst.schd_state = SCHD_CUE_DONE;
        log_capture log;
        std::string reply = control_answer(&inst, request(c.command), ops, now);
        EXPECT_EQ(reply, std::string("OK ") + ctlproto_command_name(c.command) + " asked state=\"CUE DONE\"");
        EXPECT_EQ(c.flag->load(), 1) << reply;
        // With the flags reset each round, a sum of 1 together with the check above shows that the
        // request raised its own flag and none of the other three.
        EXPECT_EQ(inst.f_play + inst.f_stop + inst.f_emergency + inst.f_cue_now, 1) << reply;
        EXPECT_EQ(inst.statectl.last_request_by.load(), PLAY_BY_CONTROL);
        // Each of the four requests records who asked last, but play alone sets play_by; stop,
        // abort and cue-now leave it at PLAY_BY_NONE.
        EXPECT_EQ(inst.play_by.load(), c.flag == &inst.f_play ? PLAY_BY_CONTROL : PLAY_BY_NONE);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
    /* refused and read-only requests raise nothing */
    set_defaults(&inst);
    log_capture log;
    EXPECT_EQ(control_answer(&inst, ctl_request{CTL_NONE, CTL_ERR_UNKNOWN, true, "go"}, ops, now),
              "{\"ok\":false,\"error\":\"unknown command 'go' (try help)\"}");
    // rfind with position 0 can match only at the start, so a result of 0 means the reply begins
    // with this text.
    EXPECT_EQ(control_answer(&inst, request(CTL_STATUS), ops, now).rfind("OK status instance=0 state=IDLE", 0), 0u);
    EXPECT_EQ(inst.f_play + inst.f_stop + inst.f_emergency + inst.f_cue_now, 0);
    EXPECT_TRUE(log.lines().empty());
    /* reload makes the schedule file count as changed */
    inst.reloader.file_stat_loaded.mtime = 1234;
    EXPECT_EQ(control_answer(&inst, request(CTL_RELOAD), ops, now), "OK reload asked");
    EXPECT_EQ(inst.reloader.file_stat_loaded.mtime.load(), 0);
    EXPECT_TRUE(log.contains("loop_control: reload by control (user 'ops', uid 1000, pid 42) at 1797300000.480000"));
}

TEST(Control, StatusOfABlockOnAir)
{
    set_defaults(&inst);
    inst.cfg_instance_no = 4;
    schd_event_item events[3] = {};
    snprintf(events[0].id, sizeof events[0].id, "spot_a");
    snprintf(events[1].id, sizeof events[1].id, "spot_b");
    snprintf(events[1].title, sizeof events[1].title, "Second \"spot\"");
    events[1].tc = 50;
    snprintf(events[2].id, sizeof events[2].id, "spot_c");
    schd_block_item blocks[3] = {};
    const long T = 1797300000;
    // The starts are deliberately out of array order: block 42 begins half an hour after block 40,
    // and block 41 a full hour after it. The next block must therefore be found by time and not by
    // index.
    const long starts[] = {T, T + 3600, T + 1800};
    for (int i = 0; i < 3; i++) {
        blocks[i].sys_id = 40 + i;
        snprintf(blocks[i].title, sizeof blocks[i].title, "Block %d", i);
        blocks[i].start.tv_sec = starts[i];
        blocks[i].end.tv_sec = starts[i] + 600;
        blocks[i].events = events;
        blocks[i].events_count = 3;
    }
    inst.blocks = blocks;
    inst.blocks_count = 3;
    inst.current_block = &blocks[0];
    std::atomic<int> remain[3], length[3];
    // The first event has run out, the second has 30 frames left and the third 25, which add up to
    // the 55 of playback_remain. At 25 frames a second 55 reads 00:00:02:05, 30 reads 00:00:01:05,
    // and the length of 75 reads 00:00:03:00.
    remain[0] = 0;
    remain[1] = 30;
    remain[2] = 25;
    for (auto& l : length)
        l = 25;
    inst.event_remain = remain;
    inst.event_length = length;
    inst.events_cued = 3;
    inst.playback_length = 75;
    inst.playback_remain = 55;
    inst.schd_state = SCHD_PLAYBACK;
    inst.f_switch_TO_ME = 1;
    inst.dvout_active = 1;
    inst.dvout_state_txt = "RUN";
    inst.dvout_dropped_frames = 3;
    inst.switcher_line_up = 1;
    // The detector's line is up but the detector is switched off, and the status must then say
    // DIS.
    inst.f_extcmd_enabled = 0;
    inst.extcmd_line_up = 1;

    auto s = as_map(control_status(&inst, {{T + 10, 0}, 0}));
    EXPECT_EQ(s["instance"], "4");
    EXPECT_EQ(s["state"], "PLAYBACK");
    EXPECT_EQ(s["block"], "40");
    EXPECT_EQ(s["title"], "Block 0");
    EXPECT_EQ(s["events"], "3");
    EXPECT_EQ(s["length"], "00:00:03:00");
    EXPECT_EQ(s["left"], "00:00:02:05");
    EXPECT_EQ(s["event"], "2"); /* the first event with frames left */
    EXPECT_EQ(s["clip"], "spot_b");
    EXPECT_EQ(s["event_title"], "Second \"spot\"");
    EXPECT_EQ(s["event_tc"], "00:00:02:00");
    EXPECT_EQ(s["event_left"], "00:00:01:05");
    EXPECT_EQ(s["on_air"], "yes");
    EXPECT_EQ(s["device"], "OK");
    EXPECT_EQ(s["device_state"], "RUN");
    EXPECT_EQ(s["dropped"], "3");
    EXPECT_EQ(s["switcher"], "ENA");
    EXPECT_EQ(s["detector"], "DIS");
    EXPECT_EQ(s["next"], "42"); /* the earliest start after the current block's */

    /* idle without a block: no block, no event, the time left empty */
    inst.current_block = nullptr;
    inst.schd_state = SCHD_IDLE;
    inst.switcher_line_up = 0;
    // f_switch_TO_ME, playback_remain and the event arrays still hold their values from the block
    // on air, so the empty fields and "no" show that leftovers are not reported. Without a current
    // block the next one is sought from the clock: at T - 100 that is block 40, starting at T.
    s = as_map(control_status(&inst, {{T - 100, 0}, 0}));
    EXPECT_EQ(s["block"], "");
    EXPECT_EQ(s["event"], "");
    EXPECT_EQ(s["left"], "");
    EXPECT_EQ(s["on_air"], "no");
    EXPECT_EQ(s["switcher"], "DWN");
    EXPECT_EQ(s["next"], "40");
    // The arrays are locals of this test while inst outlives it, so the pointers must be cleared
    // before they dangle.
    inst.blocks = nullptr;
    inst.blocks_count = 0;
    inst.event_remain = nullptr;
    inst.event_length = nullptr;
}

// Gives each socket test a fresh directory and an instance configured to listen there. The stop in
// TearDown also runs when an ASSERT has left the test early, so the thread does not carry on into
// the next test, and it comes before the directory member is destroyed.
class ControlSocket : public ::testing::Test {
  protected:
    temp_dir dir;
    std::string path;
    void SetUp() override
    {
        set_defaults(&inst);
        path = dir.file("1.sock");
        // The %d goes into the setting as it stands, since it is passed as an argument and not as
        // the format. The module fills in the instance number, which makes the name 1.sock, the
        // same as path.
        snprintf(inst.cfg_control_socket, sizeof inst.cfg_control_socket, "%s", dir.file("%d.sock").c_str());
        inst.cfg_instance_no = 1;
    }
    void TearDown() override { stop_control(&inst); }
};

TEST_F(ControlSocket, AStaleSocketIsReplacedALiveOneRefusesTheStart)
{
    /* a socket file left by a run that crashed */
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(stale, (const sockaddr*)&addr, sizeof addr), 0);
    // Closing a bound Unix socket does not remove its file, so this leaves a path that nobody
    // answers on.
    close(stale);
    log_capture log;
    ASSERT_EQ(control_open(&inst), 1);
    EXPECT_TRUE(log.contains("control: stale socket '" + path + "' replaced"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, getegid());
    ASSERT_TRUE(start_control(&inst));

    /* a second instance on it is refused, and the first one goes on */
    static instance_item second;
    set_defaults(&second);
    // This path has no %d, so the second instance aims at the very socket the first one serves.
    snprintf(second.cfg_control_socket, sizeof second.cfg_control_socket, "%s", path.c_str());
    EXPECT_EQ(control_open(&second), 0);
    EXPECT_EQ(second.control, nullptr);
    int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    // instance=1 in the reply shows that the refused open neither removed the file nor took the
    // socket over.
    EXPECT_EQ(ask(fd, "status\n").rfind("OK status instance=1 ", 0), 0u);
    close(fd);

    stop_control(&inst);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file outlives the stop";
}

TEST_F(ControlSocket, WatchersHearEveryChangeInOrderAndAStuckClientIsDropped)
{
    ASSERT_EQ(control_open(&inst), 1);
    ASSERT_TRUE(start_control(&inst));
    int watcher = connect_to(path), other = connect_to(path), stuck = connect_to(path);
    ASSERT_GE(watcher, 0);
    // The answer must be read before any state changes: it proves the watcher is registered, so no
    // change can slip by unheard.
    EXPECT_EQ(ask(watcher, "watch\n"), "OK watching state=IDLE");
    const int states[] = {SCHD_CUE_INIT, SCHD_CUE_DONE, SCHD_PLAYBACK, SCHD_POSTROLL, SCHD_IDLE};
    const char* const texts[] = {"\"CUE INIT\"", "\"CUE DONE\"", "PLAYBACK", "POSTROLL", "IDLE"};
    // The five changes are stored without reading in between, so the lines have to queue up and
    // keep their order.
    for (int s : states)
        statectl_store(&inst, s, clock_now());
    // The row ends in CR LF and holds quotes; the watcher must get it as a single line, with the
    // line end gone and the quotes escaped.
    const char* row = "block,x,\"a b\"\r\n";
    inst.asrun_listener.load()(&inst, row, strlen(row));
    for (const char* t : texts) {
        std::string line = read_line(watcher);
        EXPECT_EQ(line.rfind(std::string("STATE state=") + t + " at=", 0), 0u) << line;
    }
    EXPECT_EQ(read_line(watcher), "ASRUN row=\"block,x,\\\"a b\\\"\"");

    /* a client that never reads its replies is dropped; the others go on */
    int small = 4096;
    setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Once the server stops taking this client's requests, send would block for good; with this it
    // gives up after 200 ms and the loop can look at the log again.
    timeval short_wait = {0, 200000};
    setsockopt(stuck, SOL_SOCKET, SO_SNDTIMEO, &short_wait, sizeof short_wait);
    log_capture log;
    std::string many;
    for (int i = 0; i < 1000; i++)
        many += "status\n";
    // Each round offers 7000 bytes, 1000 requests whose replies are never read. A send that merely
    // timed out is tried again; any other error, such as the one after the server has closed the
    // connection, ends the loop, as does the log line.
    for (int i = 0; i < 100 && !log.contains("dropped, it does not take its replies"); i++)
        if (send(stuck, many.data(), many.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
    EXPECT_TRUE(log.wait_for("dropped, it does not take its replies", 20000));
    // This client connected before the flood, so its answer shows that the drop did not cost the
    // others their connection.
    EXPECT_EQ(ask(other, "help\n").rfind("OK status: ", 0), 0u);
    close(stuck);
    close(other);
    close(watcher);
}
