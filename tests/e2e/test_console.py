#!/usr/bin/env python3
"""The operator console of the real program in a real terminal (tmux): what
the screen shows with and without a block, the hot keys through a whole
play-out, screens of other heights, the terminal after SIGINT, and the
program without a terminal at all."""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_tmux import (KORVANE, TC, TIMEOUT, Terminal, block_text,  # noqa: E402
                          make_clip, stamp, tc_frames)

HEADER = "   f.ld|   f.st| 1394|  DVOUT|     sw-ack|     sw-cmd|    cmd-ack| sw|cmd|lop|au"
STATUS = re.compile(r"^\d{7}\|\d{7}\|\s*(FAIL|OK)\|\s*(\S+)\|(?:(%s)\|){3}(ENA|DIS)\|(ENA|DIS)\|(ENA|DIS)\|\s*([YN])$"
                    % TC)


def fixture_dir():
    d = os.environ.get("KV_FIXTURE_DIR") or "/tmp/kv-console-fixtures-%d" % os.getuid()
    os.makedirs(d, exist_ok=True)
    return d


def video_dir():
    """Directory with clip1.avi: 250 frames (10 s)."""
    d = os.path.join(fixture_dir(), "console-video")
    os.makedirs(d, exist_ok=True)
    make_clip(os.path.join(d, "clip1.avi"), 250)
    return d


def key_line(key):
    """The log line of one key (without its time)."""
    shown = chr(key) if 0x20 <= key < 0x7F else "?"
    return "loop_display: key '%s'(0x%.8X) pressed at " % (shown, key)


