#!/usr/bin/env python3
"""Wake-ups and CPU of one korvane instance on the software DV device, idle
and while a block plays, beside `ffmpeg -re -c copy -f dv` writing the same
clip in the same run.

Printed for each phase:
  - wake-ups per second of each thread of the instance (by thread name):
    the voluntary context switches of /proc/PID/task/*/status over the
    phase (each one a sleep, which a wake-up ended), divided by its wall
    seconds, and their sum; beside them the involuntary switches, the times
    the thread was preempted while it ran (no wake-up: it never slept);
  - CPU per wall second, in percent of one core, of each thread and of the
    instance, from the time on CPU that
    /proc/PID/task/*/schedstat gives in nanoseconds (threads that ended during
    the phase are not counted: none should);
  - the same for ffmpeg while the block plays;
  - the floor: the CPU of a bare loop that wakes every 40 ms and writes one
    frame (bench_frame_floor), into a regular file beside the others and
    into /dev/null (its wake-ups alone), which the software device has to
    do at the least;
  - side by side: BENCH_SIDE_BY_SIDE idle instances at once, each on its
    own software device, and as many floor loops at once: the mean CPU and
    wake-ups of one.  A wake-up costs less on a machine whose processors
    are kept busy by others than on an idle one, so an instance among
    several costs less than one alone.

Targets: idle at most 60 wake-ups a second and 0.3 % of a core; playing at
most half of ffmpeg -re's CPU.

The instance runs with its console on a pseudo-terminal whose screen this
script reads and drops, its two serial lines on pseudo-terminals, and its
output in a regular file beside ffmpeg's (both in BENCH_WORK).

Environment:
  KORVANE_BIN          the binary (build/korvane)
  FLOOR_BIN            bench_frame_floor (build/bench_frame_floor; the floor
                       is left out when it is not there)
  BENCH_SECONDS        length of each measured phase (20)
  BENCH_CONSOLE        1: run the console on a pseudo-terminal (1)
  BENCH_SIDE_BY_SIDE   idle instances run at once in the last phase (8; 0
                       leaves it out)
  BENCH_STATION        1: also write an as-run log and a metrics file, and tell
                       a service manager's socket (read by this script) with a
                       30 s watchdog, so those threads run too (0)
  BENCH_WORK           directory for the clip and the outputs (a temporary one)
"""
import os
import pty
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from benchkit import local, make_clip

KORVANE = os.environ.get("KORVANE_BIN", "build/korvane")
FLOOR = os.environ.get("FLOOR_BIN", os.path.join(os.path.dirname(KORVANE), "bench_frame_floor"))
SECONDS = int(os.environ.get("BENCH_SECONDS", "20"))
CONSOLE = os.environ.get("BENCH_CONSOLE", "1") == "1"
STATION = os.environ.get("BENCH_STATION", "0") == "1"
SIDE_BY_SIDE = int(os.environ.get("BENCH_SIDE_BY_SIDE", "8"))
PLAY = bytes([0x02, 0x01, 0x01, 0xFF])


