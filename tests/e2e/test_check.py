#!/usr/bin/env python3
"""korvane-check from outside: a table of schedules, one per kind of finding,
over real DV clips made with ffmpeg, and the exit statuses."""
import os
import re
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("KV_BUILD_DIR", "build")
CHECK = os.path.join(BUILD, "korvane-check")
FIXTURES = os.environ.get("KV_FIXTURE_DIR", os.path.join(tempfile.gettempdir(), "kv-fixtures"))

FFMPEG = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]


def fixture(name, args):
    """`name` in the fixture directory, made once by ffmpeg with `args`."""
    os.makedirs(FIXTURES, exist_ok=True)
    path = os.path.join(FIXTURES, name)
    if not os.path.exists(path):
        tmp = "%s.%d.tmp" % (path, os.getpid())
        subprocess.run(FFMPEG + args + [tmp], check=True, timeout=120)
        os.replace(tmp, path)
    return path


def clips():
    """A type-2 AVI of 150 frames (6 s) with 48 kHz stereo PCM, and its DV
    frames as a raw clip."""
    avi = fixture("check_150.avi", [
        "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=7",
        "-frames:v", "150", "-ac", "2", "-c:v", "dvvideo", "-pix_fmt", "yuv420p",
        "-c:a", "pcm_s16le", "-ar", "48000", "-f", "avi"])
    raw = fixture("check_150.raw", ["-i", avi, "-map", "0:v", "-c:v", "copy", "-f", "rawvideo"])
    return avi, raw


NOW = time.time()


def when(offset):
    """A block line's date and time, `offset` seconds from the start of the
    test, local time."""
    return time.strftime("%Y-%m-%d %H:%M:%S:00", time.localtime(NOW + offset))


def block(start, end, sys_id, title):
    return "*%s   %s  [%d]  %s" % (when(start), when(end), sys_id, title)


HOUR = 3600

