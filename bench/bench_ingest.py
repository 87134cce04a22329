#!/usr/bin/env python3
"""korvane-ingest's speed against the ffmpeg command lines that make the same
clip: for a 2-minute 1080p29.97 H.264/AAC programme and a 10-minute 576i25
MPEG-2 programme, the wall and CPU time of

  korvane-ingest (two passes: loudness measured, then converted and written)
  ffmpeg pass 1: loudnorm measures (sound only, as a station runs it)
  ffmpeg pass 2: the same picture chain, dvvideo, loudnorm with the measured
                 values in linear mode, 48 kHz PCM, into a type-2 AVI

as multiples of real time, and the integrated loudness and true peak of both
results by ffmpeg's ebur128 filter.  The inputs are made once and kept in
KV_BENCH_DIR (default /tmp/kv-bench-ingest).  Arguments name the inputs to
run (hd_2min.mp4, sd_10min.ts; default both).  The load average is printed
before and after: on a shared machine the times follow it, the ratio much
less, since both command lines run in the same minutes."""
import json
import os
import re
import resource
import subprocess
import sys
import time

INGEST = os.environ.get("KORVANE_INGEST", "build/korvane-ingest")
DIR = os.environ.get("KV_BENCH_DIR", "/tmp/kv-bench-ingest")
FFMPEG = ["ffmpeg", "-nostdin", "-hide_banner", "-y"]

INPUTS = [
    # name, seconds, ffmpeg arguments, the picture chain ffmpeg needs for the same clip
    ("hd_2min.mp4", 120,
     ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30000/1001",
      "-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.5:sample_rate=48000",
      "-t", "120", "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "12M", "-pix_fmt", "yuv420p",
      "-c:a", "aac", "-b:a", "192k"],
     "scale=720:576:flags=bicubic,pad=720:576:0:0:black,fps=50,"
     "tinterlace=mode=interleave_bottom:flags=cvlpf,setsar=64/45,format=yuv420p"),
    # One minute encoded, played ten times over by stream copy: the same
    # programme as ten minutes encoded, made in a tenth of the time.
    ("sd_10min.ts", 600,
     ["-f", "lavfi", "-i", "testsrc=size=720x576:rate=25",
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
      "-t", "60", "-vf", "setsar=16/15,setfield=tff", "-ac", "2", "-c:v", "mpeg2video", "-b:v", "6M",
      "-flags", "+ilme+ildct", "-top", "1", "-c:a", "mp2", "-b:a", "256k", "-f", "mpegts"],
     "fps=25,scale=720:576:interl=1:flags=bicubic,pad=720:576:0:0:black,fieldorder=bff,setsar=16/15,"
     "format=yuv420p"),
]


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(cmd, **kw):
    """Run `cmd`; its wall and CPU seconds and its result."""
    cpu, wall = children_cpu(), time.monotonic()
    result = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), result.stderr[-2000:]))
    return time.monotonic() - wall, children_cpu() - cpu, result


def loudness(path):
    err = subprocess.run(FFMPEG + ["-i", path, "-vn", "-af", "ebur128=peak=true", "-f", "null", "-"],
                         capture_output=True, text=True).stderr
    s = err[err.rindex("Summary:"):]
    return (float(re.search(r"I:\s+(-?[\d.]+) LUFS", s).group(1)),
            float(re.search(r"Peak:\s+(-?[\d.]+) dBFS", s).group(1)))


def make_input(name, seconds, args):
    """`name` made by ffmpeg with `args`; when those make less than
    `seconds`, played over by stream copy to that length."""
    path = os.path.join(DIR, name)
    if not os.path.exists(path):
        print("making %s ..." % name, flush=True)
        part = path + ".part." + name.split(".")[-1]
        subprocess.run(FFMPEG + ["-loglevel", "error"] + args + [part], check=True)
        made = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                     part], capture_output=True, text=True, check=True).stdout)
        loops = max(1, round(seconds / made))
        tmp = path + ".tmp." + name.split(".")[-1]
        subprocess.run(FFMPEG + ["-loglevel", "error", "-stream_loop", str(loops - 1), "-i", part, "-c", "copy",
                                 tmp], check=True)
        os.unlink(part)
        os.replace(tmp, path)
    return path


def ffmpeg_two_pass(src, chain, out):
    """The station's command lines: measure, then convert with the values."""
    w1, c1, r = timed(FFMPEG + ["-i", src, "-vn", "-af", "loudnorm=I=-23:TP=-1:LRA=50:print_format=json",
                                "-f", "null", "-"])
    m = json.loads(r.stderr[r.stderr.rindex("{"):r.stderr.rindex("}") + 1])
    af = ("loudnorm=I=-23:TP=-1:LRA=50:measured_I=%s:measured_TP=%s:measured_LRA=%s:measured_thresh=%s:"
          "offset=%s:linear=true,aresample=48000" % (m["input_i"], m["input_tp"], m["input_lra"],
                                                      m["input_thresh"], m["target_offset"]))
    w2, c2, _ = timed(FFMPEG + ["-loglevel", "error", "-i", src, "-vf", chain, "-c:v", "dvvideo",
                                "-af", af, "-ar", "48000", "-ac", "2", "-c:a", "pcm_s16le", "-f", "avi", out])
    return w1 + w2, c1 + c2


def load_average():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def main():
    chosen = sys.argv[1:] or [row[0] for row in INPUTS]
    unknown = set(chosen) - {row[0] for row in INPUTS}
    if unknown:
        sys.exit("no such input: %s (choose from %s)" % (", ".join(sorted(unknown)),
                                                         ", ".join(row[0] for row in INPUTS)))
    os.makedirs(DIR, exist_ok=True)
    print("korvane-ingest against the two-pass ffmpeg/loudnorm command line, %d CPUs, %s"
          % (os.cpu_count(), load_average()), flush=True)
    rows = []
    for name, seconds, args, chain in (row for row in INPUTS if row[0] in chosen):
        src = make_input(name, seconds, args)
        out_dir = os.path.join(DIR, "out")
        os.makedirs(out_dir, exist_ok=True)
        ours = os.path.join(out_dir, name.split(".")[0] + ".avi")
        theirs = os.path.join(out_dir, name.split(".")[0] + ".ffmpeg.avi")
        wall, cpu, _ = timed([INGEST, "--force", "-o", out_dir, src])
        f_wall, f_cpu = ffmpeg_two_pass(src, chain, theirs)
        rows.append((name, seconds, wall, cpu, f_wall, f_cpu, loudness(ours), loudness(theirs)))
    print("%-12s %6s | %-30s | %-30s | %s" % ("input", "length", "korvane-ingest", "ffmpeg two-pass loudnorm",
                                              "speed ratio"))
    for name, seconds, wall, cpu, f_wall, f_cpu, (i1, p1), (i2, p2) in rows:
        print("%-12s %5ds | %6.1f s %5.1fx RT cpu %6.1f s | %6.1f s %5.1fx RT cpu %6.1f s | %.2f"
              % (name, seconds, wall, seconds / wall, cpu, f_wall, seconds / f_wall, f_cpu, f_wall / wall))
        print("%-12s %6s | %5.1f LUFS, peak %5.1f dBTP     | %5.1f LUFS, peak %5.1f dBTP" % ("", "", i1, p1, i2, p2))
    print("at the end: %s" % load_average())


if __name__ == "__main__":
    main()
