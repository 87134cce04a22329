#!/usr/bin/env python3
"""What goes on air when clips are of the wrong standard, damaged or changed
while they play, when frames are repeated, when a block loops and when the
disk a recording goes to fills up.  The built korvane runs with clips made by
ffmpeg and the software DV device writing into a file; the output is judged
from outside: ffmpeg's per-frame pictures and sound against the clips', and a
DIF-structure check of every output frame written here."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_tmux import Terminal  # noqa: E402
from test_whole_program import ACK, PLAY, TAKE, Peer, tc, video_md5s  # noqa: E402

KORVANE = os.path.abspath(os.environ.get("KORVANE_BIN", "build/korvane"))
CHECK = os.path.join(os.path.dirname(KORVANE), "korvane-check")
F = 144000
SOUND = 7680  # one PAL frame of 48 kHz 16-bit stereo
FFMPEG = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
ANY_SOUND = object()  # a block frame judged by its picture only

# ---- Judges ----------------------------------------------------------------

# Section type and block number of the 150 blocks of a DIF sequence: header,
# two subcode, three VAUX, then nine times one audio and fifteen video blocks.
SEQUENCE = [(0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2)] + [
    (3, g) if r == 0 else (4, g * 15 + r - 1) for g in range(9) for r in range(16)]
SECTION_IDS = bytes(s << 5 for _ in range(12) for s, _n in SEQUENCE)
SEQUENCE_IDS = bytes(q << 4 for q in range(12) for _ in SEQUENCE)
BLOCK_NUMBERS = bytes(n for _ in range(12) for _s, n in SEQUENCE)


def dif_fault(frame):
    """None when the 144000 bytes are a 625/50 DV25 frame by the ids of their
    1800 DIF blocks and the 50-line flag of their header blocks, else why not."""
    if bytes(b & 0xE0 for b in frame[0::80]) != SECTION_IDS:
        return "section types"
    if bytes(b & 0xF8 for b in frame[1::80]) != SEQUENCE_IDS:
        return "sequence numbers or channel"
    if frame[2::80] != BLOCK_NUMBERS:
        return "block numbers"
    if any(not frame[q * 12000 + 3] & 0x80 for q in range(12)):
        return "not 50-line"
    return None


def sounds(path, input_opts=()):
    """The sound of every frame of a file, decoded by ffmpeg."""
    pcm = subprocess.run(FFMPEG + list(input_opts) + ["-i", path, "-map", "0:a", "-f", "s16le",
                                                      "-c:a", "pcm_s16le", "-"],
                         capture_output=True, check=True, timeout=300).stdout
    return [pcm[i:i + SOUND] for i in range(0, len(pcm) - SOUND + 1, SOUND)]


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def silent(sound):
    return not any(sound)


class Clip:
    """A clip made by ffmpeg, with the pictures and sound of its frames.  A
    raw clip comes from ffmpeg's DV muxer (sound in the frames), made longer
    and cut to `frames`, since the muxer stops short when the sound ends."""

    def __init__(self, path, frames, src="testsrc", freq=440, size="720x576", rate="25", pix="yuv420p",
                 raw=False, extra=()):
        self.path = path
        num, _, den = rate.partition("/")
        seconds = "%.3f" % ((frames + (10 if raw else 0)) * float(den or 1) / float(num))
        subprocess.run(FFMPEG + ["-f", "lavfi", "-i", "%s=size=%s:rate=%s:duration=%s" % (src, size, rate, seconds),
                                 "-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=48000:duration=%s" % (freq, seconds),
                                 "-ac", "2", "-c:v", "dvvideo", "-pix_fmt", pix, *extra,
                                 "-c:a", "pcm_s16le", "-ar", "48000", "-f", "dv" if raw else "avi", path],
                       check=True, timeout=120)
        if raw:
            frame_bytes = os.path.getsize(path) // (frames + 10)
            os.truncate(path, frames * frame_bytes)
        opts = ("-f", "dv") if raw else ()
        if pix == "yuv420p":
            self.pictures = video_md5s(path, opts)
            self.sounds = sounds(path, opts)
            assert len(self.pictures) == frames and len(self.sounds) >= frames, \
                (path, len(self.pictures), len(self.sounds))


class Run:
    """One korvane with a schedule of one block open from two seconds ago,
    its clips in `tmp`, the output into tmp/out.dv, and pseudo-terminals for
    the command detector and the switcher."""

    def __init__(self, tmp, events, extra_args=(), out=None):
        self.detector = Peer()
        self.switcher = Peer()
        self.out = out or os.path.join(tmp, "out.dv")
        self.log_path = os.path.join(tmp, "log")
        self.schedule = os.path.join(tmp, "schedule")
        now = int(time.time())
        day = lambda t: time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))
        with open(self.schedule, "w") as f:
            if events:
                f.write("*%s:00   %s:00  [42]  On air\n" % (day(now - 2), day(now + 600)))
            for clip_id, first, count in events:
                f.write("+%s %s %s %s\n" % (clip_id, tc(first), tc(count), clip_id))
        self.args = ["--instance-no=6", "--dv-dev-name=file:" + self.out, "--blocks-file=" + self.schedule,
                     "--blocks-file-aux=" + os.path.join(tmp, "schedule.aux"), "--video-path=" + tmp,
                     "--switcher-dev-name=" + self.switcher.path, "--extcmd-dev-name=" + self.detector.path,
                     "--switch-in-delay=0", "--switch-out-delay=0", "--remember-played-block=1", *extra_args]
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([KORVANE] + self.args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log, env=dict(os.environ, TZ="UTC"))

    def text(self):
        return read_text(self.log_path)

    def wait_for(self, text, timeout=60, count=1):
        deadline = time.monotonic() + timeout
        while self.text().count(text) < count:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("no %r (x%d) in the log:\n%s" % (text, count, self.text()))
            time.sleep(0.02)

    def play(self, cue_count=1):
        """Wait for the cue, hold the first frame a moment, then play."""
        self.wait_for("SCHD_CUE_INIT->SCHD_CUE_DONE at ", count=cue_count)
        time.sleep(0.6)
        self.detector.send(PLAY)
        assert self.detector.read(2, 10) == ACK
        assert self.switcher.read(12, 30) == TAKE
        self.switcher.send(bytes([0x06]))
        self.wait_for("SCHD_CUE_DONE->SCHD_PLAYBACK at ", count=cue_count)

    def play_out(self, cue_count=1):
        """Wait for the block's end and answer the switcher's leave."""
        self.wait_for("out of reel detected", timeout=120, count=cue_count)
        self.switcher.read(12, 30)
        self.switcher.send(bytes([0x06]))

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        status = self.proc.wait(timeout=60)
        self.log.close()
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.log.closed:
            self.log.close()
        self.detector.close()
        self.switcher.close()


class Output:
    """The output file, judged: whole frames only, each a DV25 frame, each
    decoded by ffmpeg into a picture and a sound."""

    def __init__(self, test, path):
        with open(path, "rb") as f:
            data = f.read()
        test.assertEqual(len(data) % F, 0, "a partial frame in the output")
        self.frames = [data[i:i + F] for i in range(0, len(data), F)]
        for i, frame in enumerate(self.frames):
            fault = dif_fault(frame)
            test.assertIsNone(fault, "output frame %d of %d is no DV25 frame: %s" % (i, len(self.frames), fault))
        self.pictures = video_md5s(path, ("-f", "dv"))
        self.sounds = sounds(path, ("-f", "dv"))
        test.assertEqual(len(self.pictures), len(self.frames))
        test.assertEqual(len(self.sounds), len(self.frames))

    def check_repeats_silent(self, test):
        """Every frame that repeats the picture before it is silent."""
        for i in range(1, len(self.frames)):
            if self.pictures[i] == self.pictures[i - 1]:
                test.assertTrue(silent(self.sounds[i]), "output frame %d repeats %d with sound" % (i, i - 1))

    def block_start(self, test, first, second):
        """Index of the block's first frame as played: the last send of
        `first` before the first `second`."""
        test.assertIn(second, self.pictures, "the block's second frame never went out")
        at = self.pictures.index(second) - 1
        test.assertEqual(self.pictures[at], first)
        return at


class OnAir(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kv-on-air-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def clip(self, name, frames, **kw):
        return Clip(os.path.join(self.tmp, name), frames, **kw)

    def run_korvane(self, events, extra_args=(), out=None):
        run = Run(self.tmp, events, extra_args, out)
        self.addCleanup(run.close)
        return run

    def expect_block(self, out, at, expected):
        """Block frames from output frame `at` on: (picture, sound or None
        for silence) each; then the last picture held, silent."""
        first = out.pictures.index(expected[0][0])
        self.assertEqual(out.sounds[first], expected[0][1], "the first send of the block's first frame")
        for g, (picture, sound) in enumerate(expected):
            i = at + g
            self.assertLess(i, len(out.pictures), "the output ends at block frame %d" % g)
            self.assertEqual(out.pictures[i], picture, "block frame %d (output frame %d)" % (g, i))
            if out.pictures[i - 1] == picture:
                continue  # a repeat: silent, as check_repeats_silent sees
            if sound is None:
                self.assertTrue(silent(out.sounds[i]), "block frame %d stands in silently" % g)
            elif sound is not ANY_SOUND:
                self.assertEqual(out.sounds[i], sound, "block frame %d keeps its sound" % g)
        for i in range(at + len(expected), len(out.pictures)):
            self.assertEqual(out.pictures[i], expected[-1][0], "held last frame at %d" % i)
            self.assertTrue(silent(out.sounds[i]), "held last frame at %d is silent" % i)

    def test_clips_that_are_not_pal_dv25_are_refused(self):
        """NTSC (raw and AVI) and DV50 tagged as DV25 never go out: the cue
        and korvane-check name the reason, the rest of the block plays."""
        self.clip("ntsc_raw.raw", 30, size="720x480", rate="30000/1001", pix="yuv411p", raw=True)
        self.clip("ntsc_avi.avi", 30, size="720x480", rate="30000/1001", pix="yuv411p")
        self.clip("dv50.avi", 30, pix="yuv422p", extra=("-tag:v", "dvsd"))
        spot = self.clip("spot.avi", 50)
        reasons = {"ntsc_raw": "not PAL DV: 525/60 frames", "ntsc_avi": "not PAL DV: 525/60 frames",
                   "dv50": "frame size 288000, not DV25"}
        events = [("ntsc_raw", 0, 25), ("ntsc_avi", 0, 25), ("dv50", 0, 25), ("spot", 0, 50)]
        run = self.run_korvane(events)
        run.play()
        run.play_out()
        time.sleep(0.5)
        self.assertEqual(run.stop(), 0)
        log = run.text()
        for clip_id, reason in reasons.items():
            self.assertIn("cue: '%s' refused: %s" % (clip_id, reason), log)

        out = Output(self, run.out)
        out.check_repeats_silent(self)
        at = out.block_start(self, spot.pictures[0], spot.pictures[1])
        self.expect_block(out, at, [(spot.pictures[k], spot.sounds[k]) for k in range(50)])

        check = subprocess.run([CHECK, "--blocks-file=" + run.schedule, "--video-path=" + self.tmp],
                               capture_output=True, text=True, timeout=120)
        for n, (clip_id, _first, _count) in enumerate(events[:3]):
            self.assertIn("block #1 [42] event #%d '%s': clip unplayable: %s" % (n + 1, clip_id, reasons[clip_id]),
                          check.stdout.splitlines())

    def test_frames_that_fail_hold_the_last_good_frame(self):
        """A raw clip with a zeroed range, a raw clip cut while the block
        plays and an AVI overwritten in place while it plays: each frame that
        cannot be loaded or is no DV25 frame is the block's last good frame,
        silenced; each run of them is logged once with its count."""
        hole = self.clip("hole.raw", 50, freq=300, raw=True)
        cut = self.clip("cut.raw", 50, src="testsrc2", freq=500, raw=True)
        over = self.clip("over.avi", 100, freq=700)
        with open(hole.path, "r+b") as f:
            f.seek(10 * F)
            f.write(bytes(10 * F))
        run = self.run_korvane([("hole", 0, 50), ("cut", 0, 50), ("over", 0, 100)], ["--cache-buffer-length=10"])
        run.play()
        # The ring holds ten frames: everything of the last two clips is
        # loaded after this.
        os.truncate(cut.path, 30 * F)
        with open(over.path, "r+b") as f:
            data = f.read()
            chunk40 = data.index(b"00dc", data.index(b"movi"))  # the first video chunk
            for _ in range(40):
                chunk40 = data.index(b"00dc", chunk40 + 8 + F)
            f.seek(chunk40)
            f.write(data[chunk40 - 1000:len(data) - 1000])
        run.play_out()
        time.sleep(0.5)
        self.assertEqual(run.stop(), 0)
        log = run.text()
        self.assertEqual(log.count("cache(): failed to load frame!"), 3, log)
        for clip_id, count in (("hole", 10), ("cut", 20), ("over", 60)):
            self.assertIn("cache(): '%s': %d frames replaced by the last good frame, silenced" % (clip_id, count), log)

        expected = []
        for clip, bad in ((hole, range(10, 20)), (cut, range(30, 50)), (over, range(40, 100))):
            for k in range(len(clip.pictures)):
                if k in bad:
                    expected.append((expected[-1][0], None))
                else:
                    # The audio of the overwritten AVI's last good frames may
                    # lie past the overwrite: judged by picture only there.
                    sound = clip.sounds[k] if clip is not over or k < 35 else ANY_SOUND
                    expected.append((clip.pictures[k], sound))
        out = Output(self, run.out)
        out.check_repeats_silent(self)
        at = out.block_start(self, hole.pictures[0], hole.pictures[1])
        self.expect_block(out, at, expected)

    def test_every_repeat_is_silent(self):
        """The held first frame of the first cue and of a re-cue after a
        block as long as two rings, and the block's held last frame: the
        first send of a frame has its sound, every repeat is silent."""
        spot = self.clip("spot.avi", 50)
        run = self.run_korvane([("spot", 5, 20)], ["--cache-buffer-length=10", "--remember-played-block=0"])
        run.play()
        run.play_out()
        run.wait_for("SCHD_CUE_INIT->SCHD_CUE_DONE at ", count=2)  # the same block again
        time.sleep(1.5)
        self.assertEqual(run.stop(), 0)

        out = Output(self, run.out)
        out.check_repeats_silent(self)
        at = out.block_start(self, spot.pictures[5], spot.pictures[6])
        starts = [i for i in range(1, len(out.pictures))
                  if out.pictures[i] == spot.pictures[5] and out.pictures[i - 1] != spot.pictures[5]]
        self.assertEqual(len(starts), 2, "the block's first frame after each cue")
        self.assertLess(starts[0], at)
        for i in starts:
            self.assertEqual(out.sounds[i], spot.sounds[5], "first send of the cued frame %d has its sound" % i)
            self.assertTrue(out.pictures[i + 1] == spot.pictures[5] and silent(out.sounds[i + 1]),
                            "the cued frame is held, silent")
        for g in range(1, 20):
            self.assertEqual(out.pictures[at + g], spot.pictures[5 + g])
            self.assertEqual(out.sounds[at + g], spot.sounds[5 + g], "block frame %d keeps its sound" % g)
        self.assertEqual(out.pictures[at + 20], spot.pictures[24], "the last frame held after the block")

    def test_a_looped_block_runs_round_without_freeze_or_double(self):
        """A 60-frame block played with loop on (console L, then P) goes
        0..59, 0..59, ... until stopped (S), then holds."""
        loop = self.clip("loop.avi", 60)
        term = Terminal(100, 30)
        self.addCleanup(term.close)
        out_path = os.path.join(self.tmp, "out.dv")
        now = int(time.time())
        day = lambda t: time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))
        schedule = os.path.join(self.tmp, "schedule")
        with open(schedule, "w") as f:
            f.write("*%s:00   %s:00  [43]  Loop\n+loop 00:00:00:00 00:00:02:10 loop\n" % (day(now - 2), day(now + 600)))
        log = os.path.join(self.tmp, "log")
        term.type_line("exec %s --dv-dev-name=file:%s --blocks-file=%s --blocks-file-aux=%s --video-path=%s "
                       "--switcher-dev-name=%s --extcmd-dev-name=%s --switch-in-delay=0 --switch-out-delay=0 "
                       "--remember-played-block=1 2>%s"
                       % (KORVANE, out_path, schedule, schedule + ".aux", self.tmp, self.tmp + "/no-switcher",
                          self.tmp + "/no-detector", log))
        term.wait_state("CUE DONE")
        term.keys("l")
        time.sleep(0.5)
        term.keys("p")
        term.wait_state("PLAYBACK")
        time.sleep(7)  # nearly three passes
        term.keys("s")
        term.wait_state("(POSTROLL|IDLE|CUE INIT|CUE DONE)")
        time.sleep(0.5)
        # The shell was replaced by korvane: the pane's process is korvane.
        os.kill(int(term.tmux("display-message", "-p", "-t", "0", "#{pane_pid}")), signal.SIGINT)
        deadline = time.monotonic() + 60
        while "program finished" not in read_text(log):
            self.assertLess(time.monotonic(), deadline, read_text(log))
            time.sleep(0.1)

        out = Output(self, out_path)
        out.check_repeats_silent(self)
        at = out.block_start(self, loop.pictures[0], loop.pictures[1])
        index = {p: k for k, p in enumerate(loop.pictures)}
        g = 0
        while at + g + 1 < len(out.pictures) and out.pictures[at + g + 1] != out.pictures[at + g]:
            k = index.get(out.pictures[at + g + 1])
            self.assertEqual(k, (g + 1) % 60, "output frame %d follows block frame %d" % (at + g + 1, g % 60))
            self.assertEqual(out.sounds[at + g + 1], loop.sounds[k], "looped frame %d keeps its sound" % k)
            g += 1
        self.assertGreaterEqual(g, 120, "at least two whole passes before the stop")
        held = out.pictures[at + g]
        self.assertTrue(all(p == held for p in out.pictures[at + g:]), "held after the stop")

    def second_instance(self, name, schedule, instance_no=7):
        """korvane started on the output `name` beside a running one: it is
        expected to be refused at once (a minute is its bound)."""
        return subprocess.run([KORVANE, "--instance-no=%d" % instance_no, "--dv-dev-name=file:" + name,
                               "--video-path=" + self.tmp, "--blocks-file=" + schedule,
                               "--switcher-dev-name=" + os.path.join(self.tmp, "no-switcher"),
                               "--extcmd-dev-name=" + os.path.join(self.tmp, "no-detector")],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)

    def test_a_recording_made_anew_is_still_this_instances(self):
        """A recording renamed away (log rotation) is made anew at its name
        and claimed in place of the old one: a second korvane on that name is
        refused as before the rename."""
        first = self.run_korvane([])
        first.wait_for("loop_dvout: started")
        rotated = first.out + ".1"
        deadline = time.monotonic() + 60
        while (not os.path.exists(first.out) or os.path.getsize(first.out) < F) and time.monotonic() < deadline:
            time.sleep(0.05)
        os.rename(first.out, rotated)
        first.wait_for("it is written anew")
        run = self.second_instance(first.out, first.schedule)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("ERROR: --dv-dev-name=file:%s is the output of another korvane instance" % first.out, run.stderr)
        self.assertIsNone(first.proc.poll(), "the first instance runs on")
        self.assertNotIn("cannot be claimed", first.text())
        self.assertEqual(first.stop(), 0)

    def test_an_output_belongs_to_one_instance(self):
        """A second korvane on the output of a running one, by its own name, a
        symbolic link or a hard link, is refused at start with ERROR and exit
        1 and never truncates the first one's recording; a FIFO likewise;
        once the first has stopped, the output is free again."""
        first = self.run_korvane([])
        deadline = time.monotonic() + 60
        while (not os.path.exists(first.out) or os.path.getsize(first.out) < 10 * F) and time.monotonic() < deadline:
            time.sleep(0.05)
        symlink = os.path.join(self.tmp, "symlink.dv")
        os.symlink(first.out, symlink)
        hardlink = os.path.join(self.tmp, "hardlink.dv")
        os.link(first.out, hardlink)
        fifo = os.path.join(self.tmp, "out.fifo")
        os.mkfifo(fifo)

        def second(name, instance_no=7):
            return self.second_instance(name, first.schedule, instance_no)

        for name in (first.out, symlink, hardlink):
            size = os.path.getsize(first.out)
            run = second(name)
            self.assertEqual(run.returncode, 1, run.stderr)
            self.assertIn("ERROR: --dv-dev-name=file:%s is the output of another korvane instance" % name, run.stderr)
            self.assertGreaterEqual(os.path.getsize(first.out), size, "the recording was truncated")
        self.assertIsNone(first.proc.poll(), "the first instance runs on")
        self.assertEqual(first.stop(), 0)
        self.assertEqual(len(Output(self, first.out).frames) * F, os.path.getsize(first.out), "whole frames only")

        # A FIFO held by one instance (its viewer not there yet) is refused
        # to a second one too.
        holder = self.run_korvane([], out=fifo)
        holder.wait_for("loop_dvout: started")
        run = second(fifo, 8)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("ERROR: --dv-dev-name=file:%s is the output of another korvane instance" % fifo, run.stderr)
        self.assertIsNone(holder.proc.poll(), "the first instance runs on")
        self.assertEqual(holder.stop(), 0)

        # The output is free once its instance has stopped.
        free = self.run_korvane([], out=fifo)
        free.wait_for("loop_dvout: started")
        self.assertNotIn("ERROR:", free.text())
        self.assertEqual(free.stop(), 0)

    def test_a_full_disk_gets_whole_frames_only(self):
        """The output file on a small filesystem that fills up: the error is
        logged with its errno text, no partial frame stays, and once space is
        freed the frames go on, aligned."""
        disk = os.path.join(self.tmp, "disk")
        os.mkdir(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "kv-full-disk", disk],
                          capture_output=True).returncode != 0:
            self.skipTest("a small filesystem cannot be mounted here")
        self.addCleanup(subprocess.run, ["umount", "-l", disk], capture_output=True)
        filler = os.path.join(disk, "filler")
        with open(filler, "wb") as f:
            f.write(os.urandom(15 * 1024 * 1024 - 700 * 1024 + 777))
        run = self.run_korvane([], out=os.path.join(disk, "out.dv"))
        run.wait_for("No space left on device", timeout=60)
        time.sleep(2.5)  # device restarts on the full disk
        full = os.path.getsize(run.out)
        os.unlink(filler)
        run.wait_for("takes whole frames again", timeout=60)
        # Frames go on (well before the freed space is full again).
        deadline = time.monotonic() + 30
        while os.path.getsize(run.out) < full + 12 * F and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(run.stop(), 0)
        log = run.text()
        self.assertEqual(log.count("dvdev_soft: a frame could not be written to '%s': No space left on device"
                                   % run.out), 1, log)
        out = Output(self, run.out)
        self.assertGreater(len(out.frames), full // F + 10, "frames went on after space was freed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
