#!/usr/bin/env python3
"""Soak benchmark of the output's continuity under load: N korvane instances
on the software DV device, each with a reader on its FIFO that timestamps
every frame, beside CPU-bound processes at normal priority, and a real-time
probe thread per CPU as a canary for stalls of the whole machine.

Each instance plays one block (or none, for an idle soak).  Printed per
instance:
  - frames per wall second while the block plays,
  - device restarts and dropped frames (from its log),
  - block frames missing or repeated: ffmpeg's framemd5 of what the reader
    got against the clip's,
  - the largest gap between two frames at the reader (during the block and
    over the whole run), with the canary's stalls beside it,
  - trigger to air: the play frame written to block frame 1 at the reader,
  - CPU seconds per wall second of the instance while the block plays.

Environment:
  KORVANE_BIN          the binary (build/korvane)
  BENCH_INSTANCES      instances (8)
  BENCH_BLOCK_SECONDS  block length (300); 0 runs no block: an idle soak
  BENCH_IDLE_SECONDS   seconds before the block is cued, or the whole idle
                       soak (10; 600 for an idle soak is the target run)
  BENCH_HOGS           CPU-bound processes beside the instances (2)
  BENCH_HOG            'x264' (ffmpeg encoding test video with libx264 to
                       nowhere) or 'busy' (a shell loop) (x264)
  BENCH_RT             1: korvane may take real-time priority (as the
                       unit grants it); 0: run it without CAP_SYS_NICE and
                       with RLIMIT_RTPRIO 0 (1)
  BENCH_READER_RT      1: the readers run at real-time priority where
                       allowed (a bus that is always on time); 0: at normal
                       priority, as an encoder or a recorder reading the
                       FIFO would, so they fall behind under load (1)
  BENCH_WORK           where the readers keep what they got (/dev/shm when
                       it has room: a 5-minute block is 1 GB per instance,
                       and writing that to disk would load the machine with
                       write-back beside what is measured)
Readers (unless BENCH_READER_RT=0) and canaries run at real-time priority
where allowed, so that what is measured is korvane, not its viewers.  With
normal-priority readers each instance also prints the viewer lateness it
absorbed (from its log: how often, and the longest).
"""
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import time

from benchkit import cpu_seconds, local, make_clip

FRAME = 144000
PLAY = bytes([0x02, 0x01, 0x01, 0xFF])
CANARY_STEP = 0.001
CANARY_STALL = 0.015  # a wake-up this much later than asked counts as a stall


# ---- helper processes (this script, run again with a role) ----

