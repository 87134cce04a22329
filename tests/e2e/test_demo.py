#!/usr/bin/env python3
"""The README's first command, as a newcomer runs it: `bash scripts/demo.sh`
in a fresh clone, in an 80x24 tmux terminal.  The console must show the
block cued, P must play it, Ctrl-C must end korvane cleanly, and the stream
it wrote into the demo FIFO must decode with ffmpeg, black between blocks
and the test picture with its tone while the block played."""
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest

SOURCE = os.environ.get("KV_SOURCE_DIR", ".")
FRAME = 144000


class FifoReader(threading.Thread):
    """Reads the demo's FIFO into a file for as long as the test runs,
    across the writer's opens and closes (a device restart reopens it)."""

    def __init__(self, fifo, capture):
        super().__init__(daemon=True)
        self.fifo, self.capture = fifo, capture
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set() and not os.path.exists(self.fifo):
            time.sleep(0.1)
        if self.done.is_set():
            return
        fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        with open(self.capture, "wb") as out:
            while not self.done.is_set():
                try:
                    data = os.read(fd, 1 << 20)
                except BlockingIOError:
                    data = None
                if data:
                    out.write(data)
                else:
                    time.sleep(0.02)
        os.close(fd)


class Demo(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kv-demo-")
        self.addCleanup(self.tmp.cleanup)
        self.clone = os.path.join(self.tmp.name, "korvane")
        subprocess.run(["git", "clone", "--quiet", SOURCE, self.clone], check=True, timeout=300)
        self.tmux = ["tmux", "-L", "kv-demo-%d" % os.getpid()]
        self.addCleanup(subprocess.run, self.tmux + ["kill-server"], capture_output=True)

    def screen(self):
        r = subprocess.run(self.tmux + ["capture-pane", "-p", "-t", "demo"],
                           capture_output=True, text=True)
        return r.stdout

    def wait_for(self, text, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if text in self.screen():
                return
            time.sleep(0.2)
        self.fail("no %r on the screen within %d s:\n%s" % (text, seconds, self.screen()))

    def pane(self, fmt):
        return subprocess.run(self.tmux + ["display-message", "-p", "-t", "demo", fmt],
                              capture_output=True, text=True).stdout.strip()

    def test_demo_cues_plays_and_writes_a_stream_that_decodes(self):
        capture = os.path.join(self.tmp.name, "capture.dv")
        reader = FifoReader(os.path.join(self.clone, "demo", "out.dv"), capture)
        reader.start()
        self.addCleanup(reader.done.set)

        subprocess.run(self.tmux + ["new-session", "-d", "-s", "demo", "-x", "80", "-y", "24",
                                    "-c", self.clone, "bash scripts/demo.sh",
                                    ";", "set-option", "-t", "demo", "remain-on-exit", "on"],
                       check=True)
        # Set-up and a build from nothing come first: minutes on a small machine.
        self.wait_for("CUE DONE", 1500)
        self.assertIn("korvane demo block", self.screen())
        subprocess.run(self.tmux + ["send-keys", "-t", "demo", "P"], check=True)
        self.wait_for("PLAYBACK", 15)
        self.wait_for("POSTROLL", 30)
        subprocess.run(self.tmux + ["send-keys", "-t", "demo", "C-c"], check=True)
        deadline = time.time() + 30
        while self.pane("#{pane_dead}") != "1" and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.pane("#{pane_dead}"), "1", self.screen())
        self.assertEqual(self.pane("#{pane_dead_status}"), "0")
        reader.done.set()
        reader.join(10)

        size = os.path.getsize(capture)
        self.assertGreater(size, 25 * FRAME * 12)  # the 10-s block and more
        self.assertEqual(size % FRAME, 0)

        # Every frame decodes.  The block's 250 frames are 250 different
        # pictures (a held frame repeats one), black lies before the cue, and
        # the clip's tone is in the frames that played.
        stats = os.path.join(self.tmp.name, "stats")
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "dv", "-i", capture,
                            "-map", "0:v", "-f", "framemd5", stats + ".md5",
                            "-map", "0:v", "-vf", "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file="
                            + stats + ".luma", "-f", "null", "-",
                            "-map", "0:a", "-af", "astats=metadata=1:reset=1,"
                            "ametadata=print:key=lavfi.astats.Overall.RMS_level:file=" + stats + ".rms",
                            "-f", "null", "-"], capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(stats + ".md5") as f:
            md5s = [line.rsplit(",", 1)[1].strip() for line in f if not line.startswith("#")]
        self.assertEqual(len(md5s), size // FRAME)
        self.assertGreaterEqual(len(set(md5s)), 250)
        with open(stats + ".luma") as f:
            luma = [float(v) for v in re.findall(r"YAVG=([\d.]+)", f.read())]
        self.assertGreater(len([y for y in luma[:50] if y < 20]), 25)
        with open(stats + ".rms") as f:
            levels = [float(v) for v in re.findall(r"RMS_level=(-?[\d.]+)", f.read())]
        self.assertTrue(levels and max(levels) > -30, "the tone never sounded")


if __name__ == "__main__":
    unittest.main(verbosity=2)
