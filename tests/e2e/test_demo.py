#!/usr/bin/env python3
"""The README's first command, as a newcomer runs it: `bash scripts/demo.sh`
in a fresh clone, in an 80x24 tmux terminal without a display.  The console
must show the block cued, P must play it, Ctrl-C must end korvane cleanly,
and the stream that went through the demo FIFO (recorded by the demo when
there is no display to show it) must decode with ffmpeg: black before the
cue, then the block's pictures with the clip's tone."""
import os
import re
import subprocess
import tempfile
import time
import unittest

SOURCE = os.environ.get("KV_SOURCE_DIR", ".")
FRAME = 144000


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

    def demo_processes(self):
        """Processes left running in the clone, other than the shell that
        holds the pane open."""
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                cwd = os.readlink("/proc/%s/cwd" % pid)
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            except OSError:
                continue
            if cwd.startswith(self.clone) and "sleep 600" not in cmd:
                left.append(cmd)
        return left

    def test_demo_cues_plays_and_writes_a_stream_that_decodes(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "TMUX")}
        # The shell around the demo reports its exit status on the screen.
        subprocess.run(self.tmux + ["new-session", "-d", "-s", "demo", "-x", "80", "-y", "24",
                                    "-c", self.clone,
                                    "bash scripts/demo.sh; echo demo-exit-status=$?; sleep 600"],
                       check=True, env=env)
        # Set-up and a build from nothing come first: minutes on a small machine.
        self.wait_for("CUE DONE", 1500)
        self.assertIn("korvane demo block", self.screen())
        subprocess.run(self.tmux + ["send-keys", "-t", "demo", "P"], check=True)
        self.wait_for("PLAYBACK", 15)
        self.wait_for("POSTROLL", 30)
        subprocess.run(self.tmux + ["send-keys", "-t", "demo", "C-c"], check=True)
        self.wait_for("demo-exit-status=", 30)
        self.assertIn("demo-exit-status=0", self.screen())
        self.assertEqual(self.demo_processes(), [])

        # The log the demo names, with the whole road of the block in it.
        with open(os.path.join(self.clone, "demo", "korvane.log")) as f:
            log = f.read()
        for line in ("korvane 1.0-rc5-20051117 started", "SCHD_CUE_DONE->SCHD_PLAYBACK", "program finished"):
            self.assertIn(line, log)

        capture = os.path.join(self.clone, "demo", "recording.dv")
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
