#!/usr/bin/env python3
"""Load benchmark of the control socket: one korvane instance plays a block
on the software DV device into a FIFO, a reader timestamps every frame, and
BENCH_CLIENTS clients ask `status` BENCH_RATE times a second each for
BENCH_LOAD_SECONDS while the block plays.  Printed:
  - requests sent and answered, replies per second, reply time p50, p99
    and largest (from the request's write to its reply line),
  - the block's frames missing or repeated (ffmpeg framemd5 of what the
    reader got against the clip's), device restarts, dropped frames and
    underruns from the log,
  - the largest gap between two frames at the reader during the load and
    during the block before the load,
  - the instance's CPU seconds per wall second with and without the load.
Figures, not assertions.

Environment: KORVANE_BIN (build/korvane), BENCH_CLIENTS (10), BENCH_RATE
(100), BENCH_LOAD_SECONDS (30), BENCH_WORK (where the reader keeps the
stream; /dev/shm when it has room).
"""
import os
import pty
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_soak import reader_main, realtime_prefix, video_md5s  # noqa: E402
from benchkit import cpu_seconds, local, make_clip  # noqa: E402

FRAME = 144000
KORVANE = os.environ.get("KORVANE_BIN", "build/korvane")
CLIENTS = int(os.environ.get("BENCH_CLIENTS", "10"))
RATE = int(os.environ.get("BENCH_RATE", "100"))
LOAD_SECONDS = int(os.environ.get("BENCH_LOAD_SECONDS", "30"))
QUIET_SECONDS = 8  # of the block before the load, the baseline
BLOCK_SECONDS = LOAD_SECONDS + QUIET_SECONDS + 6


def ask(sock, pending, request):
    sock.sendall(request)
    while b"\n" not in pending[0]:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError
        pending[0] += chunk
    line, _, pending[0] = pending[0].partition(b"\n")
    return line


