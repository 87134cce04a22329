#!/usr/bin/env python3
"""Benchmark of the DV output: the built korvane plays a block of 62 seconds
through the software DV device into a FIFO that this script reads, then the
same block through the FireWire device (fw:0) on the bus stand-in preloaded
in place of libraw1394's kernel side (KV_FWBUS_LIB, default
build/libkvfwbus.so; the run is left out when it is missing), and the
script prints for each

  - frames written per second of wall time while the block plays,
  - buffer underruns, device restarts and dropped-frame reports over the run,
  - CPU seconds per wall second of the whole korvane process, idle and playing,
  - peak resident memory against the frame ring's size,
  - the CPU seconds per wall second of `ffmpeg -re -i clip.avi -c copy -f dv`
    writing the same clip in real time, the tool a user would reach for.

The play request goes in as a play frame on a pseudo-terminal standing in
for the external command detector.  Environment: KORVANE_BIN (the binary),
BENCH_BLOCK_SECONDS (default 62), BENCH_PEER_SECONDS (default 20).
On the FireWire run the bus paces the frames, so frames per second are not
counted there; the stand-in records no packets, so its CPU is only that of
pacing and of asking libiec61883 for each packet, as the kernel would.
"""
import os
import pty
import signal
import subprocess
import sys
import tempfile
import threading
import time

from benchkit import TICK, cpu_seconds, local, make_clip

KORVANE = os.environ.get("KORVANE_BIN", "build/korvane")
FWBUS_LIB = os.environ.get("KV_FWBUS_LIB", os.path.join(os.path.dirname(KORVANE), "libkvfwbus.so"))
BLOCK_SECONDS = int(os.environ.get("BENCH_BLOCK_SECONDS", "62"))
PEER_SECONDS = int(os.environ.get("BENCH_PEER_SECONDS", "20"))
FRAME = 144000
RING_SLOTS = 250
PLAY = bytes([0x02, 0x01, 0x01, 0xFF])


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def thread_cpu(pid):
    """CPU seconds of every thread of a process, by thread id: (name, seconds)."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                head, tail = f.read().rsplit(")", 1)
            fields = tail.split()
            threads[tid] = (head.split("(", 1)[1], (int(fields[11]) + int(fields[12])) / TICK)
        except OSError:
            pass
    return threads


def cpu_per_second(pid, seconds):
    """Whole-process CPU per wall second over `seconds`, and the same for the
    output's two threads (dv_out, dv_clock) and for all the others."""
    c0, t0, th0 = cpu_seconds(pid), time.monotonic(), thread_cpu(pid)
    time.sleep(seconds)
    c1, t1, th1 = cpu_seconds(pid), time.monotonic(), thread_cpu(pid)
    wall = t1 - t0
    split = {}
    for tid, (name, cpu) in th1.items():
        key = name if name in ("dv_out", "dv_clock", "dv_fw") else "other threads"
        split[key] = split.get(key, 0.0) + (cpu - th0.get(tid, (name, 0.0))[1]) / wall
    return (c1 - c0) / wall, split


def show_split(split):
    return ", ".join(f"{k} {v:.4f}" for k, v in sorted(split.items()))


class Reader:
    """Reads the FIFO as a viewer would: `cat` copies the stream into a file
    (a reader of its own, out of this script's way), whose size tells how
    many frames have come out."""

    def __init__(self, fifo, path):
        self.path = path
        self.cat = subprocess.Popen(f"exec cat '{fifo}' > '{path}'", shell=True)

    def frames(self):
        try:
            return os.path.getsize(self.path) // FRAME
        except OSError:
            return 0

    def stop(self):
        self.cat.terminate()
        self.cat.wait(10)


class Log(threading.Thread):
    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.lines = []

    def run(self):
        for line in self.stream:
            self.lines.append(line.rstrip("\n"))

    def wait_for(self, text, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if any(text in l for l in self.lines):
                return True
            time.sleep(0.05)
        return False

    def count(self, text):
        return sum(1 for l in self.lines if text in l)


def peer_cpu(clip, seconds):
    """CPU per wall second of ffmpeg copying the clip to DV in real time."""
    t0 = time.monotonic()
    p = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", clip,
                          "-t", str(seconds), "-c", "copy", "-f", "dv", "-y", "/dev/null"])
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = status
    wall = time.monotonic() - t0
    return (usage.ru_utime + usage.ru_stime) / wall


