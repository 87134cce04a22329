#!/usr/bin/env python3
"""The whole program as a station runs it: the built korvane with a schedule
file, clips made with ffmpeg, the software DV device writing to a file, and
two pseudo-terminals standing in for the external command detector and the
video switcher.  The test plays both devices byte for byte, reads the log
from standard error and judges the output file with ffmpeg."""
import os
import pty
import re
import select
import signal
import subprocess
import tempfile
import termios
import threading
import time
import unittest

KORVANE = os.environ.get("KORVANE_BIN", "build/korvane")

PLAY = bytes([0x02, 0x01, 0x01, 0xFF])
STOP = bytes([0x02, 0x02, 0x01, 0xFF])
UNKNOWN = bytes([0x02, 0x07, 0x01, 0xFF])
ACK = bytes([0x04, 0x00])
NAK = bytes([0x05, 0x01])
TAKE = bytes([0x02, 0x00, 0x08, 0x01, 0x00, 0x05, 0x06, 0x00, 0x01, 0x03, 0x00, 0xE8])
LEAVE = bytes([0x02, 0x00, 0x08, 0x01, 0x00, 0x05, 0x06, 0x00, 0x01, 0x02, 0x00, 0xE9])

STOP_ORDER = ["stop_statectl", "stop_schd", "stop_dvout", "stop_display",
              "stop_cacheman", "stop_switcher", "stop_extcmd"]

AT = re.compile(r" at (\d+)\.(\d{6})")

CLIP_CMD = ("ffmpeg -nostdin -loglevel error -y -f lavfi -i {src}=size=720x576:rate=25 "
            "-f lavfi -i sine=frequency={freq}:sample_rate=48000 -frames:v 50 "
            "-c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 -f avi {out}")


def make_avi(path, src, freq):
    """A 50-frame DV type-2 AVI clip with PCM audio."""
    subprocess.run(CLIP_CMD.format(src=src, freq=freq, out=path), shell=True, check=True, timeout=120)


def make_raw(path, src, freq):
    """A raw clip: the DV frames of such an AVI, back to back."""
    make_avi(path + ".avi", src, freq)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", path + ".avi",
                    "-map", "0:v", "-c:v", "copy", "-f", "rawvideo", path], check=True, timeout=120)
    os.unlink(path + ".avi")