class Console(unittest.TestCase):
    def setUp(self):
        self.term = None

    def tearDown(self):
        if self.term:
            self.term.close()

    def open(self, cols=80, rows=24):
        self.term = Terminal(cols, rows)
        return self.term

    def status(self, rows):
        m = STATUS.match(rows[-1])
        self.assertIsNotNone(m, "status row: %r" % rows[-1])
        return m

    def cue_whole_clip_block(self, sys_id, title):
        """Start korvane with a block of the whole 10-second clip whose window
        opens in a minute, and cue it at once with C."""
        t = self.term
        now = int(time.time())
        t.start_korvane(block_text(now + 60, now + 600, sys_id, title,
                                   [("clip1", "00:00:00:00", "00:00:10:00", "Whole clip")]),
                        video_dir=video_dir())
        t.wait_for(lambda s: s[2].strip().startswith("block:"), "the block")
        t.keys("c")
        t.wait_state("CUE DONE")

    def play(self, key="p"):
        """Press the play key until the block plays.  A play is refused while
        the output device restarts (its watchdog may fire on a loaded
        machine), and the operator presses again, as the test does."""
        t = self.term
        for _ in range(5):
            refused = t.log_text().count("play refused")
            t.keys(key)
            t.wait_for(lambda s: re.match(r"^\s*system:\s+PLAYBACK\s", s[1])
                       or t.log_text().count("play refused") > refused, "playback or a refusal")
            if t.log_text().count("play refused") == refused:
                return
            time.sleep(1)
        self.fail("every play refused:\n" + t.log_text())

    def after_a_marker_key(self):
        """Press x, which is no hot key, and wait for its log line: the bytes
        are read in order, so any byte sent before it that acted as a key
        has been logged as one by then."""
        t = self.term
        t.keys("x")
        t.wait_log(key_line(ord("x")))

    def end_by_sigint(self):
        """C-c as the operator would press it; the program must end in order."""
        t = self.term
        t.keys("C-c")
        t.wait_log("program finished")
        # The shell takes commands again.  (Where its prompt lands on the
        # screen depends on the cursor the terminal restores when the
        # console closes, so the test asks the shell instead of the screen.)
        t.type_line("echo SHELL-BACK-$((40+2))")
        t.wait_for(lambda s: any(r.startswith("SHELL-BACK-42") for r in s), "the shell answering")

    def assert_terminal_restored(self):
        """The settings saved in `before` are back and typed text echoes."""
        t = self.term
        t.type_line("stty -g > after; cmp -s before after && echo TERMINAL-SAME-$((6*7))")
        rows = t.wait_for(lambda s: "TERMINAL-SAME-42" in s, "the restored terminal")
        self.assertTrue(any("cmp -s before after" in r for r in rows), "typed text is echoed")

    def test_no_block_status_row_switches_and_odd_keys(self):
        t = self.open()
        t.start_korvane("")
        # The serial lines open after the console starts (DWN until then).
        rows = t.wait_for(lambda s: s[2].startswith("NO BLOCK PRESENT !!!!") and STATUS.match(s[23]),
                          "the no-block notice and the lines up")
        self.assertRegex(rows[0], r"^\[ 0\]\s+Korvane:\s+1\.0-rc5-20051117$")
        self.assertRegex(rows[1], r"^  system:        IDLE\s+\d{4}-\d\d-\d\d %s$" % TC)
        self.assertEqual(rows[3].strip(), "")
        self.assertEqual(rows[4].strip(), "events:")
        for r in range(5, 22):
            self.assertEqual(rows[r].strip(), "", "event row %d" % r)
        self.assertEqual(rows[22], HEADER)
        self.assertEqual(self.status(rows).group(4, 5, 6, 7), ("ENA", "ENA", "DIS", "N"))
        # the software device starts feeding
        rows = t.wait_for(lambda s: STATUS.match(s[23]) and STATUS.match(s[23]).group(1) == "OK", "1394 OK")

        # switches flip, upper and lower case alike, and flip back
        t.keys("a", "L", "m", "W")
        t.wait_for(lambda s: s[23].endswith("|DIS|DIS|ENA| Y"), "switches flipped")
        t.keys("A", "l", "M", "w")
        t.wait_for(lambda s: s[23].endswith("|ENA|ENA|DIS| N"), "switches flipped back")

        # odd keys: an escape sequence, a UTF-8 character, control codes, ESC
        # followed at once by a key that is no part of a sequence
        t.keys("F5", "é", "C-a", "Tab", "Escape", "x")
        t.wait_log(key_line(ord("x")))
        log = t.log_text()
        self.assertIn("loop_display: escape sequence 'ESC [ 1 5 ~' ignored at ", log)
        self.assertIn("loop_display: lone ESC ignored at ", log)
        for key in (0xC3, 0xA9, 0x01, 0x09, ord("x")):
            self.assertIn(key_line(key), log)
        for key in (0x1B, ord("["), ord("1"), ord("5"), ord("~")):
            self.assertNotIn(key_line(key), log)
        for key in "aLmWAlMw":
            self.assertEqual(log.count(key_line(ord(key))), 1, key)
        # nothing flipped, and the screen goes on being redrawn
        clock = t.screen()[1]
        rows = t.wait_for(lambda s: s[1] != clock, "the clock moving on")
        self.assertTrue(rows[23].endswith("|ENA|ENA|DIS| N"), rows[23])
        self.assertTrue(rows[2].startswith("NO BLOCK PRESENT !!!!"))
        self.end_by_sigint()

    def test_block_ahead_then_cue_play_stop_and_abort(self):
        t = self.open()
        now = int(time.time())
        start, end = now + 120, now + 1200
        # the title ends in a carriage return, as in a schedule with CRLF line ends
        t.start_korvane(block_text(start, end, 117, "Evening window\r",
                                   [("clip1", "00:00:00:00", "00:00:06:00", "Opening"),
                                    ("clip1", "00:00:02:00", "00:00:04:00", "Closing")]),
                        video_dir=video_dir())

        # idle, counting down to the start of the window
        rows = t.wait_for(lambda s: s[2].strip().startswith("block:"), "the block rows")
        state, left = t.state_row()
        self.assertEqual(state, "IDLE")
        self.assertTrue(90 * 25 <= tc_frames(left) <= 121 * 25, left)
        self.assertEqual(rows[2], "   block:  < 00:00:10:00>  [   %s   %s ]" % (stamp(start), stamp(end)))
        self.assertRegex(rows[3], r"^#   117    \[           2\] Evening window\s*$")
        self.assertEqual(rows[4].strip(), "events:")
        self.assertRegex(rows[5], r"^ {12}\|     clip1\| 00:00:00:00\| 00:00:06:00\| Opening\s*$")
        self.assertRegex(rows[6], r"^ {12}\|     clip1\| 00:00:02:00\| 00:00:04:00\| Closing\s*$")
        self.assertEqual(rows[7].strip(), "")

        # C cues at once: the time left is now to the end of the window,
        # the length is the cued one and every event shows its frames
        t.keys("C")
        rows = t.wait_state("CUE DONE")
        rows = t.wait_for(lambda s: s[6].startswith(" 00:00:04:00|"), "the cued counters")
        state, left = t.state_row()
        self.assertTrue(1000 * 25 <= tc_frames(left) <= 1200 * 25, left)
        self.assertTrue(rows[2].startswith("   block:  < 00:00:10:00>"), rows[2])
        self.assertTrue(rows[5].startswith(" 00:00:06:00|     clip1|"), rows[5])

        # P plays: the block and its first event count down
        self.play()
        first = tc_frames(t.state_row()[1])
        rows = t.wait_for(lambda s: t.state_row()[1] and tc_frames(t.state_row()[1]) < first - 5,
                          "the remaining frames counting down")
        ev = re.match(r"^ (%s)\|" % TC, rows[5])
        self.assertIsNotNone(ev, rows[5])
        self.assertLess(tc_frames(ev.group(1)), 150)

        # S stops it long before its end
        t.keys("s")
        t.wait_for(lambda s: re.match(r"^\s*system:\s+(POSTROLL|IDLE)\s", s[1]), "the stop")
        t.wait_log("loop_statectl: SCHD_PLAYBACK->")
        # after the post-roll the reload chooses the block again
        t.wait_state("IDLE", timeout=TIMEOUT + 10)
        t.wait_for(lambda s: s[2].strip().startswith("block:"), "the block again")

        # c, P, e: cued, played and aborted
        t.keys("c")
        t.wait_state("CUE DONE")
        self.play("P")
        t.keys("e")
        t.wait_log("[EMERGENCY]")
        t.wait_for(lambda s: re.match(r"^\s*system:\s+(POSTROLL|IDLE)\s", s[1]), "the abort")

        log = t.log_text()
        for key in "CpscPe":
            self.assertIn(key_line(ord(key)), log)
        self.end_by_sigint()

    def test_event_rows_follow_the_screen_height(self):
        t = self.open(80, 24)
        now = int(time.time())
        events = [("ev%02d" % j, "00:00:00:00", "00:00:01:00", "Event %02d" % j) for j in range(40)]
        t.start_korvane(block_text(now + 3600, now + 7200, 9, "Many", events))

        def listed(rows):
            return [r for r in rows if re.search(r"\| Event \d\d", r)]

        # The serial lines open after the console starts: until they do, the
        # status row shows them DWN.
        rows = t.wait_for(lambda s: len(listed(s)) > 0 and STATUS.match(s[-1]), "the events and the lines up")
        shown = listed(rows)
        self.assertEqual(len(shown), 24 - 7)
        self.assertIn("Event 16", rows[21])  # the first rows - 7 events, on rows 5 .. 21
        self.assertIn("Event 00", rows[5])
        self.assertEqual(rows[22], HEADER)
        self.status(rows)

        t.tmux("resize-window", "-t", "0", "-x", "80", "-y", "40")
        rows = t.wait_for(lambda s: len(s) >= 40 and len(listed(s)) == 40 - 7, "more events on a taller screen")
        self.assertIn("Event 32", rows[37])
        self.assertEqual(rows[38], HEADER)
        self.status(rows[:40])
        self.assertRegex(rows[0], r"^\[ 0\]\s+Korvane:")

        # a screen too small for the layout, then the usual size again
        t.tmux("resize-window", "-t", "0", "-x", "20", "-y", "5")
        t.wait_for(lambda s: len(s) == 5 and s[3].startswith("   f.ld|"), "the status rows on 5 lines")
        t.tmux("resize-window", "-t", "0", "-x", "80", "-y", "24")
        rows = t.wait_for(lambda s: len(s) == 24 and len(listed(s)) == 17 and STATUS.match(s[23]),
                          "the 24-line screen again")
        self.assertEqual(rows[22], HEADER)
        self.end_by_sigint()

    def test_wide_screen_keeps_no_stale_text(self):
        t = self.open(120, 24)
        now = int(time.time())
        t.start_korvane(block_text(now + 3600, now + 7200, 4, "Wide",
                                   [("ev1", "00:00:00:00", "00:00:01:00", "T" * 30 + "END")]))
        rows = t.wait_for(lambda s: "END" in s[5], "the long event title")
        self.assertGreater(rows[5].index("END"), 80)  # beyond the 80 columns of a blank row
        # the schedule loses its block: the event row is blanked over the whole width
        with open(t.schedule, "w") as f:
            f.write("")
        os.utime(t.schedule, (now + 10, now + 10))
        rows = t.wait_for(lambda s: s[2].startswith("NO BLOCK PRESENT !!!!"), "the block gone")
        self.assertFalse([r for r in rows if "END" in r], "\n".join(rows))
        self.end_by_sigint()

    def test_sigint_during_playback_gives_the_terminal_back(self):
        t = self.open()
        t.type_line("stty -g > before")
        self.cue_whole_clip_block(3, "Short")
        self.play()
        self.end_by_sigint()
        self.assertIn("loop_display: finished", t.log_text())
        self.assert_terminal_restored()

    def test_cursor_and_function_keys_are_no_hot_keys(self):
        """Arrow-Up ends in A, F1 in P, F3 in R, F4 in S, Home and End in H
        and F or ~: none of them may act; a lone ESC is ignored; P still plays."""
        t = self.open()
        self.cue_whole_clip_block(5, "Keys")
        sequences = ["Up", "Down", "Left", "Right", "F1", "F2", "F3", "F4", "Home", "End"]
        for key in sequences:
            t.keys(key)
        t.wait_log("escape sequence", timeout=TIMEOUT)
        deadline = time.monotonic() + TIMEOUT
        while t.log_text().count("loop_display: escape sequence '") < len(sequences):
            self.assertLess(time.monotonic(), deadline, t.log_text())
            time.sleep(0.1)
        self.after_a_marker_key()
        rows = t.screen()
        self.assertEqual(t.state_row()[0], "CUE DONE", "\n".join(rows))
        self.assertTrue(rows[23].endswith("|ENA|ENA|DIS| N"), rows[23])
        log = t.log_text()
        self.assertNotIn("loop_display: key ", log.replace(key_line(ord("c")), "").replace(key_line(ord("x")), ""))
        for text in ("SCHD_CUE_DONE->SCHD_PLAYBACK", "POSTROLL"):
            self.assertNotIn(text, log)

        t.keys("Escape")
        t.wait_log("loop_display: lone ESC ignored at ")
        self.play("P")
        self.end_by_sigint()

    def test_long_escape_sequences_are_consumed_whole(self):
        """A sequence longer than the part kept for the log (a 22-byte CSI
        ending in p, a 300-byte one ending in s) is read to its end: none of
        its bytes acts as a key."""
        t = self.open()
        self.cue_whole_clip_block(6, "Long keys")
        for body, final in (("1;2;3;4;5;6;7;8;9;0", "p"), (";".join(["12"] * 99) + "1", "s")):
            sequence = "\x1b[" + body + final
            t.tmux("send-keys", "-t", "0", "-H", *["%02x" % ord(c) for c in sequence])
        deadline = time.monotonic() + TIMEOUT
        while t.log_text().count("loop_display: escape sequence 'ESC [ 1 ; 2 ; 3 ; 4 ; 5 ; 6 ; 7 ; ...' ignored") < 1 \
                or t.log_text().count("loop_display: escape sequence 'ESC [ 1 2 ; 1 2 ; 1 2 ; 1 2 ; 1 2 ...' ignored") < 1:
            self.assertLess(time.monotonic(), deadline, t.log_text())
            time.sleep(0.1)
        self.after_a_marker_key()
        self.assertEqual(t.state_row()[0], "CUE DONE", "\n".join(t.screen()))
        log = t.log_text()
        self.assertNotIn("loop_display: key ", log.replace(key_line(ord("c")), "").replace(key_line(ord("x")), ""))
        self.assertNotIn("SCHD_CUE_DONE->SCHD_PLAYBACK", log)
        self.play("P")
        self.end_by_sigint()

    def test_suspend_quit_and_stop_keys_do_not_stop_the_program(self):
        t = self.open()
        t.type_line("stty -g > before")
        t.start_korvane("")
        t.wait_for(lambda s: s[2].startswith("NO BLOCK PRESENT !!!!"), "the console")
        t.keys("C-z", "C-\\", "C-s", "w")
        rows = t.wait_for(lambda s: s[23].endswith("|DIS|ENA|DIS| N"), "the key after them")
        t.wait_for(lambda s: s[1] != rows[1], "the clock moving on")
        log = t.log_text()
        for key in (0x1A, 0x1C, 0x13):
            self.assertIn(key_line(key), log)
        self.assertNotIn("program finished", log)
        self.end_by_sigint()
        self.assert_terminal_restored()

    def test_other_stop_signals_end_in_order_and_give_the_terminal_back(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                if self.term:
                    self.term.close()
                t = self.open()
                t.type_line("stty -g > before")
                t.start_korvane("")
                t.wait_for(lambda s: s[2].startswith("NO BLOCK PRESENT !!!!"), "the console")
                korvane = t.program_pids()[0]
                os.kill(korvane, sig)
                t.wait_log("program finished")
                deadline = time.monotonic() + TIMEOUT
                while os.path.exists("/proc/%d" % korvane) and time.monotonic() < deadline:
                    time.sleep(0.1)  # the shell reads commands again once it has gone
                self.assertIn("loop_display: finished", t.log_text())
                t.type_line("echo STATUS-$?-END")
                t.wait_for(lambda s: any(r.startswith("STATUS-0-END") for r in s), "exit status 0")
                self.assert_terminal_restored()

    def test_unknown_terminal_type_runs_without_the_console(self):
        t = self.open()
        t.type_line("stty -g > before")
        t.start_korvane("", env_prefix="TERM=kv-no-such-terminal ")
        t.wait_log("start_display: terminal type 'kv-no-such-terminal' is unknown or unusable: "
                   "running without the console (no screen, no hot keys)")
        t.wait_log("loop_statectl: started")
        time.sleep(1)
        self.assertNotIn("loop_display: started", t.log_text())
        self.assertFalse(any("system:" in r for r in t.screen()))
        self.end_by_sigint()
        self.assert_terminal_restored()


class WithoutTerminal(unittest.TestCase):
    def test_no_terminal_on_standard_input_and_output(self):
        with open(os.devnull, "w") as null:
            p = subprocess.Popen([KORVANE, "--dv-dev-name=file:/dev/null",
                                  "--blocks-file=/nonexistent/korvane.schedule",
                                  "--switcher-dev-name=/nonexistent/sw",
                                  "--extcmd-dev-name=/nonexistent/cmd"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(2)
            self.assertIsNone(p.poll(), "the program runs on")
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=TIMEOUT)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(out, "")  # no screen was drawn
        self.assertEqual(err.count("start_display: standard input is not a terminal: "
                                   "running without the console (no screen, no hot keys)"), 1, err)
        self.assertIn("loop_statectl: started", err)
        self.assertIn("stop_display: 'display' seems allready finished or not runned", err)
        self.assertNotIn("loop_display", err)
        self.assertIn("program finished", err)


    def test_terminal_that_goes_away(self):
        """The console's terminal hangs up: the program runs on and ends in
        order on SIGINT."""
        master, slave = pty.openpty()
        with tempfile.TemporaryFile(mode="w+") as log:
            p = subprocess.Popen([KORVANE, "--dv-dev-name=file:/dev/null",
                                  "--blocks-file=/nonexistent/korvane.schedule",
                                  "--switcher-dev-name=/nonexistent/sw",
                                  "--extcmd-dev-name=/nonexistent/cmd"],
                                 stdin=slave, stdout=slave, stderr=log,
                                 env=dict(os.environ, TERM="xterm"))
            os.close(slave)
            try:
                shown = b""
                deadline = time.monotonic() + TIMEOUT
                while b"NO BLOCK PRESENT" not in shown and time.monotonic() < deadline:
                    if select.select([master], [], [], 0.1)[0]:
                        shown += os.read(master, 65536)
                self.assertIn(b"NO BLOCK PRESENT", shown)
                os.close(master)
                time.sleep(2)
                self.assertIsNone(p.poll(), "the program runs on")
                p.send_signal(signal.SIGINT)
                p.wait(timeout=TIMEOUT)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            log.seek(0)
            err = log.read()
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("loop_display: finished", err)
        self.assertIn("program finished", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