def play_block(work, device, env, reader, idle_seconds):
    """Run korvane on `device` through one block; its figures."""
    start = int(time.time()) + idle_seconds + 4
    with open(os.path.join(work, "schedule"), "w") as f:
        f.write(f"*{local(start)}:00   {local(start + 600)}:00  [1]  benchmark block\n")
        f.write(f"+benchclip 00:00:00:00 {BLOCK_SECONDS // 3600:02d}:{BLOCK_SECONDS // 60 % 60:02d}:"
                f"{BLOCK_SECONDS % 60:02d}:00 {BLOCK_SECONDS} seconds\n")
    master, slave = pty.openpty()
    korvane = subprocess.Popen(
        [KORVANE, "--instance-no=7", f"--video-path={work}", f"--blocks-file={work}/schedule",
         f"--blocks-file-aux={work}/schedule.aux", f"--dv-dev-name={device}",
         f"--extcmd-dev-name={os.ttyname(slave)}", f"--switcher-dev-name={work}/no-switcher"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, **env))
    log = Log(korvane.stderr)
    log.start()
    r = {"device": device, "fps": None}
    try:
        time.sleep(2)
        r["idle"], r["idle_split"] = cpu_per_second(korvane.pid, idle_seconds - 2)
        if not log.wait_for("SCHD_CUE_INIT->SCHD_CUE_DONE", 30):
            sys.exit("bench_dvout: the block was not cued")
        time.sleep(1)
        os.write(master, PLAY)
        if not log.wait_for("SCHD_CUE_DONE->SCHD_PLAYBACK", 10):
            sys.exit("bench_dvout: the block did not start")
        time.sleep(1)
        f0, t0 = reader.frames() if reader else 0, time.monotonic()
        r["playing"], r["playing_split"] = cpu_per_second(korvane.pid, BLOCK_SECONDS - 4)
        f1, t1 = reader.frames() if reader else 0, time.monotonic()
        if reader:
            r["fps"] = (f1 - f0) / (t1 - t0)
        if not log.wait_for("SCHD_PLAYBACK->POSTROLL", 30):
            sys.exit("bench_dvout: the block did not end")
        r["rss"] = peak_rss_kib(korvane.pid)
    finally:
        korvane.send_signal(signal.SIGINT)
        korvane.wait(30)
        os.close(master)
        os.close(slave)
    r["underruns"] = log.count("buffer underrun")
    r["restarts"] = max(0, log.count("success open device") - 1)
    r["dropped"] = log.count("dropped_frames=")
    r["lines"] = [l for l in log.lines
                  if "dropped_frames=" in l or "stalled" in l or "underrun" in l or "SCHD_" in l]
    return r


def report(r, ring_mib):
    print(f"  device {r['device']}")
    if r["fps"] is not None:
        print(f"  frames written per wall second while playing: {r['fps']:.3f}  (target 25)")
    print(f"  buffer underruns: {r['underruns']}  device restarts: {r['restarts']}  dropped-frame reports: "
          f"{r['dropped']}  (targets 0, 0 and 0)")
    print(f"  korvane CPU s per wall s, idle:    {r['idle']:.4f}  (target < 0.01)")
    print(f"      by thread: {show_split(r['idle_split'])}")
    print(f"  korvane CPU s per wall s, playing: {r['playing']:.4f}  (target <= the ffmpeg figure)")
    print(f"      by thread: {show_split(r['playing_split'])}")
    print(f"  peak resident memory: {r['rss'] / 1024:.1f} MiB  (ring {ring_mib:.1f} MiB + 10 MiB = "
          f"{ring_mib + 10:.1f} MiB target)")
    for line in r["lines"]:
        print(f"  log: {line}")


def main():
    work = tempfile.mkdtemp(prefix="bench-dvout-")
    clip = os.path.join(work, "benchclip.avi")
    print(f"bench_dvout: making a {BLOCK_SECONDS + 1} s type-2 clip with ffmpeg", flush=True)
    make_clip(clip, BLOCK_SECONDS + 1)
    fifo = os.path.join(work, "out.dv")
    os.mkfifo(fifo)
    reader = Reader(fifo, os.path.join(work, "seen.dv"))
    block_frames = BLOCK_SECONDS * 25
    runs = []
    try:
        runs.append(play_block(work, f"file:{fifo}", {}, reader, 8))
    finally:
        reader.stop()
    if os.path.exists(FWBUS_LIB):
        print("bench_dvout: the same block on fw:0 through the bus stand-in", flush=True)
        runs.append(play_block(work, "fw:0", {"LD_PRELOAD": os.path.abspath(FWBUS_LIB)}, None, 8))
    peer = peer_cpu(clip, PEER_SECONDS)

    ring_mib = RING_SLOTS * FRAME / 2**20
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"bench_dvout: {os.cpu_count()} cores, load average {load} (other work on the machine counts)")
    print(f"bench_dvout: block of {block_frames} frames ({BLOCK_SECONDS} s), default ring of {RING_SLOTS} slots")
    for r in runs:
        report(r, ring_mib)
    print(f"  ffmpeg -re -c copy -f dv CPU s per wall s: {peer:.4f}")
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