def video_md5s(path, input_opts=()):
    """Per-frame MD5 of the decoded video, in order, by ffmpeg."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", *input_opts, "-i", path,
                          "-map", "0:v", "-f", "framemd5", "-"],
                         capture_output=True, text=True, check=True, timeout=300).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines()
            if line and not line.startswith("#")]


def tc(frames):
    return "%02d:%02d:%02d:%02d" % (frames // 90000, frames // 1500 % 60, frames // 25 % 60, frames % 25)


def stamp(line):
    """The " at S.U" clock reading of a log line, in seconds."""
    m = AT.search(line)
    assert m, line
    return int(m.group(1)) + int(m.group(2)) / 1e6


def line_settings(fd):
    """Every termios setting of a line: flags, speeds and control characters."""
    return termios.tcgetattr(fd)


class Peer:
    """The master side of a pseudo-terminal: the studio device."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.path = os.ttyname(self.slave)

    def send(self, data):
        os.write(self.master, data)

    def read(self, want, timeout):
        got = b""
        deadline = time.monotonic() + timeout
        while len(got) < want:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                break
            chunk = os.read(self.master, want - len(got))
            if not chunk:
                break
            got += chunk
        return got

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class Station:
    """One run of korvane with its files, devices and log."""

    def __init__(self, tmp, events, extra_args=(), window=(-2, 600), console=None, env=None,
                 out_fifo=False):
        """`window`: the block's start and end in seconds from now;
        `console`: a pseudo-terminal (with a `slave` end) for the console;
        `env`: more environment."""
        self.tmp = tmp
        self.detector = Peer()
        self.switcher = Peer()
        self.settings_before = (line_settings(self.detector.slave), line_settings(self.switcher.slave))
        self.out = os.path.join(tmp, "out.dv")
        if out_fifo:
            os.mkfifo(self.out)
        self.log_path = os.path.join(tmp, "log")
        schedule = os.path.join(tmp, "schedule")
        now = int(time.time())
        day = lambda t: time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))
        with open(schedule, "w") as f:
            f.write("# korvane end-to-end schedule\n")
            f.write("*%s:00   %s:00  [42]  Whole program block\n" % (day(now + window[0]), day(now + window[1])))
            for clip_id, first, count in events:
                f.write("+%s %s %s %s event\n" % (clip_id, tc(first), tc(count), clip_id))
        args = [KORVANE, "--instance-no=5",
                "--dv-dev-name=file:" + self.out,
                "--blocks-file=" + schedule,
                "--blocks-file-aux=" + os.path.join(tmp, "schedule.aux"),
                "--video-path=" + tmp,
                "--switcher-dev-name=" + self.switcher.path,
                "--extcmd-dev-name=" + self.detector.path, *extra_args]
        env = dict(os.environ, TZ="UTC", **(env or {}))
        self.log = open(self.log_path, "w")
        if console:
            env["TERM"] = "xterm"
        terminal = console.slave if console else subprocess.DEVNULL
        self.proc = subprocess.Popen(args, stdin=terminal, stdout=terminal, stderr=self.log, env=env)

    def lines(self):
        with open(self.log_path) as f:
            return f.read().splitlines()

    def wait_for(self, text, timeout=30, after=0):
        """The first log line containing `text` (from line `after` on)."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            for line in lines[after:]:
                if text in line:
                    return line
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("no %r in the log:\n%s" % (text, "\n".join(lines)))
            time.sleep(0.02)

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=60)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        self.detector.close()
        self.switcher.close()


def find_run(frames, expected):
    """Index of the first place where `expected` stands in `frames`, or -1."""
    n = len(expected)
    for i in range(len(frames) - n + 1):
        if frames[i] == expected[0] and frames[i:i + n] == expected:
            return i
    return -1


class StationTest(unittest.TestCase):
    """Tests of a station with two clips: spot_a (AVI) and spot_b (raw), 50
    frames each, and their frame checksums."""

    @classmethod
    def setUpClass(cls):
        cls.clips = tempfile.TemporaryDirectory()
        cls.avi = os.path.join(cls.clips.name, "spot_a.avi")
        cls.raw = os.path.join(cls.clips.name, "spot_b.raw")
        make_avi(cls.avi, "testsrc", 440)
        make_raw(cls.raw, "testsrc2", 880)
        cls.avi_md5 = video_md5s(cls.avi)
        cls.raw_md5 = video_md5s(cls.raw, ("-f", "dv"))
        assert len(cls.avi_md5) == 50 and len(cls.raw_md5) == 50

    @classmethod
    def tearDownClass(cls):
        cls.clips.cleanup()

    def station_dir(self):
        """A fresh directory holding the two clips."""
        tmp = tempfile.mkdtemp(dir=self.clips.name)
        for clip in (self.avi, self.raw):
            os.symlink(clip, os.path.join(tmp, os.path.basename(clip)))
        return tmp

    def check_stopped_in_output(self, st, expected):
        """The output, judged by ffmpeg: the block from its first frame up to
        a stop after more than a second of it, then that frame held."""
        frames = video_md5s(st.out, ("-f", "dv"))
        begin = find_run(frames, expected[:2])
        self.assertGreaterEqual(begin, 0)
        played = 0
        while begin + played < len(frames) and played < len(expected) \
                and frames[begin + played] == expected[played]:
            played += 1
        self.assertGreater(played, 25, "less than a second of the block before the stop")
        self.assertLess(played, len(expected), "the stop did not end the block")
        self.assertTrue(all(f == expected[played - 1] for f in frames[begin + played:]))

    def play(self, st):
        """Play the cued block from the detector and let the switcher take
        it; the state controller's line of the playback."""
        st.wait_for("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ")
        st.detector.send(PLAY)
        self.assertEqual(st.detector.read(2, 10), ACK)
        self.assertEqual(st.switcher.read(12, 30), TAKE, "\n".join(st.lines()))
        st.switcher.send(bytes([0x06]))
        return st.wait_for("loop_statectl: SCHD_CUE_DONE->SCHD_PLAYBACK at ")


