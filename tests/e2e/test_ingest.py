#!/usr/bin/env python3
"""korvane-ingest from outside.  Inputs are made by ffmpeg at test time (a
few seconds each); every output is judged by independent tools: ffprobe for
the streams, the aspect and the field order, ffmpeg's ebur128 filter for the
loudness, ffmpeg's decoded pictures for the field order and the head and
tail, and korvane itself playing the clips out through the software DV
device, sample-exact.  Then the refusals: what cannot be a clip leaves a
clear message, exit status 1 and nothing in the video directory."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_on_air import Output, Run, sounds  # noqa: E402
from test_whole_program import video_md5s  # noqa: E402

BUILD = os.environ.get("KV_BUILD_DIR", "build")
INGEST = os.path.join(BUILD, "korvane-ingest")
CHECK = os.path.join(BUILD, "korvane-check")
FFMPEG = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
SOUND = 7680  # one frame of 48 kHz 16-bit stereo


def make(path, args):
    subprocess.run(FFMPEG + args + [path], check=True, timeout=300)
    return path


# Inputs: name, ffmpeg arguments.  Each a few seconds long.
INPUTS = {
    # HD H.264 in MP4 at 29.97 frames a second, a loud programme (pink noise).
    "hd2997.mp4": ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30000/1001:duration=3",
                   "-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=1:sample_rate=48000:duration=3",
                   "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                   "-c:a", "aac", "-b:a", "192k"],
    # 1080i50 MPEG-2 in a transport stream, top field first.  Every line of
    # the top field is white, every line of the bottom field dark, so the
    # field that comes first can be told in the output.
    "i50.ts": ["-f", "lavfi", "-i", "color=gray:size=1920x1080:rate=25:duration=2",
               "-f", "lavfi", "-i", "sine=frequency=700:sample_rate=48000:duration=2",
               "-vf", "geq=lum='if(mod(Y,2),40,220)':cb=128:cr=128,setfield=tff",
               "-c:v", "mpeg2video", "-flags", "+ilme+ildct", "-top", "1", "-b:v", "20M",
               "-c:a", "mp2", "-ac", "2", "-f", "mpegts"],
    # 4:3 SD at 25 frames a second.
    "sd43.mov": ["-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=2",
                 "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000:duration=2",
                 "-vf", "setsar=16/15", "-c:v", "mpeg4", "-q:v", "3", "-ac", "2", "-c:a", "pcm_s16le"],
    # 5.1 AAC at 44.1 kHz with the sound in the centre channel only.
    "surround.mp4": ["-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=2",
                     "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=2",
                     "-af", "pan=5.1|FC=c0", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                     "-c:a", "aac", "-b:a", "256k"],
    # A quiet programme with loud clicks: the gain alone would push them
    # far past the true-peak limit.
    "quiet.mkv": ["-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=3",
                  "-f", "lavfi", "-i",
                  "aevalsrc=0.01*sin(2*PI*440*t)+if(lt(mod(n\\,12000)\\,3)\\,0.8\\,0):s=48000:d=3",
                  "-ac", "2", "-c:v", "ffv1", "-c:a", "pcm_s16le"],
    # Black and silence at the head and the tail, a still picture between:
    # 30 black frames, 25 moving, 50 still red, 10 black; sound silent for
    # the first 20 frames and the last 10.
    "heads.mkv": ["-f", "lavfi", "-i", "color=black:size=720x576:rate=25:duration=1.2",
                  "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=1",
                  "-f", "lavfi", "-i", "color=red:size=720x576:rate=25:duration=2",
                  "-f", "lavfi", "-i", "color=black:size=720x576:rate=25:duration=0.4",
                  "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo:d=0.8",
                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3.4",
                  "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo:d=0.4",
                  "-filter_complex", "[0:v][1:v][2:v][3:v]concat=n=4:v=1:a=0[v];"
                                     "[5:a]aformat=channel_layouts=stereo[s];[4:a][s][6:a]concat=n=3:v=0:a=1[a]",
                  "-map", "[v]", "-map", "[a]", "-c:v", "ffv1", "-c:a", "pcm_s16le"],
}


def ffprobe(path, entries, stream=None, extra=()):
    args = ["ffprobe", "-v", "error", *extra, "-show_entries", entries, "-of", "json", path]
    if stream:
        args[3:3] = ["-select_streams", stream]
    return json.loads(subprocess.run(args, capture_output=True, text=True, check=True, timeout=120).stdout)


def ebur128(path):
    """Integrated loudness and true peak by ffmpeg's ebur128 filter."""
    err = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-map", "0:a",
                          "-af", "ebur128=peak=true", "-f", "null", "-"],
                         capture_output=True, text=True, timeout=300).stderr
    summary = err[err.rindex("Summary:"):]
    integrated = float(re.search(r"I:\s+(-?[\d.]+|-inf) LUFS", summary).group(1))
    peak = float(re.search(r"Peak:\s+(-?[\d.]+|-inf) dBFS", summary).group(1))
    return integrated, peak


