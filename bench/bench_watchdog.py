#!/usr/bin/env python3
"""Benchmark behind the unit's WatchdogSec: how late can a healthy watched
thread be on a loaded machine?  The built korvane plays a block (BENCH_SECONDS
long, default 60) through the software DV device into a file while the
machine is loaded past its cores: one busy process per core and one more,
and a writer that fills and syncs a file over and over.  At the end the
script prints, from the metrics file, the longest gap between two passes of
each thread the service watchdog watches, with the underruns and device
restarts of the run.  The figure to compare with is half of WatchdogSec:
the pings stop when a thread has not moved for that long."""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from test_whole_program import ACK, PLAY, Station, make_avi  # noqa: E402

SECONDS = int(os.environ.get("BENCH_SECONDS", "60"))
HOG = "while True: pass"
WRITER = ("import os\n"
          "while True:\n"
          "    with open(os.path.join(%r, 'disk.bin'), 'wb') as f:\n"
          "        for _ in range(64): f.write(os.urandom(1 << 20))\n"
          "        f.flush(); os.fsync(f.fileno())\n")


def figures(path):
    out = {}
    with open(path) as f:
        for line in f:
            if line.startswith("korvane_"):
                name, value = line.rsplit(" ", 1)
                out[name] = float(value)
    return out


def main():
    with tempfile.TemporaryDirectory() as tmp:
        make_avi(os.path.join(tmp, "spot_a.avi"), "testsrc", 440)
        prom = os.path.join(tmp, "k.prom")
        events = [("spot_a", 0, 50)] * max(1, SECONDS // 2)
        st = Station(tmp, events, ["--metrics-file=" + prom, "--switch-in-delay=0", "--switch-out-delay=0"])
        load = [subprocess.Popen([sys.executable, "-c", HOG]) for _ in range(os.cpu_count() + 1)]
        load.append(subprocess.Popen([sys.executable, "-c", WRITER % tmp]))
        try:
            st.wait_for("SCHD_CUE_INIT->SCHD_CUE_DONE at ", timeout=120)
            st.detector.send(PLAY)
            assert st.detector.read(2, 10) == ACK
            st.wait_for("SCHD_PLAYBACK->POSTROLL at ", timeout=SECONDS + 120)
            st.interrupt()
        finally:
            for p in load:
                p.kill()
                p.wait()
            st.close()
        f = figures(prom)
        print("korvane watched threads under load (%d busy processes on %d cores, a syncing writer), %d s block:"
              % (os.cpu_count() + 1, os.cpu_count(), SECONDS))
        for name, value in sorted(f.items()):
            if "heartbeat_max_gap" in name:
                print("  longest gap %-60s %7.3f s" % (name.split("{")[1].rstrip("}"), value))
        for name in ("korvane_underruns_total", "korvane_device_restarts_total", "korvane_frames_sent_total"):
            key = next(k for k in f if k.startswith(name))
            print("  %-40s %d" % (name, f[key]))


if __name__ == "__main__":
    main()