def tasks(pid):
    """{tid: (name, (voluntary, involuntary context switches), ns on CPU)} of a
    process's threads."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            with open(base + "/schedstat") as f:
                on_cpu = int(f.read().split()[0])
        except OSError:
            continue
        switches = (int(status["voluntary_ctxt_switches"]), int(status["nonvoluntary_ctxt_switches"]))
        out[tid] = (status["Name"].strip(), switches, on_cpu)
    return out


def flush_written():
    """Write back what earlier phases left in the page cache, so the
    writeback of one phase's stream does not slow the next one's writes."""
    os.sync()


def measure(pids, seconds):
    """Per process: ([(thread name, wake-ups a second, preemptions a second,
    CPU percent of a core)], CPU percent of a core) over `seconds` of wall
    time."""
    flush_written()
    before = {pid: tasks(pid) for pid in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    after = {pid: tasks(pid) for pid in pids}
    wall = time.monotonic() - t0
    result = {}
    for pid in pids:
        rows, cpu_ns = [], 0
        for tid, (name, switches, on_cpu) in sorted(after[pid].items(), key=lambda kv: int(kv[0])):
            was = before[pid].get(tid, (name, (0, 0), 0))
            rows.append((name, (switches[0] - was[1][0]) / wall, (switches[1] - was[1][1]) / wall,
                         100.0 * (on_cpu - was[2]) / 1e9 / wall))
            cpu_ns += on_cpu - was[2]
        result[pid] = (rows, 100.0 * cpu_ns / 1e9 / wall)
    return result


def show(title, rows, cpu):
    print(f"  {title}: CPU {cpu:.3f} % of a core, wake-ups {sum(r[1] for r in rows):.1f}/s, "
          f"preempted {sum(r[2] for r in rows):.1f}/s")
    for name, rate, preempted, thread_cpu in rows:
        print(f"    {name:<16} {rate:8.1f} wake-ups/s {preempted:6.1f} preempted/s {thread_cpu:8.3f} % CPU")


class Terminal:
    """A pseudo-terminal for the console; what it draws is read and dropped."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        try:
            while os.read(self.master, 65536):
                pass
        except OSError:
            pass


class Line:
    """The studio end of a serial line; its bytes are read and dropped."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.path = os.ttyname(self.slave)
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        try:
            while True:
                select.select([self.master], [], [])
                os.read(self.master, 4096)
        except OSError:
            pass


class ServiceManager:
    """A notification socket; what the instance tells it is read and dropped."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        try:
            while self.sock.recv(4096) is not None:
                pass
        except OSError:
            pass