def pcm(path):
    """The whole sound of a file as 16-bit stereo samples (L, R, L, R ...)."""
    data = subprocess.run(FFMPEG + ["-i", path, "-map", "0:a", "-f", "s16le", "-ac", "2", "-"],
                          capture_output=True, check=True, timeout=120).stdout
    import array
    return array.array("h", data)


def first_dv_frame(path):
    with open(path, "rb") as f:
        data = f.read(1 << 20)
    at = data.index(b"00dc", data.index(b"movi")) + 8
    return data[at:at + 144000]


def vsc_packs(frame):
    """The VAUX video source control packs (0x61) of a DV frame."""
    packs = []
    for seq in range(12):
        for block in (3, 4, 5):
            b = frame[seq * 12000 + block * 80:seq * 12000 + (block + 1) * 80]
            for p in range(15):
                pack = b[3 + 5 * p:8 + 5 * p]
                if pack[0] == 0x61:
                    packs.append(pack)
    return packs


def listing(path):
    return sorted(os.listdir(path))


class Ingested(unittest.TestCase):
    """Every input ingested once (in one run of the program, with --json);
    the tests judge the clips."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kv-ingest-")
        cls.src = os.path.join(cls.tmp, "in")
        cls.out = os.path.join(cls.tmp, "clips")
        os.makedirs(cls.src)
        os.makedirs(cls.out)
        inputs = [make(os.path.join(cls.src, name), args) for name, args in INPUTS.items()]
        run = subprocess.run([INGEST, "--json", "-o", cls.out, *inputs], capture_output=True, text=True,
                             timeout=600)
        cls.status, cls.stderr = run.returncode, run.stderr
        cls.reports = {}
        for line in run.stdout.splitlines():
            report = json.loads(line)
            cls.reports[report["clip"]] = report

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def clip(self, name):
        return os.path.join(self.out, name + ".avi")

    def test_every_input_becomes_a_pal_dv_clip(self):
        self.assertEqual(self.status, 0, self.stderr)
        self.assertEqual(listing(self.out), sorted(n.split(".")[0] + ".avi" for n in INPUTS))
        for name in INPUTS:
            clip = name.split(".")[0]
            with self.subTest(clip=clip):
                streams = ffprobe(self.clip(clip), "stream=codec_name,width,height,r_frame_rate,sample_rate,"
                                                   "channels,nb_frames")["streams"]
                self.assertEqual(len(streams), 2)
                v, a = streams
                self.assertEqual((v["codec_name"], v["width"], v["height"], v["r_frame_rate"]),
                                 ("dvvideo", 720, 576, "25/1"))
                self.assertEqual((a["codec_name"], a["sample_rate"], a["channels"]), ("pcm_s16le", "48000", 2))
                frames = int(v["nb_frames"])
                self.assertEqual(frames, self.reports[clip]["frames"])
                # The sound is locked to the pictures: 1920 samples a frame.
                self.assertEqual(int(a["nb_frames"]), frames * 1920)

    def test_lengths_follow_the_input(self):
        """Frame rate conversion keeps the running time: 3 s of 29.97 and
        2 s of 1080i50 give 75 and 50 frames (give or take the last)."""
        for clip, frames in (("hd2997", 75), ("i50", 50), ("sd43", 50), ("heads", 115)):
            with self.subTest(clip=clip):
                self.assertLessEqual(abs(self.reports[clip]["frames"] - frames), 1)

    def test_loudness_meets_the_target(self):
        for clip in ("hd2997", "i50", "sd43", "surround", "quiet", "heads"):
            with self.subTest(clip=clip):
                integrated, peak = ebur128(self.clip(clip))
                self.assertLessEqual(abs(integrated + 23.0), 0.5, "integrated %.1f LUFS" % integrated)
                self.assertLessEqual(peak, -1.0, "true peak %.1f dBTP" % peak)
                report = self.reports[clip]["loudness"]
                self.assertLessEqual(abs(report["integrated"] - integrated), 0.3)

    def test_only_the_programme_whose_peaks_need_it_is_limited(self):
        self.assertTrue(self.reports["quiet"]["loudness"]["limited"])
        self.assertGreater(self.reports["quiet"]["loudness"]["true_peak_before"] +
                           self.reports["quiet"]["loudness"]["gain"], -1.0)
        for clip in ("hd2997", "sd43", "heads"):
            self.assertFalse(self.reports[clip]["loudness"]["limited"], clip)
        # The loud one came down, the quiet one up.
        self.assertLess(self.reports["hd2997"]["loudness"]["gain"], -5)
        self.assertGreater(self.reports["quiet"]["loudness"]["gain"], 10)

    def test_aspect_from_the_source_in_every_frame(self):
        for clip, aspect, mode in (("hd2997", "16:9", 2), ("i50", "16:9", 2), ("sd43", "4:3", 0),
                                   ("surround", "16:9", 2)):
            with self.subTest(clip=clip):
                v = ffprobe(self.clip(clip), "stream=display_aspect_ratio", "v:0")["streams"][0]
                self.assertEqual(v["display_aspect_ratio"], aspect)
                packs = vsc_packs(first_dv_frame(self.clip(clip)))
                self.assertEqual(len(packs), 12 * 6)  # two in each VAUX block
                self.assertEqual({p[2] & 0x07 for p in packs}, {mode})
                self.assertEqual(self.reports[clip]["aspect"], aspect)

    def test_fields_go_out_bottom_first(self):
        """The flag says bottom field first, and the field that came first
        in the top-field-first source (white lines) is the bottom one."""
        frames = ffprobe(self.clip("i50"), "frame=interlaced_frame,top_field_first", "v:0",
                         ["-read_intervals", "%+#5"])["frames"]
        self.assertTrue(frames)
        for f in frames:
            self.assertEqual((f["interlaced_frame"], f["top_field_first"]), (1, 0))
        self.assertTrue(all(p[3] & 0x40 for p in vsc_packs(first_dv_frame(self.clip("i50")))))
        gray = subprocess.run(FFMPEG + ["-i", self.clip("i50"), "-frames:v", "1", "-f", "rawvideo",
                                        "-pix_fmt", "gray", "-"], capture_output=True, check=True).stdout
        rows = [gray[y * 720 + 200:y * 720 + 520] for y in range(100, 476)]
        top = sum(sum(r) for r in rows[0::2]) / (len(rows[0::2]) * 320)
        bottom = sum(sum(r) for r in rows[1::2]) / (len(rows[1::2]) * 320)
        self.assertGreater(bottom, top + 100, "the first field is not the bottom one")

    def test_surround_folds_down_to_both_sides(self):
        samples = pcm(self.clip("surround"))
        left, right = samples[0::2], samples[1::2]
        self.assertGreater(max(abs(s) for s in left), 1000)
        self.assertLessEqual(max(abs(a - b) for a, b in zip(left, right)), 1)

    def test_head_and_tail_black_and_silence_to_the_frame(self):
        r = self.reports["heads"]
        self.assertEqual(r["head"], {"black": 30, "silence": 20})
        self.assertEqual(r["tail"], {"black": 10, "silence": 10})
        self.assertEqual(r["frozen"], [{"start": 55, "frames": 50}])
        self.assertEqual(r["decode_errors"], [])
        # ffmpeg sees the same: the sound of the clip is silent exactly
        # where the report says.
        frames = sounds(self.clip("heads"))
        silent = [not any(s) for s in frames]
        self.assertEqual(silent[:21], [True] * 20 + [False])
        self.assertEqual(silent[-11:], [False] + [True] * 10)

    def test_one_line_report_without_json(self):
        out = os.path.join(self.tmp, "line")
        os.makedirs(out)
        run = subprocess.run([INGEST, "-o", out, "--name", "spot", os.path.join(self.src, "heads.mkv")],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        lines = run.stdout.splitlines()
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"^spot: 00:00:04:15 \(115 frames, 4:3\), -2[23]\.\d LUFS \(was -\d+\.\d\), "
                                   r"LRA [\d.]+ LU, true peak -[\d.]+ dBTP \(was -[\d.]+\), head black 30 silence 20, "
                                   r"tail black 10 silence 10, frozen 50 frames at 00:00:02:05, no decode errors$")

    def test_no_loudness_keeps_the_level(self):
        out = os.path.join(self.tmp, "level")
        os.makedirs(out)
        src = os.path.join(self.src, "sd43.mov")
        run = subprocess.run([INGEST, "-o", out, "--no-loudness", src], capture_output=True, text=True,
                             timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertLessEqual(abs(ebur128(os.path.join(out, "sd43.avi"))[0] - ebur128(src)[0]), 0.2)

    def test_korvane_plays_the_clips_sample_exact(self):
        clips = ["hd2997", "i50", "sd43", "surround", "quiet", "heads"]
        play = tempfile.mkdtemp(prefix="kv-ingest-play-")
        self.addCleanup(shutil.rmtree, play, True)
        expected = []
        for clip in clips:
            shutil.copy(self.clip(clip), play)
            pictures, sound = video_md5s(self.clip(clip)), sounds(self.clip(clip))
            self.assertEqual(len(sound), len(pictures))
            expected += list(zip(pictures, sound))
        run = Run(play, [(clip, 0, self.reports[clip]["frames"]) for clip in clips])
        self.addCleanup(run.close)
        run.play()
        run.play_out()
        time.sleep(0.5)
        self.assertEqual(run.stop(), 0)
        out = Output(self, run.out)
        # The block's first frame goes out with its sound and is held,
        # silent, while cued; then the block plays: every frame once, with
        # its own sound, in order (the clips' still pictures and black
        # included, so no frame can be told from a repeat by its picture).
        first = out.pictures.index(expected[0][0])
        self.assertEqual(out.sounds[first], expected[0][1])
        at = out.block_start(self, expected[0][0], expected[1][0])
        for i in range(first + 1, at + 1):
            self.assertFalse(any(out.sounds[i]), "the held first frame at %d is silent" % i)
        for g, (picture, sound) in enumerate(expected[1:], 1):
            self.assertEqual(out.pictures[at + g], picture, "block frame %d" % g)
            self.assertEqual(out.sounds[at + g], sound, "block frame %d's sound" % g)


class Refusals(unittest.TestCase):
    """What cannot become a clip: a clear message naming the input, exit
    status 1, and nothing in the video directory, not even a temporary
    file."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kv-ingest-refusals-")
        cls.good = make(os.path.join(cls.tmp, "good.mkv"), [
            "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=2",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
            "-ac", "2", "-c:v", "ffv1", "-c:a", "pcm_s16le"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="clips-", dir=self.tmp)

    def ingest(self, *args, out=None):
        return subprocess.run([INGEST, "-o", out or self.out, *args], capture_output=True, text=True, timeout=300)

    def mount_tmpfs(self, options):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", self.out]).returncode != 0:
            self.skipTest("no tmpfs can be mounted here")
        self.addCleanup(subprocess.run, ["umount", "-l", self.out])

    def test_inputs_that_are_no_programme(self):
        text = os.path.join(self.tmp, "notes.txt")
        with open(text, "w") as f:
            f.write("not a programme, only words\n" * 20)
        wav = make(os.path.join(self.tmp, "tone.wav"), ["-f", "lavfi", "-i", "sine=duration=1"])
        empty = os.path.join(self.tmp, "empty.mp4")
        open(empty, "w").close()
        # One picture of a millisecond: no frame of 25 a second to make.
        blink = make(os.path.join(self.tmp, "blink.mkv"), ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=1000",
                                                            "-frames:v", "1", "-c:v", "ffv1"])
        cases = [(text, "not a media file that can be read"), (wav, "no video stream"),
                 (empty, "empty file"), (os.path.join(self.tmp, "nosuch.mp4"), "cannot read it: No such file or directory"),
                 (blink, "shorter than one frame")]
        for path, reason in cases:
            with self.subTest(input=os.path.basename(path)):
                run = self.ingest(path)
                self.assertEqual(run.returncode, 1)
                self.assertIn("korvane-ingest: '%s': refused: %s" % (path, reason), run.stderr)
                self.assertEqual(listing(self.out), [])

    def test_one_refusal_does_not_stop_the_others(self):
        wav = make(os.path.join(self.tmp, "voice.wav"), ["-f", "lavfi", "-i", "sine=duration=1"])
        run = self.ingest(wav, self.good)
        self.assertEqual(run.returncode, 1)
        self.assertIn("'%s': refused: no video stream" % wav, run.stderr)
        self.assertEqual(listing(self.out), ["good.avi"])

    def test_an_existing_clip_is_replaced_only_with_force(self):
        self.assertEqual(self.ingest(self.good).returncode, 0)
        before = os.stat(os.path.join(self.out, "good.avi")).st_ino
        run = self.ingest(self.good)
        self.assertEqual(run.returncode, 1)
        self.assertIn("clip 'good' exists in '%s' (use --force to replace it)" % self.out, run.stderr)
        self.assertEqual(os.stat(os.path.join(self.out, "good.avi")).st_ino, before)
        run = self.ingest("--force", self.good)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotEqual(os.stat(os.path.join(self.out, "good.avi")).st_ino, before)
        self.assertEqual(listing(self.out), ["good.avi"])

    def test_read_only_directory(self):
        if os.geteuid() == 0:
            self.mount_tmpfs("ro,size=1m")
        else:
            os.chmod(self.out, 0o555)
        run = self.ingest(self.good)
        self.assertEqual(run.returncode, 1)
        self.assertRegex(run.stderr, r"refused: cannot write in '%s': (Read-only file system|Permission denied)"
                         % re.escape(self.out))
        self.assertEqual(listing(self.out), [])

    def test_full_disk(self):
        """Two seconds of DV need some 3.8 MB; the disk holds 1 MB."""
        self.mount_tmpfs("size=1m")
        run = self.ingest(self.good)
        self.assertEqual(run.returncode, 1)
        self.assertRegex(run.stderr, r"refused: disk full writing '%s/\.good\.avi\.\w+' \(No space left on device\); "
                         r"nothing written" % re.escape(self.out))
        self.assertEqual(listing(self.out), [])

    def test_interrupted_leaves_nothing(self):
        """SIGTERM while writing: the temporary file goes, no clip appears.
        The input is a pipe fed in real time, so the writing lasts."""
        fifo = os.path.join(self.tmp, "live.nut")
        os.mkfifo(fifo)
        self.addCleanup(os.unlink, fifo)
        feed = subprocess.Popen(FFMPEG + ["-re", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25",
                                          "-c:v", "ffv1", "-f", "nut", fifo], stderr=subprocess.DEVNULL)
        self.addCleanup(feed.wait, 60)
        self.addCleanup(feed.kill)
        p = subprocess.Popen([INGEST, "-o", self.out, "--no-loudness", fifo], stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 120
        while not any(n.startswith(".live.avi.") for n in listing(self.out)):
            self.assertLess(time.monotonic(), deadline, "no temporary file appeared")
            self.assertIsNone(p.poll(), "finished before it could be interrupted")
            time.sleep(0.02)
        p.terminate()
        _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn("'%s': refused: interrupted; nothing written" % fifo, err)
        self.assertEqual(listing(self.out), [])

    def test_a_pipe_is_read_once(self):
        """Measuring the loudness reads the input twice: a pipe is refused
        unless the level is kept."""
        fifo = os.path.join(self.tmp, "pipe.nut")
        os.mkfifo(fifo)
        self.addCleanup(os.unlink, fifo)
        run = self.ingest(fifo)
        self.assertEqual(run.returncode, 1)
        self.assertIn("'%s': refused: not a regular file: a pipe can be read only once, and the loudness "
                      "needs two passes (use --no-loudness)" % fifo, run.stderr)
        self.assertEqual(listing(self.out), [])

    def test_every_option_is_in_the_man_page(self):
        usage = subprocess.run([INGEST, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(usage.returncode, 0)
        options = re.findall(r"^ +(?:-o, )?(--[a-z-]+)", usage.stdout, re.M)
        self.assertGreater(len(options), 10)
        page = os.path.join(os.environ.get("KV_SOURCE_DIR", "."), "man", "korvane-ingest.1")
        text = subprocess.run(["man", "-l", page], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8")).stdout
        text = text.replace("\u2010", "-")
        for option in options:
            self.assertIn(option, text)

    def test_wrong_command_lines(self):
        for args in (["--loudness=loud", self.good], ["--aspect=5:4", self.good], [],
                     ["--name=a", self.good, self.good], ["--name=../x", self.good]):
            with self.subTest(args=args):
                run = self.ingest(*args)
                self.assertEqual(run.returncode, 2)
                self.assertIn("Usage: korvane-ingest", run.stderr)
                self.assertEqual(listing(self.out), [])


class Framing(unittest.TestCase):
    """A picture whose shape is not the frame's is shown whole, undistorted:
    black bars at the sides (pillarbox) or above and below (letterbox),
    judged on the decoded pixels of the clip, with the aspect flag of the
    frame it is framed in."""

    # source size, its pixel aspect, --aspect, the clip's aspect, the bars
    # ("columns" or "rows") and their width from the geometry alone: the
    # picture fills the frame one way, the rest is split evenly.
    CASES = [
        ("720x576", "16/15", "16:9", "16:9", "columns", 720 * (1 - (4 / 3) / (16 / 9)) / 2),  # 90
        ("940x400", "1/1", "auto", "16:9", "rows", 576 * (1 - (16 / 9) / 2.35) / 2),  # about 70
        ("1280x720", "1/1", "4:3", "4:3", "rows", 576 * (1 - (4 / 3) / (16 / 9)) / 2),  # 72
    ]

    def test_bars_and_picture(self):
        tmp = tempfile.mkdtemp(prefix="kv-ingest-framing-")
        self.addCleanup(shutil.rmtree, tmp, True)
        for i, (size, sar, aspect, dar, bars, width) in enumerate(self.CASES):
            with self.subTest(size=size, aspect=aspect):
                src = make(os.path.join(tmp, "shape%d.mkv" % i), [
                    "-f", "lavfi", "-i", "color=white:size=%s:rate=25:duration=0.4" % size,
                    "-vf", "setsar=%s" % sar, "-c:v", "ffv1"])
                run = subprocess.run([INGEST, "-o", tmp, "--no-loudness", "--aspect=" + aspect, src],
                                     capture_output=True, text=True, timeout=300)
                self.assertEqual(run.returncode, 0, run.stderr)
                clip = os.path.join(tmp, "shape%d.avi" % i)
                v = ffprobe(clip, "stream=display_aspect_ratio", "v:0")["streams"][0]
                self.assertEqual(v["display_aspect_ratio"], dar)
                self.assertEqual({p[2] & 0x07 for p in vsc_packs(first_dv_frame(clip))}, {2 if dar == "16:9" else 0})
                gray = subprocess.run(FFMPEG + ["-i", clip, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray",
                                                "-"], capture_output=True, check=True, timeout=120).stdout
                self.assertEqual(len(gray), 720 * 576)
                if bars == "columns":
                    lines = [gray[x::720] for x in range(720)]
                else:
                    lines = [gray[y * 720:(y + 1) * 720] for y in range(576)]
                # Each line across the bars: dark, or the white picture.
                level = [sum(line) / len(line) for line in lines]
                bright = [m > 128 for m in level]
                first, last = bright.index(True), len(bright) - 1 - bright[::-1].index(True)
                self.assertLessEqual(abs(first - width), 3, "the first bar is %d wide" % first)
                self.assertLessEqual(abs(len(bright) - 1 - last - width), 3,
                                     "the second bar is %d wide" % (len(bright) - 1 - last))
                self.assertTrue(all(bright[first:last + 1]), "the picture between the bars is whole")
                self.assertLess(max(level[:first - 2] + level[last + 3:]), 40, "the bars are black")
                self.assertGreater(min(level[first + 2:last - 1]), 200, "the picture is white")


class SoundEdges(unittest.TestCase):
    """Inputs whose sound does not cover the picture: the clip keeps every
    picture, the sound it has in its place, and silence for the rest."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kv-ingest-sound-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_sound_that_ends_long_before_the_picture(self):
        """14 s of pictures, 2 s of sound: more pictures than are held for
        late sound, so the silent ones go out as they come."""
        src = make(os.path.join(self.tmp, "short.mkv"), [
            "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=14",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
            "-ac", "2", "-c:v", "mpeg4", "-c:a", "pcm_s16le"])
        run = subprocess.run([INGEST, "-o", self.tmp, "--no-loudness", "--json", src], capture_output=True,
                             text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        report = json.loads(run.stdout)
        self.assertEqual(report["frames"], 350)
        self.assertEqual(report["tail"]["silence"], 300)
        clip = pcm(os.path.join(self.tmp, "short.avi"))
        self.assertEqual(len(clip), 350 * 3840)
        self.assertEqual(clip[:50 * 3840], pcm(src)[:50 * 3840], "the sound, sample for sample, in its place")
        self.assertFalse(any(clip[50 * 3840:]))

    def test_picture_only(self):
        src = make(os.path.join(self.tmp, "mute.mp4"), [
            "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=12",
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"])
        run = subprocess.run([INGEST, "-o", self.tmp, src], capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("mute: 00:00:12:00 (300 frames, 4:3), no sound in the input (silent clip), "
                      "head black 0 silence 300, tail black 0 silence 300", run.stdout)
        streams = ffprobe(os.path.join(self.tmp, "mute.avi"), "stream=codec_name,nb_frames")["streams"]
        self.assertEqual([(st["codec_name"], st["nb_frames"]) for st in streams],
                         [("dvvideo", "300"), ("pcm_s16le", str(300 * 1920))])


class CheckQc(unittest.TestCase):
    """korvane-check --qc over a schedule of three clips: one from the
    ingest (its stored measurement is what is reported), a loud raw DV clip
    and a quiet AVI made by ffmpeg (measured now, and judged against
    ffmpeg's own measurement)."""

    def test_loudness_and_heads_of_the_scheduled_clips(self):
        tmp = tempfile.mkdtemp(prefix="kv-check-qc-")
        self.addCleanup(shutil.rmtree, tmp, True)
        src = make(os.path.join(tmp, "spot.mkv"), INPUTS["heads.mkv"])
        run = subprocess.run([INGEST, "-o", tmp, src], capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        # A loud clip (a tone near full scale) with 10 black frames and 15
        # silent ones at its head, as raw DV; a quiet one as an AVI.
        make(os.path.join(tmp, "loud.raw"), [
            "-f", "lavfi", "-i", "color=black:size=720x576:rate=25:duration=0.4",
            "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=2",
            "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo:d=0.6",
            "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=1.8",
            "-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v];[3:a]aformat=channel_layouts=stereo,"
                               "volume=7[s];[2:a][s]concat=n=2:v=0:a=1[a]",
            "-map", "[v]", "-map", "[a]", "-t", "2.4", "-c:v", "dvvideo", "-pix_fmt", "yuv420p",
            "-c:a", "pcm_s16le", "-f", "dv"])
        make(os.path.join(tmp, "quiet.avi"), [
            "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=2",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
            "-af", "volume=0.1", "-ac", "2", "-c:v", "dvvideo", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"])
        now = int(time.time())
        day = lambda t: time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t))
        schedule = os.path.join(tmp, "schedule")
        with open(schedule, "w") as f:
            f.write("*%s:00   %s:00  [5]  Break\n" % (day(now + 3600), day(now + 7200)))
            for clip in ("spot", "loud", "quiet", "spot"):
                f.write("+%s 00:00:00:00 00:00:01:00 %s\n" % (clip, clip))
        check = lambda: subprocess.run([CHECK, "--qc", "--blocks-file=" + schedule, "--video-path=" + tmp],
                                       capture_output=True, text=True, timeout=300)
        run = check()
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        lines = run.stdout.splitlines()
        qc = [line for line in lines if line.startswith("qc: ")]
        self.assertRegex(qc[0], r"^qc: clip 'spot': -2[23]\.\d LUFS, LRA [\d.]+ LU, true peak -[\d.]+ dBTP, "
                                r"head black 30 silence 20, tail black 10 silence 10 \(stored by korvane-ingest\)$")
        number = r"(-?\d+\.\d)"
        for clip, head_black, head_silence in (("loud", 10, 15), ("quiet", 0, 0)):
            line = [q for q in qc if q.startswith("qc: clip '%s': " % clip)][0]
            m = re.match(r"^qc: clip '%s': %s LUFS, LRA [\d.]+ LU, true peak %s dBTP, head black (\d+) silence (\d+), "
                         r"tail black 0 silence 0 \(measured now\)$" % (clip, number, number), line)
            self.assertIsNotNone(m, line)
            integrated, peak = ebur128(os.path.join(tmp, clip + (".raw" if clip == "loud" else ".avi")))
            self.assertLessEqual(abs(float(m.group(1)) - integrated), 0.3, line)
            self.assertLessEqual(abs(float(m.group(2)) - peak), 0.3, line)
            self.assertEqual((int(m.group(3)), int(m.group(4))), (head_black, head_silence), line)
        self.assertEqual(len(qc), 5, qc)  # three clips, two findings; 'spot' once
        self.assertRegex(qc[2], r"^qc: clip 'loud': -\d+\.\d LUFS is \d+\.\d LU above the target of -23\.0 LUFS: "
                                r"it will air too loud$")
        self.assertRegex(qc[4], r"^qc: clip 'quiet': -\d+\.\d LUFS is \d+\.\d LU below the target of -23\.0 LUFS: "
                                r"it will air too quiet$")
        self.assertIn("2 findings: the schedule does not play as written", lines)

        # What is stored is what is reported: a changed record shows.
        path = os.path.join(tmp, "spot.avi")
        with open(path, "r+b") as f:
            data = f.read(1 << 16)
            at = data.index(b"IKQC") + 8  # the text, after the chunk header
            record = data[at:data.index(b"\0", at)]
            i = record.index(b" i=") + 3
            f.seek(at + i)
            f.write(b"-14.0" + b" " * (record.index(b" ", i) - i - 5))
        run = check()
        self.assertIn("qc: clip 'spot': -14.0 LUFS is 9.0 LU above the target of -23.0 LUFS: it will air too loud",
                      run.stdout.splitlines())
        # And --loudness moves the target.
        run = subprocess.run([CHECK, "--qc", "--loudness=-14", "--blocks-file=" + schedule, "--video-path=" + tmp],
                             capture_output=True, text=True, timeout=300)
        self.assertFalse([q for q in run.stdout.splitlines() if q.startswith("qc: clip 'spot': -14.0 LUFS is")])


class ProgressBar(unittest.TestCase):
    """On a terminal (tmux), standard error shows the clip, the pass, the
    share done, frames a second and the time left while a clip is made, and
    the bar is gone when the clip's report is printed."""

    def test_bar_on_a_terminal(self):
        from console_tmux import Terminal
        tmp = tempfile.mkdtemp(prefix="kv-ingest-bar-")
        self.addCleanup(shutil.rmtree, tmp, True)
        src = make(os.path.join(tmp, "feature.mkv"), [
            "-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25:duration=12",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=12",
            "-c:v", "mpeg4", "-q:v", "4", "-c:a", "flac"])
        term = Terminal(cols=100)
        self.addCleanup(term.close)
        term.type_line("%s -o %s %s" % (os.path.abspath(INGEST), tmp, src))
        bar = re.compile(r"^feature +writing +\[#*\.*\] +\d+% +\d+ fps \d+:\d\d left$")
        rows = term.wait_for(lambda rows: any(bar.match(r) for r in rows), "the progress bar", timeout=120)
        self.assertTrue(any(bar.match(r) for r in rows))
        done = term.wait_for(lambda rows: any(r.startswith("feature: 00:00:12:00") for r in rows), "the report",
                             timeout=300)
        self.assertFalse([r for r in done if "writing" in r or "measuring" in r], done)

    def test_frames_a_second_while_measuring(self):
        """Ten minutes of sound take the measuring pass a few seconds: the
        bar counts the programme's frames measured a second; an interrupt
        then leaves nothing behind."""
        from console_tmux import Terminal
        tmp = tempfile.mkdtemp(prefix="kv-ingest-bar-")
        self.addCleanup(shutil.rmtree, tmp, True)
        out = os.path.join(tmp, "clips")
        os.makedirs(out)
        src = make(os.path.join(tmp, "long.mkv"), [
            "-f", "lavfi", "-i", "color=gray:size=64x64:rate=1:duration=600",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=600",
            "-c:v", "ffv1", "-c:a", "flac"])
        term = Terminal(cols=100)
        self.addCleanup(term.close)
        term.type_line("%s -o %s %s" % (os.path.abspath(INGEST), out, src))
        bar = re.compile(r"^long +measuring +\[#*\.*\] +\d+% +\d+ fps \d+:\d\d left$")
        term.wait_for(lambda rows: any(bar.match(r) for r in rows), "the measuring bar", timeout=120)
        term.keys("C-c")
        term.wait_for(lambda rows: any("refused: interrupted; nothing written" in r for r in rows), "the refusal",
                      timeout=120)
        self.assertEqual(listing(out), [])


if __name__ == "__main__":
    unittest.main()