# name, schedule lines, expected exit status, the finding lines expected
# (regular expressions, each matching one whole line), and further lines the
# output must hold.
CASES = [
    ("clean", [
        "# a comment, and a blank line, are not findings", "",
        block(HOUR, 2 * HOUR, 7, "Evening"),
        "+c150 00:00:00:00 00:00:02:00 first two seconds",
        "+c150 00:00:04:00 00:00:02:00 last two seconds",
    ], 0, [], [r"block #1 \[7\]: plays 00:00:04:00 of a 01:00:00:00 window",
               "OK: every block plays as written"]),
    ("unrecognised lines", [
        "+c150 00:00:00:00 00:00:01:00 before any block",
        block(HOUR, 2 * HOUR, 1, "ok"),
        "+c150 00:00:00 00:00:01:00 in-point without frames",
        "+c150 00:00:00:00 00:00:01:00 fine",
        "*2026-12-15 18:30:00:00 2026-12-15 18:45:00:00 [9]",
        "+c150 00:00:00:00 00:00:01:00 of the refused block",
    ], 1, [r"\S+: line 1: event item before the first block item dropped",
           r"\S+: line 3: 'c150 00:00:00 00:00:01:00 in-point without frames' not recongnized as event item!+",
           r"\S+: line 5: '2026-12-15 18:30:00:00 2026-12-15 18:45:00:00 \[9\]' not recongnized as block item!+",
           r"\S+: line 5: block item refused, its 1 event item\(s\) dropped"],
     [r"block #1 \[1\]: plays 00:00:01:00 of a 01:00:00:00 window"]),
    ("end not after start", [
        block(2 * HOUR, HOUR, 3, "backwards"), "+c150 00:00:00:00 00:00:01:00 a",
        block(3 * HOUR, 3 * HOUR, 4, "empty window"), "+c150 00:00:00:00 00:00:01:00 a",
        block(4 * HOUR, 4 * HOUR + 1, 5, "one second"), "+c150 00:00:00:00 00:00:01:00 a",
    ], 1, [r"\S+: line 1: refused, the window ends no later than it starts: '.*\[3\]  backwards'",
           r"\S+: line 1: block item refused, its 1 event item\(s\) dropped",
           r"\S+: line 3: refused, the window ends no later than it starts: '.*\[4\]  empty window'",
           r"\S+: line 3: block item refused, its 1 event item\(s\) dropped",
           r"block #1 \[5\]: window from .* to .* is too short to cue \(a cue needs two seconds\): it is never cued"],
     []),
    ("overlapping windows", [
        block(HOUR, 3 * HOUR, 1, "first"), "+c150 00:00:00:00 00:00:01:00 a",
        block(3 * HOUR, 4 * HOUR, 2, "touches the first"), "+c150 00:00:00:00 00:00:01:00 a",
        block(2 * HOUR, 5 * HOUR, 3, "overlaps both"), "+c150 00:00:00:00 00:00:01:00 a",
    ], 1, [r"block #3 \[3\]: window overlaps block #1 \[1\] 'first' from %s to %s"
           % (re.escape(when(2 * HOUR)), re.escape(when(3 * HOUR))),
           r"block #3 \[3\]: window overlaps block #2 \[2\] 'touches the first' from .* to .*"], []),
    ("closed window", [
        block(-2 * HOUR, -HOUR, 5, "yesterday's news"), "+c150 00:00:00:00 00:00:01:00 a",
    ], 1, [r"block #1 \[5\]: window closed at %s" % re.escape(when(-HOUR))], []),
    ("missing and unplayable clips", [
        block(HOUR, 2 * HOUR, 6, "holes"),
        "+nosuch 00:00:00:00 00:00:01:00 no such clip",
        "+junk 00:00:00:00 00:00:01:00 not DV at all",
        "+short 00:00:00:00 00:00:01:00 less than a frame",
        "+c150 00:00:00:00 00:00:01:00 plays",
    ], 1, [r"block #1 \[6\] event #1 'nosuch': clip missing: no file 'nosuch\.\*' in '.*'",
           r"block #1 \[6\] event #2 'junk': clip unplayable: .*",
           r"block #1 \[6\] event #3 'short': clip unplayable: .*"],
     [r"block #1 \[6\]: plays 00:00:01:00 of a 01:00:00:00 window"]),
    ("trimmed and dropped events", [
        block(HOUR, 2 * HOUR, 8, "too long"),
        "+c150 00:00:04:00 00:00:04:00 asks two seconds past the end",
        "+c150 00:00:06:00 00:00:01:00 starts at the end",
        "+c150 00:00:00:00 00:00:00:00 nothing asked",
        "+c150 00:00:00:00 00:00:06:00 exactly the clip",
        "+c150 -1:00:00:00 00:00:01:00 a negative in-point",
        "+c150 00:00:01:-5 00:00:01:00 a negative frame",
        "+c150 00:99:00:00 00:00:01:00 minute 99",
        "+c150 00:00:00:00 00:00:00:25 frame 25",
    ], 1, [r"block #1 \[8\] event #1 'c150': trimmed to 00:00:02:00: asks for 00:00:04:00 from 00:00:04:00, "
           r"the clip holds 00:00:06:00",
           r"block #1 \[8\] event #2 'c150': dropped: in-point 00:00:06:00 is at or beyond the end of the clip "
           r"\(00:00:06:00\)",
           r"\S+: line 4: refused, a duration of zero: 'c150 00:00:00:00 00:00:00:00 nothing asked'",
           r"\S+: line 6: refused, a time field out of range: 'c150 -1:00:00:00 00:00:01:00 a negative in-point'",
           r"\S+: line 7: refused, a time field out of range: 'c150 00:00:01:-5 00:00:01:00 a negative frame'",
           r"\S+: line 8: refused, a time field out of range: 'c150 00:99:00:00 00:00:01:00 minute 99'",
           r"\S+: line 9: refused, a time field out of range: 'c150 00:00:00:00 00:00:00:25 frame 25'"],
     [r"block #1 \[8\]: plays 00:00:08:00 of a 01:00:00:00 window"]),
    ("longer than its window", [
        block(HOUR, HOUR + 3, 9, "three seconds"),
        "+c150 00:00:00:00 00:00:05:00 five seconds",
    ], 1, [r"block #1 \[9\]: runs 00:00:02:00 past the end of its window"],
     [r"block #1 \[9\]: plays 00:00:05:00 of a 00:00:03:00 window"]),
    ("nothing to play", [
        block(HOUR, 2 * HOUR, 10, "no events"),
        block(3 * HOUR, 4 * HOUR, 11, "only missing clips"),
        "+nosuch 00:00:00:00 00:00:01:00 a",
    ], 1, [r"block #1 \[10\]: has no events: the cue fails and nothing plays",
           r"block #2 \[11\] event #1 'nosuch': clip missing: .*",
           r"block #2 \[11\]: nothing to play: the cue fails"], []),
    ("no blocks", ["# nothing scheduled"], 1, [r"\S+: no blocks: nothing would play"], []),
    ("a FIFO named like a clip is refused, not waited on", [
        block(HOUR, 2 * HOUR, 12, "fifo"),
        "+fifo 00:00:00:00 00:00:01:00 a FIFO named like a clip",
    ], 1, [r"block #1 \[12\] event #1 'fifo': clip unplayable: .*",
           r"block #1 \[12\]: nothing to play: the cue fails"], []),
    ("type-2 AVI clip with PCM audio", [
        block(HOUR, 2 * HOUR, 13, "avi"),
        "+t2 00:00:01:00 00:00:09:00 asks past the end",
    ], 1, [r"block #1 \[13\] event #1 't2': trimmed to 00:00:05:00: .* the clip holds 00:00:06:00"], []),
    ("a refused line's carriage return is shown, its newline is not", [
        block(HOUR, 2 * HOUR, 14, "crlf"),
        "+c150 00:00:00 00:00:01:00 no frames\r",
        "+c150 00:00:00:00 00:00:01:00 fine",
    ], 1, [r"\S+: line 2: 'c150 00:00:00 00:00:01:00 no frames\\r' not recongnized as event item!!!!!"],
     [r"block #1 \[14\]: plays 00:00:01:00 of a 01:00:00:00 window"]),
]