class WholeProgram(StationTest):
    def start(self, events, extra_args=(), out_fifo=False):
        station = Station(self.station_dir(), events, extra_args, out_fifo=out_fifo)
        self.addCleanup(station.close)
        return station

    def play(self, st):
        """Send a play frame until the block plays.  A play is refused while
        the output device restarts (its watchdog may fire on a loaded
        machine); the detector's operator sends it again, as the test does."""
        for _ in range(5):
            refused = "\n".join(st.lines()).count("play refused")
            st.detector.send(PLAY)
            self.assertEqual(st.detector.read(2, 10), ACK)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                text = "\n".join(st.lines())
                if "SCHD_CUE_DONE->SCHD_PLAYBACK" in text:
                    return
                if text.count("play refused") > refused:
                    break
                time.sleep(0.02)
            time.sleep(1)
        self.fail("every play refused:\n" + "\n".join(st.lines()))

    def check_orderly_end(self, st):
        self.assertEqual(st.interrupt(), 0)
        lines = st.lines()
        text = "\n".join(lines)
        self.assertIn("Interrupt signal recieved!", text)
        self.assertTrue(lines[-1].endswith("program finished"), lines[-1])
        waits = [next(i for i, l in enumerate(lines) if stop + ":" in l) for stop in STOP_ORDER]
        self.assertEqual(waits, sorted(waits), text)
        self.assertIn("loop_switcher: finished", text)
        self.assertIn("loop_extcmd: finished", text)
        self.assertEqual((line_settings(st.detector.slave), line_settings(st.switcher.slave)),
                         st.settings_before, "line settings not restored")

    def test_a_block_played_to_its_end(self):
        in_delay, out_delay = 300, 400
        # 20 frames of the AVI clip from its frame 5, then 30 of the raw clip from its frame 10.
        st = self.start([("spot_a", 5, 20), ("spot_b", 10, 30)],
                        ["--switch-in-delay=%d" % in_delay, "--switch-out-delay=%d" % out_delay])
        expected = self.avi_md5[5:25] + self.raw_md5[10:40]

        st.wait_for("start_switcher: Device '%s' opened successful!" % st.switcher.path)
        st.wait_for("start_extcmd: Device '%s' opened successful!" % st.detector.path)
        st.wait_for("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ")
        self.assertEqual(termios.tcgetattr(st.switcher.slave)[4:6], [termios.B19200] * 2)
        self.assertEqual(termios.tcgetattr(st.detector.slave)[4:6], [termios.B38400] * 2)

        # An unknown command is answered and changes nothing.
        st.detector.send(UNKNOWN)
        self.assertEqual(st.detector.read(2, 10), NAK)
        st.wait_for("loop_extcmd: cmd proceeded [FF010702->00000105] at ")
        time.sleep(0.5)
        self.assertNotIn("SCHD_CUE_DONE->SCHD_PLAYBACK", "\n".join(st.lines()))

        self.play(st)
        self.assertEqual(st.switcher.read(12, 30), TAKE)
        st.switcher.send(bytes([0x06]))
        playback = stamp(st.wait_for("loop_statectl: SCHD_CUE_DONE->SCHD_PLAYBACK at "))
        take = stamp(st.wait_for("loop_switcher: data sent to serial device at "))
        st.wait_for("loop_switcher: data recieved from serial device [0x00000006] at ")
        self.assertGreaterEqual((take - playback) * 1000, in_delay)
        self.assertLess((take - playback) * 1000, in_delay + 3000)

        self.assertEqual(st.switcher.read(12, 30), LEAVE)  # no reply: the wait times out
        out_of_reel = stamp(st.wait_for("SCHD_PLAYBACK out of reel detected - rize 'f_stop' at "))
        # The switcher logs a command just after writing it: the leave has
        # been read from the line, its log line may still be on its way.
        sent_text = "loop_switcher: data sent to serial device at "
        take_at = next(i for i, l in enumerate(st.lines()) if sent_text in l)
        st.wait_for(sent_text, after=take_at + 1)
        sent = [stamp(l) for l in st.lines() if sent_text in l]
        self.assertEqual(len(sent), 2)
        self.assertGreaterEqual((sent[1] - out_of_reel) * 1000, out_delay)
        self.assertLess((sent[1] - out_of_reel) * 1000, out_delay + 3000)
        self.assertGreaterEqual(out_of_reel - playback, 50 / 25.0 - 0.5)
        st.wait_for("loop_switcher: data NOT recieved from serial device due to timeout or error at ")
        time.sleep(1)  # some frozen frames after the block

        self.check_orderly_end(st)
        frames = video_md5s(st.out, ("-f", "dv"))
        at = find_run(frames, expected)
        self.assertGreaterEqual(at, 0, "the block's frames are not in the output in order")
        self.assertTrue(all(f == expected[-1] for f in frames[at + len(expected):]),
                        "the output does not hold the block's last frame after it")

    def test_a_block_stopped_by_the_detector(self):
        delay_stop, out_delay = 500, 200
        st = self.start([("spot_b", 0, 50), ("spot_a", 0, 50)],
                        ["--switch-in-delay=100", "--switch-out-delay=%d" % out_delay,
                         "--extcmd-delay-stop=%d" % delay_stop])
        expected = self.raw_md5 + self.avi_md5

        st.wait_for("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ")
        self.play(st)
        self.assertEqual(st.switcher.read(12, 30), TAKE)
        st.switcher.send(bytes([0x06]))
        time.sleep(1)  # a good part of the block on air before the stop

        st.detector.send(STOP)
        self.assertEqual(st.detector.read(2, 10), ACK)  # answered before its delay
        arrived = stamp(st.wait_for("loop_extcmd: cmd proceeded [FF010202->00000004] at "))
        self.assertEqual(st.switcher.read(12, 30), LEAVE)
        st.switcher.send(bytes([0x06]))
        st.wait_for("loop_statectl: SCHD_PLAYBACK->POSTROLL at ")
        # The switcher's second command, the leave: its line may follow the
        # bytes the peer has already read.
        sent = "loop_switcher: data sent to serial device at "
        take = next(i for i, l in enumerate(st.lines()) if sent in l)
        leave = stamp(st.wait_for(sent, after=take + 1))
        self.assertGreaterEqual((leave - arrived) * 1000, delay_stop + out_delay)
        self.assertLess((leave - arrived) * 1000, delay_stop + out_delay + 3000)
        self.assertNotIn("out of reel", "\n".join(st.lines()))
        time.sleep(1)

        self.check_orderly_end(st)
        self.check_stopped_in_output(st, expected)

    def stop_by_signal(self, sig):
        """Play a block, let the switcher take it (a responder acknowledges
        every command at once), then send `sig`.  Returns the log lines, the
        exit status and the commands the switcher received."""
        st = self.start([("spot_a", 0, 50), ("spot_b", 0, 50)], ["--switch-in-delay=100"])
        commands, done = [], threading.Event()

        def respond():
            while not done.is_set():
                command = st.switcher.read(12, 0.2)
                if command:
                    commands.append(command)
                    st.switcher.send(bytes([0x06]))
        responder = threading.Thread(target=respond)
        responder.start()
        try:
            st.wait_for("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ")
            self.play(st)
            st.wait_for("loop_switcher: data sent to serial device at ")
            time.sleep(0.5)
            st.proc.send_signal(sig)
            rc = st.proc.wait(timeout=60)
        finally:
            done.set()
            responder.join()
        self.assertEqual((line_settings(st.detector.slave), line_settings(st.switcher.slave)),
                         st.settings_before, "line settings not restored")
        return st.lines(), rc, commands

    def test_every_stop_signal_leaves_the_switcher_before_the_output_stops(self):
        messages = {signal.SIGTERM: "Terminate signal recieved!", signal.SIGHUP: "Hangup signal recieved!",
                    signal.SIGQUIT: "Quit signal recieved!", signal.SIGINT: "Interrupt signal recieved!"}
        for sig, message in messages.items():
            with self.subTest(signal=sig.name):
                for attempt in range(3):
                    lines, rc, commands = self.stop_by_signal(sig)
                    text = "\n".join(lines)
                    at_signal = next(i for i, l in enumerate(lines) if l.endswith(message))
                    # A loaded machine may restart the output device before the
                    # signal; the switcher has then left already: try again.
                    if not any("DV output device not running" in l for l in lines[:at_signal]):
                        break
                self.assertEqual(rc, 0, text)
                self.assertEqual(commands, [TAKE, LEAVE], text)
                # The leave's reply (or the end of its wait, should the
                # responder be late on a loaded machine) comes before the
                # output stops.
                after = lines[at_signal:]
                sent = next(i for i, l in enumerate(after) if "loop_switcher: data sent to serial device" in l)
                reply = next(i for i, l in enumerate(after)
                             if "loop_switcher: data recieved from serial device" in l
                             or "loop_switcher: data NOT recieved" in l)
                output_stops = next(i for i, l in enumerate(after) if "loop_dvout: [UMAPBUF] exiting" in l)
                self.assertLess(sent, reply)
                self.assertLess(reply, output_stops, "the output stopped before the leave's reply was awaited")
                self.assertTrue(lines[-1].endswith("program finished"), lines[-1])

    def test_no_take_while_the_output_device_is_down(self):
        st = self.start([("spot_a", 0, 50), ("spot_b", 0, 50)], ["--switch-in-delay=100"], out_fifo=True)
        st.wait_for("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ")
        # Nobody reads the output FIFO: the device cannot open.
        st.wait_for("loop_dvout: [OPENDEV] failed to open device ")
        st.detector.send(PLAY)
        self.assertEqual(st.detector.read(2, 10), ACK)  # the protocol's reply all the same
        st.wait_for("loop_statectl: play refused, the DV output device is not running at ")
        self.assertEqual(st.switcher.read(12, 2), b"", "take sent to a dead output")
        self.assertNotIn("SCHD_CUE_DONE->SCHD_PLAYBACK", "\n".join(st.lines()))

        # A viewer comes: the output runs, and a play now takes the switcher.
        reader = os.open(st.out, os.O_RDONLY | os.O_NONBLOCK)
        stop_reading = [False]

        def read_fifo():
            while not stop_reading[0]:
                if select.select([reader], [], [], 0.1)[0]:
                    os.read(reader, 1 << 20)
        viewer = threading.Thread(target=read_fifo)
        viewer.start()
        try:
            mark = len(st.lines())
            st.wait_for("loop_dvout: [OPENDEV] success open device ", after=mark)
            time.sleep(0.5)
            self.play(st)
            self.assertEqual(st.switcher.read(12, 30), TAKE)
            st.switcher.send(bytes([0x06]))
            st.wait_for("loop_switcher: data recieved from serial device [0x00000006] at ")
        finally:
            stop_reading[0] = True
            viewer.join()
            os.close(reader)
        # The viewer is gone mid-block: the device fails for longer than the grace, the switcher leaves.
        self.assertEqual(st.switcher.read(12, 10), LEAVE)
        st.switcher.send(bytes([0x06]))
        st.wait_for("loop_statectl: DV output device not running - rize 'f_switch_OUT_ME' at ")
        self.check_orderly_end(st)

    def test_an_output_fault_within_the_grace_keeps_the_picture(self):
        st, viewer = self.start_fault_run(10000)
        # A restart may be shorter than the state controller's look at the
        # output: the output's own word that it runs again is the event.
        st.wait_for("loop_dvout: [GETSTAT] device running again, ")
        st.wait_for("loop_statectl: the output runs again within the grace - the switcher stays at ")
        st.wait_for("loop_statectl: SCHD_PLAYBACK->POSTROLL at ", timeout=120)
        self.assertEqual(st.switcher.read(12, 30), LEAVE, "the block's end leaves, nothing before it")
        st.switcher.send(bytes([0x06]))
        self.assertNotIn("picture left in event", "\n".join(st.lines()))
        viewer.close()
        self.check_orderly_end(st)

    def test_an_output_fault_past_the_grace_leaves_and_takes_back_at_the_next_event(self):
        st, viewer = self.start_fault_run(0)
        self.assertEqual(st.switcher.read(12, 30), LEAVE)
        st.switcher.send(bytes([0x06]))
        left = st.wait_for("loop_statectl: picture left in event ")
        self.assertEqual(st.switcher.read(12, 60), TAKE)
        st.switcher.send(bytes([0x06]))
        back = st.wait_for("loop_statectl: picture taken back at the start of event ")
        left_in = int(re.search(r"in event (\d+)", left).group(1))
        back_at = int(re.search(r"of event (\d+)", back).group(1))
        self.assertGreater(back_at, left_in, "the picture comes back at a later event's start")
        st.wait_for("loop_statectl: SCHD_PLAYBACK->POSTROLL at ", timeout=120)
        self.assertEqual(st.switcher.read(12, 30), LEAVE)
        st.switcher.send(bytes([0x06]))
        viewer.close()
        self.check_orderly_end(st)

    def start_fault_run(self, grace):
        """A block of six events into a FIFO whose viewer stops reading once
        the switcher has the picture, until the output says it stalled: the
        output restarts while the block plays."""
        st = self.start([("spot_a", 0, 50), ("spot_b", 0, 50)] * 3,
                        ["--switch-in-delay=100", "--switch-fault-grace=%d" % grace], out_fifo=True)
        viewer = FifoViewer(st.out)
        self.addCleanup(viewer.close)
        st.wait_for("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ")
        st.wait_for("loop_dvout: [OPENDEV] success open device ")
        self.play(st)
        self.assertEqual(st.switcher.read(12, 30), TAKE)
        st.switcher.send(bytes([0x06]))
        mark = len(st.lines())
        viewer.pause()
        st.wait_for("device stalled", after=mark)
        viewer.resume()
        return st, viewer


class FifoViewer:
    """A reader of the output FIFO on a thread of its own, which can stop
    reading for a while as a viewer held up by the machine's load does."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.paused = threading.Event()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.read)
        self.thread.start()

    def read(self):
        while not self.done.is_set():
            if self.paused.is_set():
                self.done.wait(0.05)
            elif select.select([self.fd], [], [], 0.1)[0] and not os.read(self.fd, 1 << 20):
                self.done.wait(0.01)  # no writer while the device restarts

    def pause(self):
        self.paused.set()

    def resume(self):
        self.paused.clear()

    def close(self):
        if not self.done.is_set():
            self.done.set()
            self.thread.join()
            os.close(self.fd)


if __name__ == "__main__":
    unittest.main(verbosity=2)
