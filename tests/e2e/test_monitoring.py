#!/usr/bin/env python3
"""What a station's monitoring sees of the built korvane: the as-run log read
back with Python's csv module and checked against the output stream itself
(ffmpeg's frame checksums of the software device's file), the metrics file
read with prometheus_client's parser and checked against the log of the same
run, and the service manager's messages read from a datagram socket standing
in for systemd's notification socket."""
import csv
import ctypes
import os
import pty
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

from test_whole_program import ACK, PLAY, STOP, TAKE, LEAVE, Station, StationTest, find_run, make_avi, video_md5s

HEADER = ["row", "aired_at", "ended_at", "instance", "block_id", "block_title", "window_start",
          "window_end", "event", "clip_id", "event_title", "in_point", "scheduled_duration",
          "cued_duration", "frames_aired", "outcome", "trigger", "frames_missing", "picture_left_at"]


def air_seconds(text):
    """Seconds since the epoch of an as-run time "YYYY-MM-DD HH:MM:SS:FF" (UTC here)."""
    day, clock, frames = text[:10], text[11:19], int(text[20:])
    return time.mktime(time.strptime(day + " " + clock, "%Y-%m-%d %H:%M:%S")) + frames / 25.0


def read_rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert rows and rows[0] == HEADER, rows[:1]
    return [dict(zip(HEADER, r)) for r in rows[1:]]


def metrics(path):
    """{(name, frozenset(labels)): value} of a metrics file."""
    with open(path) as f:
        text = f.read()
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, frozenset(s.labels.items()))] = s.value
    return out


def value(figures, name, **labels):
    return figures[(name, frozenset(dict(instance="5", **labels).items()))]