def start_instance(work, name, window, clip_seconds, number=7):
    """korvane number `number` with one block of the clip in `window`
    (seconds from now)."""
    now = time.time()
    schedule = os.path.join(work, name + ".schedule")
    with open(schedule, "w") as f:
        f.write("*%s:00   %s:00  [7]  Wake-up bench block\n" % (local(now + window[0]), local(now + window[1])))
        f.write("+clip 00:00:00:00 %02d:%02d:%02d:00 bench clip\n"
                % (clip_seconds // 3600, clip_seconds // 60 % 60, clip_seconds % 60))
    detector, switcher = Line(), Line()
    log = open(os.path.join(work, name + ".log"), "w")
    env = dict(os.environ)
    terminal = subprocess.DEVNULL
    if CONSOLE:
        console = Terminal()
        terminal = console.slave
        env["TERM"] = "xterm"
    station = []
    if STATION:
        station = ["--as-run-log=" + os.path.join(work, name + "-asrun.csv"),
                   "--metrics-file=" + os.path.join(work, name + ".prom")]
        manager = ServiceManager(os.path.join(work, name + ".notify"))
        env["NOTIFY_SOCKET"] = manager.path
        env["WATCHDOG_USEC"] = "30000000"
        env.pop("WATCHDOG_PID", None)
    proc = subprocess.Popen([KORVANE, "--instance-no=%d" % number, "--dv-dev-name=file:" + os.path.join(work, name + ".dv"),
                             "--blocks-file=" + schedule, "--blocks-file-aux=" + schedule + ".aux",
                             "--video-path=" + work, "--switcher-dev-name=" + switcher.path,
                             "--extcmd-dev-name=" + detector.path] + station,
                            stdin=terminal, stdout=terminal, stderr=log, env=env)
    return proc, detector, os.path.join(work, name + ".log")


def wait_for(log_path, text, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(log_path) as f:
            if text in f.read():
                return
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    sys.exit(f"bench_wakeups: no '{text}' in {log_path}")


def stop(proc):
    proc.send_signal(2)
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def floor_cpu(target, seconds):
    """The floor loop's CPU, in percent of a core, writing into `target`."""
    out = subprocess.run([FLOOR, target, str(seconds)], capture_output=True, text=True, check=True)
    return float(out.stdout)


def side_by_side(root, clip_seconds):
    """SIDE_BY_SIDE idle instances at once, then as many floor loops: the
    mean of one."""
    procs = []
    for i in range(SIDE_BY_SIDE):
        proc, _, log = start_instance(root, "side%d" % i, (3600, 7200), clip_seconds, number=10 + i)
        procs.append((proc, log))
    for proc, log in procs:
        wait_for(log, "loop_statectl: started", proc)
    time.sleep(2)
    figures = measure([proc.pid for proc, _ in procs], SECONDS)
    for proc, _ in procs:
        stop(proc)
    cpu = sum(c for _, c in figures.values()) / len(figures)
    wakes = sum(sum(r[1] for r in rows) for rows, _ in figures.values()) / len(figures)
    print(f"side by side ({SIDE_BY_SIDE} idle instances at once, the mean of one)")
    print(f"  korvane: CPU {cpu:.3f} % of a core, wake-ups {wakes:.1f}/s")
    if os.access(FLOOR, os.X_OK):
        flush_written()
        with ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
            floors = list(pool.map(lambda i: floor_cpu(os.path.join(root, "floor%d.dv" % i), SECONDS),
                                   range(SIDE_BY_SIDE)))
        print(f"  floor, {SIDE_BY_SIDE} loops at once into regular files: CPU {sum(floors) / len(floors):.3f} % "
              f"of a core")


def main():
    root = os.environ.get("BENCH_WORK") or tempfile.mkdtemp(prefix="bench_wakeups.")
    clip_seconds = SECONDS + 30
    clip = os.path.join(root, "clip.avi")
    make_clip(clip, clip_seconds)
    print(f"bench_wakeups: {SECONDS} s a phase, console {'on' if CONSOLE else 'off'}, "
          f"as-run, metrics and notify {'on' if STATION else 'off'}, {KORVANE}, "
          f"load average {' '.join('%.2f' % v for v in os.getloadavg())}")

    # Idle: the only block opens in an hour, nothing is cued.
    proc, _, log = start_instance(root, "idle", (3600, 7200), clip_seconds)
    wait_for(log, "loop_statectl: started", proc)
    time.sleep(2)
    rows, cpu = measure([proc.pid], SECONDS)[proc.pid]
    stop(proc)
    print("idle (target: at most 60 wake-ups/s and 0.3 % of a core)")
    show("korvane", rows, cpu)

    # Playing, with ffmpeg -re writing the same clip beside it.
    proc, detector, log = start_instance(root, "play", (-2, 3600), clip_seconds)
    wait_for(log, "SCHD_CUE_INIT->SCHD_CUE_DONE", proc)
    os.write(detector.master, PLAY)
    wait_for(log, "SCHD_CUE_DONE->SCHD_PLAYBACK", proc)
    ffmpeg = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-re", "-i", clip,
                               "-c", "copy", "-f", "dv", os.path.join(root, "ffmpeg.dv")])
    time.sleep(2)
    figures = measure([proc.pid, ffmpeg.pid], SECONDS)
    ffmpeg.kill()
    ffmpeg.wait()
    stop(proc)
    rows, cpu = figures[proc.pid]
    frows, fcpu = figures[ffmpeg.pid]
    print("playing (target: at most half of ffmpeg -re's CPU)")
    show("korvane", rows, cpu)
    show("ffmpeg -re -c copy -f dv", frows, fcpu)
    print(f"  korvane / ffmpeg CPU: {cpu / fcpu if fcpu else float('inf'):.2f}")
    if os.access(FLOOR, os.X_OK):
        print("floor (one thread writing a frame every 40 ms, nothing else)")
        for target in (os.path.join(root, "floor.dv"), "/dev/null"):
            flush_written()
            print(f"  into {'a regular file' if target != '/dev/null' else '/dev/null'}: "
                  f"CPU {floor_cpu(target, SECONDS):.3f} % of a core")
    if SIDE_BY_SIDE > 0:
        side_by_side(root, clip_seconds)
    if not os.environ.get("BENCH_WORK"):
        subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    main()