def reader_main(fifo, stream_path, times_path, stop_path):
    """Read the FIFO (again after a device restart that closed it) until it
    ends after `stop_path` exists; keep the stream and the monotonic time at
    which each whole frame had arrived."""
    fd = os.open(fifo, os.O_RDONLY)
    got = 0
    times = []
    with open(stream_path, "wb") as out:
        while True:
            data = os.read(fd, 1 << 20)
            if not data:
                os.close(fd)
                if os.path.exists(stop_path):
                    break
                fd = os.open(fifo, os.O_RDONLY)
                continue
            now = time.monotonic()
            out.write(data)
            before = got // FRAME
            got += len(data)
            times.extend([now] * (got // FRAME - before))
    with open(times_path, "w") as f:
        f.write("\n".join("%.6f" % t for t in times))


def canary_main(cpu, stalls_path, stop_path):
    """Sleep 1 ms at a time on one CPU; note every wake-up late by more than
    CANARY_STALL as (start, length)."""
    os.sched_setaffinity(0, {cpu})
    stalls = []
    last = time.monotonic()
    while not os.path.exists(stop_path):
        time.sleep(CANARY_STEP)
        now = time.monotonic()
        late = now - last - CANARY_STEP
        if late > CANARY_STALL:
            stalls.append((last, late))
        last = now
    with open(stalls_path, "w") as f:
        f.write("\n".join("%.6f %.6f" % s for s in stalls))


def realtime_prefix(priority):
    """chrt for a helper when real-time priority is allowed, else nothing."""
    try:
        os.sched_param(priority)
        pid = os.fork()
        if pid == 0:
            try:
                os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(priority))
                os._exit(0)
            except OSError:
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        return ["chrt", "-f", str(priority)] if status == 0 else []
    except OSError:
        return []


# ---- the benchmark ----

KORVANE = os.environ.get("KORVANE_BIN", "build/korvane")
INSTANCES = int(os.environ.get("BENCH_INSTANCES", "8"))
BLOCK_SECONDS = int(os.environ.get("BENCH_BLOCK_SECONDS", "300"))
IDLE_SECONDS = int(os.environ.get("BENCH_IDLE_SECONDS", "10"))
HOGS = int(os.environ.get("BENCH_HOGS", "2"))
HOG = os.environ.get("BENCH_HOG", "x264")
RT = os.environ.get("BENCH_RT", "1") == "1"
READER_RT = os.environ.get("BENCH_READER_RT", "1") == "1"


def video_md5s(path, input_opts=()):
    out = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", *input_opts, "-i", path,
                          "-map", "0:v", "-f", "framemd5", "-"], capture_output=True, text=True).stdout
    return [line.rsplit(",", 1)[1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def work_root():
    """A directory with room for every reader's stream, in memory if it can."""
    if "BENCH_WORK" in os.environ:
        return os.environ["BENCH_WORK"]
    if BLOCK_SECONDS == 0:
        return None
    need = (INSTANCES * (BLOCK_SECONDS + IDLE_SECONDS + 120) + BLOCK_SECONDS + 1) * 25 * FRAME
    try:
        st = os.statvfs("/dev/shm")
        if st.f_bavail * st.f_frsize > need * 1.2:
            return "/dev/shm"
    except OSError:
        pass
    return None


def start_hogs():
    hogs = []
    for _ in range(HOGS):
        if HOG == "x264":
            cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                   "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=50", "-c:v", "libx264", "-preset", "medium",
                   "-threads", "1", "-f", "null", "-"]
            cmd.remove("-re")  # as fast as it can: CPU-bound
        else:
            cmd = ["sh", "-c", "while :; do :; done"]
        hogs.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL))
    return hogs