class Console:
    """A pseudo-terminal as korvane's console, its screen read and dropped."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.drawn = threading.Event()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        try:
            while os.read(self.master, 65536):
                self.drawn.set()
        except OSError:
            pass

    def key(self, k):
        """Type `k` once the console has drawn (its terminal is then in
        curses' key-by-key mode)."""
        assert self.drawn.wait(30), "the console never drew"
        time.sleep(0.5)
        os.write(self.master, k.encode())


class NotifySocket:
    """A datagram socket standing in for the service manager's."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.messages = []  # (monotonic time, text)
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            with self.lock:
                self.messages.append((time.monotonic(), data.decode()))

    def lines(self, since=0.0):
        with self.lock:
            return [(t, line) for t, m in self.messages if t >= since for line in m.split("\n")]

    def wait_for(self, test, timeout=30, since=0.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for t, line in self.lines(since):
                if test(line):
                    return t, line
            time.sleep(0.02)
        raise AssertionError("no such message in %r" % [l for _, l in self.lines()])

    def close(self):
        self.sock.close()


def thread_id(pid, name):
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip() == name:
                return int(tid)
    raise AssertionError("no thread %r" % name)


class Monitoring(StationTest):
    def start(self, events, extra_args=(), window=(-2, 600), console=None, env=None):
        tmp = self.station_dir()
        self.asrun = os.path.join(tmp, "asrun-%Y-%m-%d.csv")
        self.prom = os.path.join(tmp, "korvane.prom")
        args = ["--as-run-log=" + self.asrun, "--metrics-file=" + self.prom, *extra_args]
        st = Station(tmp, events, args, window=window, console=console, env=env)
        self.addCleanup(st.close)
        return st

    def asrun_rows(self):
        return read_rows(time.strftime(self.asrun, time.gmtime()))

    def wait_rows(self, st, count, timeout=30):
        path = time.strftime(self.asrun, time.gmtime())
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            # The file comes with its first rows, the header in the same write.
            if os.path.exists(path) and os.path.getsize(path) and len(read_rows(path)) >= count:
                return read_rows(path)
            time.sleep(0.05)
        raise AssertionError("fewer than %d as-run rows; log:\n%s" % (count, "\n".join(st.lines())))


    def check_event_frames(self, frames, row, expected):
        """The event's frames stand in the output where its air time says,
        as many as the row counts."""
        aired = int(row["frames_aired"])
        at = find_run(frames, expected[:max(aired, 1)])
        self.assertGreaterEqual(at, 0, row)
        return at

    def test_block_played_whole_rows_times_and_metrics(self):
        started = time.time()
        st = self.start([("spot_a", 5, 20), ("spot_b", 10, 30)],
                        ["--switch-in-delay=100", "--switch-out-delay=100"])
        # A reader that keeps reading the metrics file never sees a part of one.
        reads = []
        stop_reading = threading.Event()

        def read_metrics():
            while not stop_reading.is_set():
                try:
                    with open(self.prom) as f:
                        reads.append(f.read())
                except FileNotFoundError:
                    pass
        reader = threading.Thread(target=read_metrics)
        reader.start()
        self.play(st)
        self.assertEqual(st.switcher.read(12, 30), LEAVE)
        st.wait_for("SCHD_PLAYBACK->POSTROLL at ")
        rows = self.wait_rows(st, 3)
        time.sleep(6)  # one more five-second rewrite of the metrics file
        stop_reading.set()
        reader.join()
        self.assertEqual(st.interrupt(), 0)

        ev1, ev2, block = rows
        self.assertEqual([r["row"] for r in rows], ["event", "event", "block"])
        for r in rows:
            self.assertEqual((r["instance"], r["block_id"], r["block_title"]), ("5", "42", "Whole program block"))
        self.assertEqual([ev1["event"], ev1["clip_id"], ev1["event_title"]], ["1", "spot_a", "spot_a event"])
        self.assertEqual([ev1["in_point"], ev1["scheduled_duration"], ev1["cued_duration"]],
                         ["00:00:00:05", "00:00:00:20", "00:00:00:20"])
        self.assertEqual([ev2["in_point"], ev2["scheduled_duration"], ev2["cued_duration"]],
                         ["00:00:00:10", "00:00:01:05", "00:00:01:05"])
        self.assertEqual([r["frames_aired"] for r in rows], ["20", "30", "50"])
        self.assertEqual([r["outcome"] for r in rows], ["complete", "complete", "complete"])
        self.assertEqual([r["trigger"] for r in rows], ["", "", "detector"])
        self.assertEqual(block["aired_at"], ev1["aired_at"])
        self.assertEqual(block["ended_at"], ev2["ended_at"])

        # The air times against the output stream: where each event's first
        # frame stands in the device's output, 25 frames a second.
        frames = video_md5s(st.out, ("-f", "dv"))
        at1 = self.check_event_frames(frames, ev1, self.avi_md5[5:25])
        at2 = self.check_event_frames(frames, ev2, self.raw_md5[10:40])
        self.assertEqual(at2, at1 + 20)
        t1, t2 = air_seconds(ev1["aired_at"]), air_seconds(ev2["aired_at"])
        figures = metrics(self.prom)
        if value(figures, "korvane_device_restarts_total") == 0:
            self.assertAlmostEqual((t2 - t1) * 25, at2 - at1, delta=2.5)
            self.assertAlmostEqual((air_seconds(ev1["ended_at"]) - t1) * 25, 19, delta=2.5)
            self.assertAlmostEqual((air_seconds(block["ended_at"]) - t1) * 25, 49, delta=2.5)
            # The output started within a second or two of the program; the
            # first frame of the block went out `at1` frames later.
            self.assertAlmostEqual(t1 - started, at1 / 25.0, delta=2.5)
        else:
            # A device restart (a loaded machine) pauses the output for a
            # second that the file does not show: the times can only be later.
            self.assertGreaterEqual((t2 - t1) * 25, at2 - at1 - 2.5)
            self.assertGreaterEqual((air_seconds(block["ended_at"]) - t1) * 25, 49 - 2.5)

        # Metrics: every file a reader saw was whole, and the last one
        # counts what the log says happened.
        whole = [r for r in reads if r]
        self.assertGreater(len(whole), 10)
        for text in whole:
            self.assertTrue(text.endswith('thread="playlist reloader"} ' + text.rsplit(" ", 1)[-1]), text[-200:])
            list(text_string_to_metric_families(text))
        log = "\n".join(st.lines())
        # The block's window stays open: after its post-roll it is cued again.
        self.assertEqual(value(figures, "korvane_blocks_cued_total"),
                         log.count("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at "))
        self.assertEqual(value(figures, "korvane_blocks_played_total"), 1)
        self.assertEqual(value(figures, "korvane_blocks_stopped_total"), 0)
        self.assertEqual(value(figures, "korvane_switcher_commands_sent_total"),
                         log.count("loop_switcher: data sent to serial device at "))
        self.assertEqual(value(figures, "korvane_switcher_commands_acknowledged_total"),
                         log.count("loop_switcher: data recieved from serial device ["))
        self.assertEqual(value(figures, "korvane_detector_frames_received_total"),
                         log.count("loop_extcmd: cmd proceeded"))
        self.assertEqual(value(figures, "korvane_detector_frames_refused_total"), 0)
        self.assertEqual(value(figures, "korvane_underruns_total"), log.count("buffer underrun"))
        # Every restart opens the device again.
        self.assertEqual(value(figures, "korvane_device_restarts_total"),
                         log.count("loop_dvout: [OPENDEV] success open device") - 1)
        sent = value(figures, "korvane_frames_sent_total")
        # Every frame in the file was sent; at most the device's ring was
        # sent and never written when it closed.
        self.assertGreaterEqual(sent, len(frames))
        self.assertLessEqual(sent, len(frames) + 3)
        states = ["idle", "cue_init", "cue_done", "playback", "postroll"]
        self.assertEqual(sum(value(figures, "korvane_state", state=s) for s in states), 1)
        self.assertAlmostEqual(value(figures, "korvane_up_since_seconds"), started, delta=5)

    def test_block_stopped_mid_event(self):
        st = self.start([("spot_b", 0, 50), ("spot_a", 0, 50)] * 3,
                        ["--switch-in-delay=100", "--switch-out-delay=100"])
        self.play(st)
        time.sleep(1)
        st.detector.send(STOP)
        self.assertEqual(st.detector.read(2, 10), ACK)
        rows = self.wait_rows(st, 7)
        self.assertEqual(st.interrupt(), 0)
        ev1, ev2, block = rows[0], rows[1], rows[-1]
        self.assertEqual([r["outcome"] for r in rows], ["stopped"] + ["not-aired"] * 5 + ["stopped"])
        self.assertEqual((ev2["aired_at"], ev2["ended_at"], ev2["frames_aired"]), ("", "", "0"))
        aired = int(ev1["frames_aired"])
        self.assertGreater(aired, 10)
        self.assertLess(aired, 50)
        self.assertEqual(block["frames_aired"], str(aired))
        self.assertEqual(block["trigger"], "detector")
        # The output holds the aired frames of the event in order, then the
        # frame after them, held from the end of the playback on: sent, but
        # not played, so not counted.
        frames = video_md5s(st.out, ("-f", "dv"))
        at = find_run(frames, self.raw_md5[:aired])
        self.assertGreaterEqual(at, 0)
        self.assertTrue(all(f == self.raw_md5[aired] for f in frames[at + aired:]))
        self.assertAlmostEqual((air_seconds(ev1["ended_at"]) - air_seconds(ev1["aired_at"])) * 25, aired - 1,
                               delta=2.5)
        figures = metrics(self.prom)
        self.assertEqual(value(figures, "korvane_blocks_stopped_total"), 1)

    def test_missing_and_trimmed_clips(self):
        # No clip "gone"; spot_a has 50 frames, so 40 from frame 30 are trimmed to 20.
        st = self.start([("gone", 0, 10), ("spot_a", 30, 40), ("spot_b", 0, 50)],
                        ["--switch-in-delay=100", "--switch-out-delay=100"])
        self.play(st)
        rows = self.wait_rows(st, 4)
        self.assertEqual(st.interrupt(), 0)
        missing, trimmed, whole, block = rows
        self.assertEqual([r["outcome"] for r in rows], ["missing", "trimmed", "complete", "complete"])
        self.assertEqual((missing["cued_duration"], missing["frames_aired"], missing["aired_at"]),
                         ("00:00:00:00", "0", ""))
        self.assertEqual((trimmed["scheduled_duration"], trimmed["cued_duration"], trimmed["frames_aired"]),
                         ("00:00:01:15", "00:00:00:20", "20"))
        self.assertEqual(block["frames_aired"], "70")
        frames = video_md5s(st.out, ("-f", "dv"))
        at = find_run(frames, self.avi_md5[30:50] + self.raw_md5)
        self.assertGreaterEqual(at, 0)
        self.assertAlmostEqual((air_seconds(whole["aired_at"]) - air_seconds(trimmed["aired_at"])) * 25, 20,
                               delta=2.5)
        figures = metrics(self.prom)
        self.assertEqual(value(figures, "korvane_clips_missing_total"), 1)

    def test_block_never_triggered_expires(self):
        st = self.start([("spot_a", 0, 25), ("spot_b", 0, 25)], window=(-2, 4))
        rows = self.wait_rows(st, 3)
        self.assertEqual(st.interrupt(), 0)
        self.assertEqual([r["outcome"] for r in rows], ["not-aired", "not-aired", "expired"])
        self.assertEqual([r["frames_aired"] for r in rows], ["0", "0", "0"])
        self.assertEqual([r["aired_at"] for r in rows], ["", "", ""])
        self.assertEqual(rows[2]["trigger"], "")
        figures = metrics(self.prom)
        self.assertEqual(value(figures, "korvane_blocks_expired_total"), 1)
        self.assertEqual(value(figures, "korvane_blocks_played_total"), 0)

    def test_block_aborted_from_the_console(self):
        console = Console()
        st = self.start([("spot_b", 0, 50), ("spot_a", 0, 50)] * 3,
                        ["--switch-in-delay=100", "--switch-out-delay=100"], console=console)
        self.play(st)
        time.sleep(2.5)  # into the second event
        console.key("E")
        rows = self.wait_rows(st, 7)
        self.assertEqual(st.interrupt(), 0)
        self.assertEqual([r["outcome"] for r in rows], ["complete", "aborted"] + ["not-aired"] * 4 + ["aborted"],
                         "\n".join(st.lines()))
        self.assertEqual(rows[0]["frames_aired"], "50")
        aired = int(rows[1]["frames_aired"])
        self.assertGreater(aired, 0)
        self.assertLess(aired, 50)
        frames = video_md5s(st.out, ("-f", "dv"))
        at = find_run(frames, self.raw_md5 + self.avi_md5[:aired])
        self.assertGreaterEqual(at, 0)
        self.assertTrue(all(f == self.avi_md5[aired] for f in frames[at + 50 + aired:]))

    def frame_names(self, frames):
        """Frames by name (b0.. of spot_b, a0.. of spot_a, ? for others),
        for a failure's message."""
        names = {m: "b%d" % i for i, m in enumerate(self.raw_md5)}
        names.update({m: "a%d" % i for i, m in enumerate(self.avi_md5)})
        return " ".join(names.get(f, "?") for f in frames)

    def block_frames_in_output(self, st, expected):
        return self.block_frames_in(video_md5s(st.out, ("-f", "dv")), expected)

    def block_frames_in(self, frames, expected):
        """How many frames of `expected` (repeated, for a looped block) stand
        in `frames` one after another from the block's first frame."""
        # The cued block's first frame stands in the output until the play.
        at = find_run(frames, expected[:2])
        self.assertGreaterEqual(at, 0, "the block never went out")
        count = 0
        while at + count < len(frames) and frames[at + count] == expected[count % len(expected)]:
            count += 1
        return count

    def test_a_stop_signal_during_a_block_writes_what_aired(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                st = self.start([("spot_b", 0, 50), ("spot_a", 0, 50)],
                                ["--switch-in-delay=100", "--switch-out-delay=100"])
                self.play(st)
                st.proc.send_signal(sig)
                self.assertEqual(st.proc.wait(timeout=60), 0)
                rows = self.asrun_rows()
                self.assertEqual([r["row"] for r in rows], ["event", "event", "block"], "\n".join(st.lines()))
                self.assertEqual(rows[2]["outcome"], "stopped")
                self.assertEqual(rows[2]["trigger"], "detector")
                aired = int(rows[2]["frames_aired"])
                self.assertEqual(aired, int(rows[0]["frames_aired"]) + int(rows[1]["frames_aired"]))
                self.assertGreater(aired, 0)
                # Frames counted as aired went to the device; at most its
                # ring of them (3 buffers) and the one copied since its last
                # status had not reached the file when it closed.
                frames = video_md5s(st.out, ("-f", "dv"))
                found = self.block_frames_in(frames, self.raw_md5 + self.avi_md5)
                why = "output ends %s\n%s" % (self.frame_names(frames[-20:]), "\n".join(st.lines()))
                self.assertGreaterEqual(aired, found - 1, why)
                self.assertLessEqual(aired, found + 4, why)

    def test_a_block_only_cued_at_the_stop_leaves_no_row(self):
        st = self.start([("spot_a", 0, 50)])
        st.wait_for("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ")
        st.proc.send_signal(signal.SIGTERM)
        self.assertEqual(st.proc.wait(timeout=60), 0)
        path = time.strftime(self.asrun, time.gmtime())
        self.assertFalse(os.path.exists(path), "a file without rows")

    def test_a_looped_block_counts_every_frame(self):
        console = Console()
        st = self.start([("spot_b", 0, 20)], ["--switch-in-delay=100", "--switch-out-delay=100"],
                        console=console)
        console.key("L")
        st.wait_for("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ")
        self.play(st)
        deadline = time.monotonic() + 30
        while "\n".join(st.lines()).count("loop active - resetting 'playback_remain'") < 3:
            self.assertLess(time.monotonic(), deadline, "the block did not loop")
            time.sleep(0.05)
        st.detector.send(STOP)
        self.assertEqual(st.detector.read(2, 10), ACK)
        rows = self.wait_rows(st, 2)
        self.assertEqual(st.interrupt(), 0)
        event, block = rows[:2]
        aired = int(event["frames_aired"])
        self.assertEqual(block["frames_aired"], str(aired))
        self.assertGreater(aired, 60)
        # The frames of the passes in the output, then the frame held from
        # the stop on, which is sent but not counted.
        found = self.block_frames_in_output(st, self.raw_md5[:20])
        self.assertIn(aired, (found - 1, found))

    def test_a_file_moved_away_is_opened_anew(self):
        st = self.start([("spot_a", 0, 25)], ["--switch-in-delay=100", "--switch-out-delay=100"])
        self.play(st)
        first = self.wait_rows(st, 2)
        self.assertEqual(st.switcher.read(12, 30), LEAVE)
        st.switcher.send(bytes([0x06]))
        path = time.strftime(self.asrun, time.gmtime())
        os.rename(path, path + ".1")
        # After its post-roll the block is cued again (its window is open).
        lines = st.lines()
        postroll = next(i for i, l in enumerate(lines) if "SCHD_PLAYBACK->POSTROLL" in l)
        st.wait_for("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ", after=postroll)
        self.play(st)
        second = self.wait_rows(st, 2)
        self.assertEqual(st.interrupt(), 0)
        self.assertEqual(read_rows(path + ".1"), first)
        self.assertEqual([r["outcome"] for r in second], ["complete", "complete"])
        self.assertEqual("\n".join(st.lines()).count("was moved or removed, opened anew"), 1)

    def test_full_disk_keeps_the_output_going(self):
        st = Station(self.station_dir(), [("spot_a", 0, 50)], ["--as-run-log=/dev/full"])
        self.addCleanup(st.close)
        self.play(st)
        st.wait_for("SCHD_PLAYBACK->POSTROLL at ")
        st.wait_for("asrun: unable to write '/dev/full'")
        size = os.path.getsize(st.out)
        time.sleep(1)
        self.assertGreater(os.path.getsize(st.out), size + 10 * 144000, "the output stopped")
        self.assertEqual(st.interrupt(), 0)
        self.assertEqual("\n".join(st.lines()).count("asrun: unable to write"), 1)
        # Every block frame went out, in order.  On a loaded machine the
        # device may repeat a frame it had no new one for, so repeats are
        # folded before the block is looked for.
        frames = video_md5s(st.out, ("-f", "dv"))
        fold = lambda seq: [f for i, f in enumerate(seq) if i == 0 or f != seq[i - 1]]
        self.assertGreaterEqual(find_run(fold(frames), fold(self.avi_md5)), 0)

    def test_refused_paths(self):
        from test_whole_program import KORVANE
        for arg in ("--as-run-log=/no/such/dir/asrun-%Y.csv", "--metrics-file=/no/such/dir/k.prom"):
            r = subprocess.run([KORVANE, arg], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=30)
            self.assertEqual(r.returncode, 1, arg)
            self.assertTrue(r.stderr.startswith("ERROR: "), r.stderr)
            self.assertEqual(r.stdout, "")
            self.assertNotIn("started", r.stderr)


class ServiceManager(unittest.TestCase):
    """READY, STATUS, WATCHDOG and STOPPING as the service manager gets them."""

    def test_ready_status_watchdog_and_a_stalled_output(self):
        clips = tempfile.TemporaryDirectory()
        self.addCleanup(clips.cleanup)
        make_avi(os.path.join(clips.name, "spot_a.avi"), "testsrc", 440)
        sock = NotifySocket(os.path.join(clips.name, "notify"))
        self.addCleanup(sock.close)
        # A two-second watchdog: a ping a second, and a thread that has not
        # moved for a second stops them (a loaded machine stays far below).
        env = {"NOTIFY_SOCKET": sock.path, "WATCHDOG_USEC": "2000000"}
        st = Station(clips.name, [("spot_a", 0, 50)], ["--switch-in-delay=100", "--switch-out-delay=100"],
                     env=env)
        self.addCleanup(st.close)

        ready_at, _ = sock.wait_for(lambda l: l == "READY=1")
        st.wait_for("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ")
        sock.wait_for(lambda l: l.startswith("STATUS=CUE DONE [42] Whole program block, 00:00:02:00 left"))
        st.detector.send(PLAY)
        st.detector.read(2, 10)
        sock.wait_for(lambda l: l.startswith("STATUS=PLAYBACK [42] Whole program block, ")
                      and l.endswith(" left, output OK"))
        postroll, _ = sock.wait_for(lambda l: l.startswith("STATUS=POSTROLL [42] Whole program block"))
        # The post-roll ends (the window is still open: the block is cued again).
        sock.wait_for(lambda l: l.startswith(("STATUS=IDLE", "STATUS=CUE")), since=postroll + 0.001)
        # Nothing before READY; a ping a second after it.
        self.assertFalse([l for t, l in sock.lines() if t < ready_at and l.startswith("WATCHDOG")])
        time.sleep(6)
        now = time.monotonic()
        pings = [t for t, l in sock.lines(now - 6) if l == "WATCHDOG=1"]
        self.assertGreaterEqual(len(pings), 4)
        self.assertLessEqual(len(pings), 7)

        # The output thread stopped alone (the rest of the program runs on):
        # the pings stop; they come back when it runs again.
        libc = ctypes.CDLL(None, use_errno=True)
        libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        tid = thread_id(st.proc.pid, "dv_out")
        PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_DETACH = 0x4206, 0x4207, 17
        if libc.ptrace(PTRACE_SEIZE, tid, None, None) != 0:
            self.skipTest("ptrace is not allowed here: errno %d" % ctypes.get_errno())
        try:
            self.assertEqual(libc.ptrace(PTRACE_INTERRUPT, tid, None, None), 0)
            os.waitpid(tid, 0x40000000)  # __WALL: the thread is in its ptrace stop
            stalled = time.monotonic()
            st.wait_for("notify: 'dv_out' thread has not moved")
            time.sleep(4)
            late = [t for t, l in sock.lines(stalled + 1.5) if l == "WATCHDOG=1"]
            self.assertEqual(late, [], "pings went on with the output thread stopped")
        finally:
            libc.ptrace(PTRACE_DETACH, tid, None, None)
        resumed = time.monotonic()
        st.wait_for("notify: 'dv_out' thread moves again")
        time.sleep(2)
        self.assertTrue([t for t, l in sock.lines(resumed) if l == "WATCHDOG=1"])

        self.assertEqual(st.interrupt(), 0)
        sock.wait_for(lambda l: l == "STOPPING=1")

    def test_a_socket_never_read_holds_nothing(self):
        """A manager that never reads its socket: its queue is full before
        korvane starts.  READY and every later message are dropped and
        counted; the stop still ends, in order."""
        clips = tempfile.TemporaryDirectory()
        self.addCleanup(clips.cleanup)
        make_avi(os.path.join(clips.name, "spot_a.avi"), "testsrc", 440)
        path = os.path.join(clips.name, "notify")
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        manager.bind(path)
        self.addCleanup(manager.close)
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        filler.setblocking(False)
        self.addCleanup(filler.close)
        try:
            while True:
                filler.sendto(b"x" * 64, path)
        except BlockingIOError:
            pass
        prom = os.path.join(clips.name, "k.prom")
        st = Station(clips.name, [("spot_a", 0, 50)], ["--metrics-file=" + prom],
                     env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "2000000"})
        self.addCleanup(st.close)
        st.wait_for("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ")
        st.proc.send_signal(signal.SIGTERM)
        try:
            code = st.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("the stop hung on the notification socket:\n" + "\n".join(st.lines()))
        self.assertEqual(code, 0)
        self.assertTrue(st.lines()[-1].endswith("program finished"))
        # READY and STOPPING at least; the file is written last, after STOPPING.
        self.assertGreaterEqual(value(metrics(prom), "korvane_notify_dropped_total"), 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
