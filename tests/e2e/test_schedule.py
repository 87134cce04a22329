#!/usr/bin/env python3
"""The schedule from outside, on the built korvane: schedule files as
stations produce them (typos, very long blocks, files replaced by other
kinds of file), clips made with ffmpeg, the detector on a pseudo-terminal,
limits of open files set as a shell's ulimit sets them.  Every judgement is
made from the log korvane writes to standard error."""
import os
import resource
import signal
import subprocess
import tempfile
import time
import unittest

from test_whole_program import ACK, PLAY, Peer, make_avi

KORVANE = os.environ.get("KORVANE_BIN", "build/korvane")


def when(t):
    """A block line's date and time for epoch second `t` (the run is in UTC)."""
    return time.strftime("%Y-%m-%d %H:%M:%S:00", time.gmtime(t))


def block_line(start, end, sys_id, title):
    return "*%s   %s  [%d]  %s\n" % (when(start), when(end), sys_id, title)


def event_line(clip, first, count):
    return "+%s 00:00:00:%02d 00:00:00:%02d %s event\n" % (clip, first, count, clip)


class Run:
    """One korvane with a schedule file, a clip directory, a detector on a
    pseudo-terminal and its log."""

    def __init__(self, tmp, clips, nofile=None):
        self.tmp = tmp
        self.schedule = os.path.join(tmp, "schedule")
        self.detector = Peer()
        self.log_path = os.path.join(tmp, "log")
        self.log = open(self.log_path, "w")
        args = [KORVANE, "--instance-no=6",
                "--dv-dev-name=file:" + os.path.join(tmp, "out.dv"),
                "--blocks-file=" + self.schedule,
                "--blocks-file-aux=" + os.path.join(tmp, "schedule.aux"),
                "--video-path=" + clips,
                "--switcher-dev-name=" + os.path.join(tmp, "no-switcher"),
                "--extcmd-dev-name=" + self.detector.path]
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, nofile)) if nofile else None
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log, env=dict(os.environ, TZ="UTC"), preexec_fn=limit)

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_for(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            log = self.text()
            if text in log:
                return log
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("no %r in the log:\n%s" % (text, log[-6000:]))
            time.sleep(0.02)

    def interrupt(self, timeout=60):
        """SIGINT; the exit status and the seconds the stop took."""
        sent = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        rc = self.proc.wait(timeout=timeout)
        return rc, time.monotonic() - sent

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        self.detector.close()


def write_schedule(path, text):
    """Replace the schedule the way tools do: a new file renamed over it."""
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


class Schedule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.clips = os.path.join(cls.dir.name, "clips")
        os.mkdir(cls.clips)
        make_avi(os.path.join(cls.clips, "pal20.avi"), "testsrc", 440)
        # Many names for one clip: a block of many different clips.
        for i in range(400):
            os.symlink("pal20.avi", os.path.join(cls.clips, "c%03d.avi" % i))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def start(self, schedule_text=None, nofile=None):
        tmp = tempfile.mkdtemp(dir=self.dir.name)
        if schedule_text is not None:
            write_schedule(os.path.join(tmp, "schedule"), schedule_text)
        run = Run(tmp, self.clips, nofile)
        self.addCleanup(run.close)
        return run

    def long_block(self, events):
        now = int(time.time())
        return block_line(now - 2, now + 3600, 7, "long block") + \
            "".join(event_line("c%03d" % (i % 400), i % 20, 1) for i in range(events))

    def test_a_block_that_can_never_be_cued_does_not_hold_up_the_next(self):
        now = int(time.time())
        run = self.start(
            block_line(now + 2, now + 3, 1, "one second: too short to cue") + event_line("pal20", 0, 5) +
            block_line(now + 4, now - 600, 2, "typo: ends before it starts") + event_line("pal20", 0, 5) +
            block_line(now + 3, now + 600, 3, "the next block") + event_line("pal20", 0, 5))
        log = run.wait_for("loop_cacheman: cue() OK at ", timeout=30)
        self.assertIn("schd_block_load: line [2] refused, the window ends no later than it starts", log)
        self.assertIn("schd_build: line [2] block item refused, its 1 event item(s) dropped", log)
        self.assertIn("loop_schd: current block is 1 (sys_id='3'", log)
        self.assertEqual(run.interrupt()[0], 0)

    def test_a_trigger_during_a_long_cue_plays_the_block(self):
        run = self.start(self.long_block(60000))
        run.wait_for("loop_statectl: SCHD_IDLE->SCHD_CUE_INIT at ")
        run.detector.send(PLAY)
        self.assertEqual(run.detector.read(2, 10), ACK)
        run.wait_for("loop_extcmd: cmd proceeded [FF010102->00000004] at ")
        log = run.wait_for("loop_statectl: SCHD_CUE_DONE->SCHD_PLAYBACK at ", timeout=120)
        cued = log.index("loop_cacheman: cue() OK at ")
        self.assertLess(log.index("loop_extcmd: cmd proceeded [FF010102"), cued,
                        "the trigger did not arrive during the cue")
        self.assertIn("loop_statectl: play request raised during the cue kept", log)
        self.assertEqual(log.count("cue: 'c"), 60000)
        self.assertEqual(run.interrupt()[0], 0)

    def test_sigint_during_a_long_cue_stops_promptly(self):
        run = self.start(self.long_block(60000))
        run.wait_for("loop_statectl: SCHD_IDLE->SCHD_CUE_INIT at ")
        time.sleep(0.2)
        rc, took = run.interrupt()
        log = run.text()
        self.assertEqual(rc, 0)
        self.assertNotIn("loop_cacheman: cue() OK", log, "the cue had ended before the signal")
        self.assertIn("cue: Fail! the program is stopping", log)
        self.assertTrue(log.rstrip().endswith("program finished"))
        print("stop during a cue of 60000 events took %.2f s" % took)
        self.assertLess(took, 20, "the stop waited for the cue")

    def test_open_files(self):
        cases = [
            # (soft, hard), clips, what the cue must log
            ((256, 256), 3, None),          # 600 events of 3 clips: one file each
            ((256, 4096), 300, None),       # 300 clips: the soft limit is raised
            ((256, 256), 300, "FAILED! (Too many open files)"),
        ]
        for (soft, hard), clips, failure in cases:
            with self.subTest(soft=soft, hard=hard, clips=clips):
                now = int(time.time())
                text = block_line(now - 2, now + 3600, 9, "600 events") + \
                    "".join(event_line("c%03d" % (i % clips), 0, 1) for i in range(600))
                run = self.start(text, nofile=(soft, hard))
                log = run.wait_for("loop_cacheman: cue() ", timeout=60)
                if soft < hard:
                    self.assertIn("open files limit raised from %d to %d" % (soft, hard), log)
                if failure:
                    self.assertIn(failure, log)
                else:
                    self.assertEqual(log.count(" OK[50]"), 600, log[-3000:])
                    self.assertNotIn("FAILED", log)
                self.assertEqual(run.interrupt()[0], 0)

    def test_schedule_files_that_are_not_regular_files(self):
        run = self.start()
        schedule = run.schedule
        os.mkfifo(schedule)
        run.wait_for("schd_file_load: '%s' is not a regular file, not read" % schedule, timeout=20)
        now = int(time.time())
        good = block_line(now + 600, now + 1200, 5, "later") + event_line("pal20", 0, 5)
        os.unlink(schedule)
        write_schedule(schedule, good)
        run.wait_for("loop_schd: blocks file reloaded [1 blocks]", timeout=20)

        os.unlink(schedule)
        os.symlink("/dev/zero", schedule)
        time.sleep(1)
        os.unlink(schedule)
        write_schedule(schedule, good + block_line(now + 1300, now + 1400, 6, "even later"))
        run.wait_for("loop_schd: blocks file reloaded [2 blocks]", timeout=20)
        log = run.text()
        self.assertEqual(log.count("is not a regular file, not read"), 2, log)

        os.unlink(schedule)
        os.mkfifo(schedule)
        time.sleep(0.5)
        rc, took = run.interrupt(timeout=30)
        self.assertEqual(rc, 0)
        self.assertLess(took, 20)


if __name__ == "__main__":
    unittest.main(verbosity=2)