class Instance:
    def __init__(self, n, work, clip_dir, start):
        self.n = n
        self.dir = os.path.join(work, f"i{n}")
        os.mkdir(self.dir)
        self.fifo = os.path.join(self.dir, "out.dv")
        os.mkfifo(self.fifo)
        # an idle soak judges only the times, so its frames are not kept
        self.stream = os.path.join(self.dir, "seen.dv") if BLOCK_SECONDS > 0 else os.devnull
        self.times_path = os.path.join(self.dir, "times")
        self.log_path = os.path.join(self.dir, "log")
        with open(os.path.join(self.dir, "schedule"), "w") as f:
            if BLOCK_SECONDS > 0:
                f.write(f"*{local(start)}:00   {local(start + 3600)}:00  [1]  soak block\n")
                f.write(f"+benchclip 00:00:00:00 {BLOCK_SECONDS // 3600:02d}:{BLOCK_SECONDS // 60 % 60:02d}:"
                        f"{BLOCK_SECONDS % 60:02d}:00 block\n")
        self.clip_dir = clip_dir

    def start(self, reader_prefix, stop_path):
        self.reader = subprocess.Popen(reader_prefix + [sys.executable, __file__, "--reader", self.fifo,
                                                        self.stream, self.times_path, stop_path])
        self.master, slave = pty.openpty()
        prefix = [] if RT else ["setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice",
                                "prlimit", "--rtprio=0", "--"]
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            prefix + [KORVANE, f"--instance-no={self.n}", f"--video-path={self.clip_dir}",
                      f"--blocks-file={self.dir}/schedule", f"--blocks-file-aux={self.dir}/schedule.aux",
                      f"--dv-dev-name=file:{self.fifo}", f"--extcmd-dev-name={os.ttyname(slave)}",
                      f"--switcher-dev-name={self.dir}/no-switcher"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)

    def log_text(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(60)
        self.log.close()
        self.reader.wait(30)


def wait_for_all(instances, text, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if all(text in i.log_text() for i in instances):
            return True
        time.sleep(0.2)
    return False


def analyse(inst, clip_md5, play_at):
    log = inst.log_text()
    with open(inst.times_path) as f:
        times = [float(t) for t in f.read().split()]
    r = {"frames": len(times)}
    r["restarts"] = max(0, log.count("success open device") - 1)
    r["dropped"] = sum(int(m) for m in re.findall(r"dropped_frames='(\d+)'", log))
    r["underruns"] = log.count("buffer underrun")
    r["rt"] = "real-time" if "runs with real-time priority" in log else "normal"
    r["late"] = [int(m) for m in re.findall(r"was late for (\d+) ms", log)]
    gaps = [(b - a, a) for a, b in zip(times, times[1:])]
    r["gap_all"] = max(gaps) if gaps else (0.0, 0.0)
    if BLOCK_SECONDS > 0:
        md5 = video_md5s(inst.stream, ["-f", "dv"])
        index = {m: k for k, m in enumerate(clip_md5)}
        seen = [index.get(m, -1) for m in md5]
        one = next((j for j, k in enumerate(seen) if k == 1), None)
        last = max((j for j, k in enumerate(seen) if k == len(clip_md5) - 1), default=None)
        counts = {}
        if one is not None and last is not None:
            for k in seen[one - 1:last + 1]:
                counts[k] = counts.get(k, 0) + 1
        block = len(clip_md5)
        r["missing"] = sum(1 for k in range(block) if counts.get(k, 0) == 0)
        # frame 0 is held before the play and the last one after the block
        r["repeated"] = sum(c - 1 for k, c in counts.items() if 0 < k < block - 1 and c > 1)
        if one is not None and last is not None and len(times) > last:
            t0, t1 = times[one], times[last]
            r["fps"] = (last - one) / (t1 - t0) if t1 > t0 else 0.0
            inside = [g for g in gaps if t0 <= g[1] < t1]
            r["gap_block"] = max(inside) if inside else (0.0, 0.0)
            r["to_air"] = times[one] - play_at
    return r


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--reader":
        reader_main(*sys.argv[2:6])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--canary":
        canary_main(int(sys.argv[2]), sys.argv[3], sys.argv[4])
        return

    work = tempfile.mkdtemp(prefix="bench-soak-", dir=work_root())
    clip_dir = os.path.join(work, "video")
    os.mkdir(clip_dir)
    clip_md5 = []
    if BLOCK_SECONDS > 0:
        print(f"bench_soak: making a {BLOCK_SECONDS + 1} s clip with ffmpeg", flush=True)
        make_clip(os.path.join(clip_dir, "benchclip.avi"), BLOCK_SECONDS + 1)
        clip_md5 = video_md5s(os.path.join(clip_dir, "benchclip.avi"))[:BLOCK_SECONDS * 25]
        if len(set(clip_md5)) != len(clip_md5):
            sys.exit("bench_soak: the clip's pictures are not all different")

    rt_prefix = realtime_prefix(30)
    stop_path = os.path.join(work, "stop")
    canaries = []
    for cpu in sorted(os.sched_getaffinity(0)):
        path = os.path.join(work, f"canary{cpu}")
        canaries.append((path, subprocess.Popen(realtime_prefix(60) + [sys.executable, __file__, "--canary",
                                                                       str(cpu), path, stop_path])))
    start = int(time.time()) + IDLE_SECONDS + 6
    instances = [Instance(n + 1, work, clip_dir, start) for n in range(INSTANCES)]
    hogs = start_hogs()
    with open("/proc/loadavg") as f:
        load_before = " ".join(f.read().split()[:3])
    t_begin = time.monotonic()
    for inst in instances:
        inst.start(rt_prefix if READER_RT else [], stop_path)
    play_at = {}
    cpu = {}
    try:
        if BLOCK_SECONDS > 0:
            if not wait_for_all(instances, "SCHD_CUE_INIT->SCHD_CUE_DONE", IDLE_SECONDS + 60):
                sys.exit("bench_soak: not every block was cued")
            time.sleep(2)
            # The play frame, again to an instance whose detector missed it.
            waiting = list(instances)
            for _ in range(5):
                for inst in waiting:
                    play_at[inst.n] = time.monotonic()
                    os.write(inst.master, PLAY)
                wait_for_all(waiting, "SCHD_CUE_DONE->SCHD_PLAYBACK", 2)
                waiting = [i for i in waiting if "SCHD_CUE_DONE->SCHD_PLAYBACK" not in i.log_text()]
                if not waiting:
                    break
                print(f"bench_soak: play frame sent again to #{', #'.join(str(i.n) for i in waiting)}")
            if waiting:
                sys.exit("bench_soak: not every block started")
            c0 = {i.n: cpu_seconds(i.proc.pid) for i in instances}
            w0 = time.monotonic()
            time.sleep(max(1, BLOCK_SECONDS - 3))
            w1 = time.monotonic()
            cpu = {i.n: (cpu_seconds(i.proc.pid) - c0[i.n]) / (w1 - w0) for i in instances}
            if not wait_for_all(instances, "SCHD_PLAYBACK->POSTROLL", 120):
                print("bench_soak: not every block ended")
            time.sleep(2)
        else:
            c0 = {i.n: cpu_seconds(i.proc.pid) for i in instances}
            w0 = time.monotonic()
            time.sleep(IDLE_SECONDS)
            w1 = time.monotonic()
            cpu = {i.n: (cpu_seconds(i.proc.pid) - c0[i.n]) / (w1 - w0) for i in instances}
    finally:
        open(stop_path, "w").close()
        for inst in instances:
            inst.stop()
        for h in hogs:
            h.kill()
            h.wait()
        for _, c in canaries:
            c.wait(10)
    wall = time.monotonic() - t_begin
    with open("/proc/loadavg") as f:
        load_after = " ".join(f.read().split()[:3])

    stalls = []
    for path, _ in canaries:
        with open(path) as f:
            stalls += [tuple(float(x) for x in line.split()) for line in f.read().splitlines() if line]
    print(f"bench_soak: {INSTANCES} instances, block {BLOCK_SECONDS} s "
          f"({'idle soak of ' + str(IDLE_SECONDS) + ' s' if BLOCK_SECONDS == 0 else 'played by all at once'}), "
          f"{HOGS} CPU hogs ({HOG}, normal priority), korvane real-time allowed: {RT}, "
          f"readers real-time: {bool(rt_prefix) and READER_RT}, canaries real-time: {bool(rt_prefix)}")
    print(f"  {os.cpu_count()} CPUs, load average {load_before} before, {load_after} after "
          f"(other engineers' builds count), run {wall:.0f} s")
    print(f"  canary: {len(stalls)} stalls over {CANARY_STALL * 1000:.0f} ms on any CPU, largest "
          f"{max((s[1] for s in stalls), default=0) * 1000:.0f} ms")
    worst = {}
    for inst in instances:
        r = analyse(inst, clip_md5, play_at.get(inst.n, 0.0))
        gap, at = r["gap_all"]
        near = [s for s in stalls if s[0] - 0.2 <= at <= s[0] + s[1] + 0.2]
        line = (f"  #{inst.n} ({r['rt']}): frames {r['frames']}, restarts {r['restarts']}, dropped {r['dropped']}, "
                f"underruns {r['underruns']}, largest gap {gap * 1000:.0f} ms"
                f"{' (canary stall %.0f ms beside it)' % (max(s[1] for s in near) * 1000) if near else ''}, "
                f"CPU {cpu.get(inst.n, 0):.4f} s/s, viewer late {len(r['late'])} times"
                f"{' (longest %d ms, %d ms in all)' % (max(r['late']), sum(r['late'])) if r['late'] else ''}")
        if BLOCK_SECONDS > 0:
            bg = r.get("gap_block", (0.0, 0.0))[0]
            line += (f"\n      block: {r.get('fps', 0):.3f} frames/s, missing {r.get('missing')}, repeated "
                     f"{r.get('repeated')}, largest gap {bg * 1000:.0f} ms, play frame to block frame 1 "
                     f"{r.get('to_air', 0) * 1000:.0f} ms")
        print(line, flush=True)
        for key in ("restarts", "dropped", "missing", "repeated"):
            worst[key] = worst.get(key, 0) + (r.get(key) or 0)
        worst.setdefault("late", []).extend(r["late"])
    print(f"  totals: restarts {worst['restarts']}, dropped {worst['dropped']}, missing {worst['missing']}, "
          f"repeated {worst['repeated']}  (targets 0); viewer lateness absorbed {len(worst['late'])} times, "
          f"longest {max(worst['late'], default=0)} ms, {sum(worst['late'])} ms in all")
    for inst in instances:
        for line in inst.log_text().splitlines():
            if "stalled" in line or "dropped_frames" in line or "go out again" in line:
                print(f"  log #{inst.n}: {line}")
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
