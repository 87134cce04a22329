#!/usr/bin/env python3
"""Benchmark of the IP output: the built korvane plays a block of 60 seconds
(BENCH_BLOCK_SECONDS) twice in one run and a UDP receiver on the loopback
interface keeps every datagram with its arrival time:

  1. korvane on udp://127.0.0.1:P, its own MPEG-2/Layer II encoder;
  2. korvane on its software device into a FIFO, read by
     `ffmpeg -re -f dv -i FIFO` with the same codecs and bitrates sending
     to udp://127.0.0.1:Q: the pipeline a station would build today.

For each it prints the CPU seconds per wall second while the block plays
(korvane, and korvane plus ffmpeg for the pipeline), the pictures per
second the receiver got, the jitter of the PCR's arrival (the spread of
arrival time less PCR time), and the time from the play trigger to the
block's first picture at the receiver.  Environment: KORVANE_BIN.
"""
import os
import pty
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from benchkit import cpu_seconds, local, make_clip

KORVANE = os.environ.get("KORVANE_BIN", "build/korvane")
BLOCK_SECONDS = int(os.environ.get("BENCH_BLOCK_SECONDS", "60"))
PLAY = bytes([0x02, 0x01, 0x01, 0xFF])


class Receiver(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.datagrams = []
        self.running = True

    def run(self):
        while self.running:
            try:
                self.datagrams.append((time.monotonic(), self.sock.recv(65536)))
            except socket.timeout:
                pass

    def stop(self):
        self.running = False
        self.join()
        self.sock.close()


def packets(datagrams):
    """(arrival, packet) of every TS packet."""
    for t, d in datagrams:
        for k in range(0, len(d) - 187, 188):
            yield t, d[k:k + 188]


def video_pid(datagrams):
    """The PID of the first PMT's MPEG-2 video stream (type 2)."""
    pmt = None
    for _, p in packets(datagrams):
        pid = (p[1] & 0x1F) << 8 | p[2]
        if pid == 0 and p[1] & 0x40:
            pmt = (p[5 + 10] & 0x1F) << 8 | p[5 + 11]
        elif pmt is not None and pid == pmt and p[1] & 0x40:
            section = p[5:]
            info = (section[10] & 0x0F) << 8 | section[11]
            at = 12 + info
            if section[at] == 2:
                return (section[at + 1] & 0x1F) << 8 | section[at + 2]
    return None


def figures(datagrams, trigger, t0, t1, signatures):
    """Pictures per second between t0 and t1; PCR arrival jitter (ms: max -
    min of arrival time less PCR time); the arrival, after `trigger`, of the
    first picture after it that differs from the one held at the trigger
    (the held frame repeats until the block starts) in ms."""
    vpid = video_pid(datagrams)
    starts, offsets = [], []
    for t, p in packets(datagrams):
        pid = (p[1] & 0x1F) << 8 | p[2]
        if pid != vpid:
            continue
        if p[1] & 0x40:
            starts.append(t)
        if p[3] & 0x20 and p[4] >= 7 and p[5] & 0x10 and t0 <= t <= t1:
            base = p[6] << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7
            offsets.append(t - base / 90000.0)
    fps = sum(1 for t in starts if t0 <= t <= t1) / (t1 - t0)
    jitter = (max(offsets) - min(offsets)) * 1000 if offsets else float("nan")
    first = float("nan")
    held = None
    for k in range(1, min(len(starts), len(signatures))):
        if starts[k] <= trigger:
            held = signatures[k]
            continue
        # The test picture moves a little every frame: a picture that moved
        # off the one held at the trigger by more than the coding noise.
        change = sum(abs(a - b) for a, b in zip(signatures[k], held or signatures[k - 1])) / 256
        if change > 0.5:
            first = (starts[k] - trigger) * 1000
            break
    return fps, jitter, first


def signatures(path):
    """Each picture of a recording as 16x16 grey values."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-map", "0:v", "-fps_mode",
                          "passthrough", "-vf", "scale=16:16,format=gray", "-f", "rawvideo", "-"],
                         capture_output=True, check=True).stdout
    return [out[k * 256:(k + 1) * 256] for k in range(len(out) // 256)]


def run(work, device, receiver, pipeline=None):
    start = int(time.time()) + 6
    with open(os.path.join(work, "schedule"), "w") as f:
        f.write(f"*{local(start)}:00   {local(start + 900)}:00  [1]  benchmark block\n")
        f.write(f"+benchclip 00:00:00:00 00:{BLOCK_SECONDS // 60:02d}:{BLOCK_SECONDS % 60:02d}:00 block\n")
    master, slave = pty.openpty()
    korvane = subprocess.Popen(
        [KORVANE, "--instance-no=7", f"--video-path={work}", f"--blocks-file={work}/schedule",
         f"--blocks-file-aux={work}/schedule.aux", f"--dv-dev-name={device}",
         f"--extcmd-dev-name={os.ttyname(slave)}", f"--switcher-dev-name={work}/no-switcher"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "log"), "w"))
    peer = subprocess.Popen(pipeline) if pipeline else None
    try:
        deadline = time.monotonic() + 60
        while "SCHD_CUE_DONE" not in open(os.path.join(work, "log")).read():
            if time.monotonic() > deadline:
                sys.exit("bench_ipout: the block was not cued")
            time.sleep(0.05)
        time.sleep(2)
        trigger = time.monotonic()
        os.write(master, PLAY)
        time.sleep(2)
        pids = [korvane.pid] + ([peer.pid] if peer else [])
        c0, t0 = [cpu_seconds(p) for p in pids], time.monotonic()
        time.sleep(BLOCK_SECONDS - 4)
        c1, t1 = [cpu_seconds(p) for p in pids], time.monotonic()
        cpu = [(b - a) / (t1 - t0) for a, b in zip(c0, c1)]
    finally:
        korvane.send_signal(signal.SIGINT)
        korvane.wait(60)
        if peer:
            peer.send_signal(signal.SIGINT)
            peer.wait(30)
        os.close(master)
        os.close(slave)
    receiver.stop()
    path = os.path.join(work, "recording.ts")
    with open(path, "wb") as f:
        f.write(b"".join(d for _, d in receiver.datagrams))
    fps, jitter, latency = figures(receiver.datagrams, trigger, t0, t1, signatures(path))
    return cpu, fps, jitter, latency


def main():
    with tempfile.TemporaryDirectory() as work:
        make_clip(os.path.join(work, "benchclip.avi"), BLOCK_SECONDS)
        rx = Receiver()
        rx.start()
        ip = run(work, f"udp://127.0.0.1:{rx.port}", rx)
        fifo = os.path.join(work, "out.dv")
        os.mkfifo(fifo)
        rx = Receiver()
        rx.start()
        pipeline = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "dv", "-i", fifo,
                    "-c:v", "mpeg2video", "-b:v", "8000k", "-minrate", "8000k", "-maxrate", "8000k",
                    "-bufsize", "1835k", "-g", "12", "-bf", "0", "-flags", "+ilme+ildct", "-top", "0",
                    "-c:a", "mp2", "-b:a", "256k", "-ar", "48000", "-ac", "2",
                    "-f", "mpegts", f"udp://127.0.0.1:{rx.port}?pkt_size=1316"]
        soft = run(work, f"file:{fifo}", rx, pipeline)
    print(f"bench_ipout: a {BLOCK_SECONDS}-second block, MPEG-2 8000 kbit/s CBR + Layer II 256 kbit/s, "
          f"received on the loopback interface")
    print(f"  IP output:  korvane CPU s per wall s {ip[0][0]:.4f}; pictures/s {ip[1]:.3f}; "
          f"PCR arrival jitter {ip[2]:.1f} ms; trigger to first picture {ip[3]:.0f} ms")
    print(f"  software device + ffmpeg -re -f dv -i FIFO: CPU s per wall s korvane {soft[0][0]:.4f} + ffmpeg "
          f"{soft[0][1]:.4f} = {sum(soft[0]):.4f}; pictures/s {soft[1]:.3f}; PCR arrival jitter {soft[2]:.1f} ms; "
          f"trigger to first picture {soft[3]:.0f} ms")
    print(f"  targets: IP CPU <= pipeline ({ip[0][0]:.4f} vs {sum(soft[0]):.4f}), 25.000 pictures/s, "
          f"trigger to first picture <= pipeline + 80 ms ({ip[3]:.0f} vs {soft[3]:.0f} ms)")


if __name__ == "__main__":
    main()