def client_main(path, out_path, start_at):
    """Ask status RATE times a second from `start_at` (monotonic) for
    LOAD_SECONDS; write one reply time (s) per line, -1 for an ERR."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.settimeout(10)
    pending = [b""]
    times = []
    step = 1.0 / RATE
    n = 0
    while time.monotonic() < start_at:
        time.sleep(0.001)
    while True:
        due = start_at + n * step
        if due >= start_at + LOAD_SECONDS:
            break
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        t0 = time.monotonic()
        try:
            line = ask(s, pending, b"status\n")
        except (OSError, EOFError):
            times.append(-2.0)
            break
        times.append(time.monotonic() - t0 if line.startswith(b"OK") else -1.0)
        n += 1
    with open(out_path, "w") as f:
        f.write("\n".join("%.6f" % t for t in times))


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))] if values else float("nan")


def largest_gap(times, t0, t1):
    gaps = [b - a for a, b in zip(times, times[1:]) if t0 <= a < t1]
    return max(gaps) if gaps else 0.0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--client":
        client_main(sys.argv[2], sys.argv[3], float(sys.argv[4]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--reader":
        reader_main(*sys.argv[2:6])
        return
    root = os.environ.get("BENCH_WORK") or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    work = tempfile.mkdtemp(prefix="bench-control-", dir=root)
    try:
        run(work)
    finally:
        subprocess.run(["rm", "-rf", work])


def run(work):
    print(f"bench_control: making a {BLOCK_SECONDS + 1} s clip with ffmpeg", flush=True)
    make_clip(os.path.join(work, "benchclip.avi"), BLOCK_SECONDS + 1)
    clip_md5 = video_md5s(os.path.join(work, "benchclip.avi"))[:BLOCK_SECONDS * 25]
    fifo, stream, times_path, stop_path = (os.path.join(work, n) for n in ("out.dv", "seen.dv", "times", "stop"))
    os.mkfifo(fifo)
    sock = os.path.join(work, "control.sock")
    start = int(time.time()) + 3
    with open(os.path.join(work, "schedule"), "w") as f:
        f.write(f"*{local(start)}:00   {local(start + 3600)}:00  [1]  control bench block\n")
        f.write(f"+benchclip 00:00:00:00 00:{BLOCK_SECONDS // 60:02d}:{BLOCK_SECONDS % 60:02d}:00 block\n")
    reader = subprocess.Popen(realtime_prefix(30) + [sys.executable, __file__, "--reader", fifo, stream,
                                                     times_path, stop_path])
    master, slave = pty.openpty()
    log_path = os.path.join(work, "log")
    log = open(log_path, "w")
    proc = subprocess.Popen([KORVANE, "--instance-no=1", f"--video-path={work}", f"--blocks-file={work}/schedule",
                             f"--blocks-file-aux={work}/schedule.aux", f"--dv-dev-name=file:{fifo}",
                             f"--extcmd-dev-name={os.ttyname(slave)}", f"--switcher-dev-name={work}/no-switcher",
                             f"--control-socket={sock}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)

    def log_has(text, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with open(log_path) as f:
                if text in f.read():
                    return True
            time.sleep(0.1)
        return False

    try:
        if not log_has("SCHD_CUE_INIT->SCHD_CUE_DONE", 60):
            sys.exit("bench_control: the block was not cued")
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.connect(sock)
        for _ in range(5):
            ask(c, [b""], b"play\n")
            if log_has("SCHD_CUE_DONE->SCHD_PLAYBACK", 3):
                break
        else:
            sys.exit("bench_control: the block did not start")
        c.close()
        playing = time.monotonic()
        cpu0 = cpu_seconds(proc.pid)
        time.sleep(QUIET_SECONDS)
        quiet_cpu = (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - playing)
        load_at = time.monotonic() + 1.0
        outs = [os.path.join(work, f"client{i}") for i in range(CLIENTS)]
        clients = [subprocess.Popen([sys.executable, __file__, "--client", sock, o, repr(load_at)]) for o in outs]
        time.sleep(1.0)
        cpu1 = cpu_seconds(proc.pid)
        for cl in clients:
            cl.wait(LOAD_SECONDS + 60)
        load_end = time.monotonic()
        load_cpu = (cpu_seconds(proc.pid) - cpu1) / (load_end - load_at)
        if not log_has("SCHD_PLAYBACK->POSTROLL", BLOCK_SECONDS + 60):
            print("bench_control: the block did not end")
        time.sleep(1)
    finally:
        open(stop_path, "w").close()
        proc.send_signal(signal.SIGINT)
        proc.wait(60)
        log.close()
        reader.wait(30)

    replies = []
    refused = broken = 0
    for o in outs:
        with open(o) as f:
            for t in (float(x) for x in f.read().split()):
                if t >= 0:
                    replies.append(t)
                elif t == -1.0:
                    refused += 1
                else:
                    broken += 1
    with open(times_path) as f:
        times = [float(t) for t in f.read().split()]
    with open(log_path) as f:
        text = f.read()
    md5 = video_md5s(stream, ["-f", "dv"])
    index = {m: k for k, m in enumerate(clip_md5)}
    seen = [index.get(m, -1) for m in md5]
    counts = {}
    for k in seen:
        counts[k] = counts.get(k, 0) + 1
    missing = sum(1 for k in range(len(clip_md5)) if counts.get(k, 0) == 0)
    repeated = sum(c - 1 for k, c in counts.items() if 0 < k < len(clip_md5) - 1 and c > 1)
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"bench_control: {CLIENTS} clients x {RATE} status/s for {LOAD_SECONDS} s while a "
          f"{BLOCK_SECONDS} s block plays; {os.cpu_count()} CPUs, load average {load}")
    print(f"  requests answered {len(replies)} ({len(replies) / LOAD_SECONDS:.0f}/s), ERR {refused}, "
          f"connections lost {broken}")
    print(f"  reply time p50 {percentile(replies, 50) * 1000:.2f} ms, p99 {percentile(replies, 99) * 1000:.2f} ms, "
          f"largest {max(replies, default=0) * 1000:.2f} ms")
    print(f"  block frames missing {missing}, repeated {repeated} (of {len(clip_md5)}); restarts "
          f"{max(0, text.count('success open device') - 1)}, underruns {text.count('buffer underrun')}")
    print(f"  largest frame gap at the reader: {largest_gap(times, load_at, load_end) * 1000:.1f} ms under load, "
          f"{largest_gap(times, playing, load_at - 1) * 1000:.1f} ms before it (40 ms a frame)")
    print(f"  korvane CPU {quiet_cpu:.4f} s/s before the load, {load_cpu:.4f} s/s under it")


if __name__ == "__main__":
    main()