class Checker(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kv-check-")
        cls.video = os.path.join(cls.tmp.name, "video")
        os.mkdir(cls.video)
        avi, raw = clips()
        os.symlink(raw, os.path.join(cls.video, "c150.raw"))
        os.symlink(avi, os.path.join(cls.video, "t2.avi"))
        with open(os.path.join(cls.video, "junk.avi"), "w") as f:
            f.write("RIFF but not really\n")
        with open(os.path.join(cls.video, "short.raw"), "wb") as f:
            f.write(b"\0" * 143999)
        os.mkfifo(os.path.join(cls.video, "fifo.raw"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check(self, *args):
        return subprocess.run([CHECK] + list(args), capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def check_schedule(self, lines):
        path = os.path.join(self.tmp.name, "korvane.schedule")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return self.check("--blocks-file=" + path, "--video-path", self.video)

    def test_findings(self):
        for name, lines, status, expected, also in CASES:
            with self.subTest(name):
                r = self.check_schedule(lines)
                self.assertEqual(r.stderr, "")
                self.assertEqual(r.returncode, status, r.stdout)
                out = r.stdout.splitlines()
                for pattern in expected + also:
                    matching = [line for line in out if re.fullmatch(pattern, line)]
                    self.assertEqual(len(matching), 1, "%s\n%s" % (pattern, r.stdout))
                if expected:
                    self.assertEqual(out[-1], "%d finding%s: the schedule does not play as written"
                                     % (len(expected), "" if len(expected) == 1 else "s"), r.stdout)

    def test_windows_in_a_change_of_daylight_saving(self):
        """A window edge in the hour skipped in spring or repeated in autumn
        is named with the time it becomes."""
        path = os.path.join(self.tmp.name, "dst.schedule")
        with open(path, "w") as f:
            f.write("*2037-03-29 02:30:00:00   2037-03-29 05:00:00:00  [1]  starts in the gap\n"
                    "+c150 00:00:00:00 00:00:01:00 a\n"
                    "*2037-10-25 01:00:00:00   2037-10-25 02:15:00:00  [2]  ends in the repeated hour\n"
                    "+c150 00:00:00:00 00:00:01:00 a\n"
                    "*2037-07-01 02:30:00:00   2037-07-01 03:00:00:00  [3]  summer\n"
                    "+c150 00:00:00:00 00:00:01:00 a\n")
        r = subprocess.run([CHECK, "--blocks-file=" + path, "--video-path", self.video], capture_output=True,
                           text=True, timeout=60, stdin=subprocess.DEVNULL, env=dict(os.environ, TZ="Europe/Berlin"))
        self.assertEqual(r.returncode, 1, r.stdout)
        out = r.stdout.splitlines()
        self.assertIn("%s: line 1: the window start 2037-03-29 02:30:00:00 falls in the hour skipped when daylight "
                      "saving starts: it becomes 2037-03-29 03:30:00:00 (UTC+02:00)" % path, out)
        self.assertIn("%s: line 3: the window end 2037-10-25 02:15:00:00 falls in the hour repeated when daylight "
                      "saving ends: it is taken as 2037-10-25 02:15:00:00 (UTC+02:00)" % path, out)  # the first
        self.assertFalse([l for l in out if "line 5" in l], r.stdout)
        self.assertEqual(out[-1], "2 findings: the schedule does not play as written", r.stdout)

    def test_every_block_is_listed_with_its_window(self):
        r = self.check_schedule(CASES[3][1])
        headers = [line for line in r.stdout.splitlines() if re.match(r"block #\d+ \[\d+\] '", line)]
        self.assertEqual(len(headers), 3)
        self.assertEqual(headers[0], "block #1 [1] 'first': %s to %s, 1 event" % (when(HOUR), when(3 * HOUR)))

    def test_exit_status_2_when_the_schedule_cannot_be_read(self):
        fifo = os.path.join(self.tmp.name, "schedule.fifo")
        os.mkfifo(fifo)
        for path, reason in ((os.path.join(self.tmp.name, "absent"), "No such file or directory"),
                             (self.tmp.name, "not a regular file"),
                             (fifo, "not a regular file")):
            with self.subTest(path):
                r = self.check("--blocks-file", path, "--video-path", self.video)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, "korvane-check: cannot read '%s': %s\n" % (path, reason))

    def test_command_line(self):
        r = self.check("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--blocks-file=<filename>", r.stdout)
        for args in (["--no-such"], ["--video-path"], ["stray"]):
            with self.subTest(args):
                r = self.check(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn("Usage: korvane-check", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
