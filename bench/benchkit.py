"""Helpers shared by the benchmarks that drive the built korvane: the test
clip, schedule times, a process's CPU time."""
import os
import subprocess
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system CPU of a process, all its threads, in seconds (0 once
    it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICK


def make_clip(path, seconds):
    """A type-2 DV AVI of `seconds` seconds: a test picture whose every frame
    differs, and a 1 kHz tone."""
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25",
                    "-f", "lavfi", "-i", f"sine=frequency=1000:sample_rate=48000:duration={seconds + 1}",
                    "-frames:v", str(seconds * 25), "-ac", "2", "-c:v", "dvvideo", "-pix_fmt", "yuv420p",
                    "-c:a", "pcm_s16le", "-ar", "48000", "-f", "avi", path], check=True)


def local(t):
    """A schedule file's date and time (without the frame) of epoch time `t`."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t))
