#!/usr/bin/env python3
"""Serial lines belong to one program: two real korvane processes with
pseudo-terminals for their studio devices.  A line configured in both is
taken by the first and reported busy by the second; a line whose name comes
back on another program's device is not read by the program that lost it.
The test is the command detector's peer on the master side and counts who
answered each frame from each program's log."""
import os
import sys
import subprocess
import tempfile
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_whole_program import ACK, KORVANE, PLAY, Peer  # noqa: E402

PROCEEDED = "loop_extcmd: cmd proceeded [FF010102->00000004]"


class Instance:
    """One korvane with no block due for an hour, its detector on `detector`
    (a path) and its own switcher peer and output file."""

    def __init__(self, tmp, name, number, detector):
        self.switcher = Peer()
        self.log_path = os.path.join(tmp, name + ".log")
        schedule = os.path.join(tmp, name + ".schedule")
        now = int(time.time())
        day = lambda t: time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))
        with open(schedule, "w") as f:
            f.write("*%s:00   %s:00  [42]  Later block\n" % (day(now + 3600), day(now + 7200)))
            f.write("+spot 00:00:00:00 00:00:02:00 spot event\n")
        args = [KORVANE, "--instance-no=%d" % number,
                "--dv-dev-name=file:" + os.path.join(tmp, name + ".dv"),
                "--blocks-file=" + schedule,
                "--blocks-file-aux=" + os.path.join(tmp, name + ".aux"),
                "--video-path=" + tmp,
                "--switcher-dev-name=" + self.switcher.path,
                "--extcmd-dev-name=" + detector]
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log,
                                     env=dict(os.environ, TZ="UTC"))

    def lines(self):
        with open(self.log_path) as f:
            return f.read().splitlines()

    def count(self, text):
        return sum(text in line for line in self.lines())

    def wait_for(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.count(text):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError("no %r in the log:\n%s" % (text, "\n".join(self.lines())))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=60)
        self.log.close()
        self.switcher.close()


class SerialLinesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.instances = []
        self.peers = []

    def tearDown(self):
        for inst in self.instances:
            inst.stop()
        for peer in self.peers:
            peer.close()
        self.tmp.cleanup()

    def start(self, name, detector):
        inst = Instance(self.tmp.name, name, 60 + len(self.instances), detector)
        self.instances.append(inst)
        inst.wait_for("loop_extcmd: started")
        return inst

    def play_frames(self, peer, count):
        """Send `count` play frames, each after the last was answered (or
        not, within two seconds); the replies received."""
        replies = b""
        for _ in range(count):
            peer.send(PLAY)
            replies += peer.read(2, 2)
        return replies

    def test_a_line_configured_in_two_programs_belongs_to_the_first(self):
        peer = Peer()
        self.peers.append(peer)
        a = self.start("a", peer.path)
        a.wait_for("start_extcmd: Device '%s' opened successful!" % peer.path)
        b = self.start("b", peer.path)
        b.wait_for("start_extcmd: Unable to open '%s'! (Device or resource busy" % peer.path)
        self.assertEqual(self.play_frames(peer, 5), ACK * 5)
        a.wait_for(PROCEEDED)
        deadline = time.monotonic() + 10
        while a.count(PROCEEDED) < 5 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(a.count(PROCEEDED), 5, "frames the first program answered")
        self.assertEqual(b.count(PROCEEDED), 0, "frames the second program took")
        self.assertEqual(b.count("busy"), 1, "said once")

    def test_a_name_that_comes_back_on_another_programs_line_is_not_read(self):
        """A's detector is a link (as udev names an adapter); its device goes
        away and the name comes back on B's device."""
        mine, theirs = Peer(), Peer()
        self.peers += [theirs]
        link = os.path.join(self.tmp.name, "detector")
        os.symlink(mine.path, link)
        a = self.start("a", link)
        a.wait_for("start_extcmd: Device '%s' opened successful!" % link)
        b = self.start("b", theirs.path)
        b.wait_for("start_extcmd: Device '%s' opened successful!" % theirs.path)

        mine.close()
        os.unlink(link)
        a.wait_for("loop_extcmd: line '%s' lost (" % link)
        os.symlink(theirs.path, link)
        a.wait_for("loop_extcmd: line '%s' busy, held by another program" % link)
        self.assertEqual(self.play_frames(theirs, 5), ACK * 5)
        time.sleep(0.5)
        self.assertEqual(a.count(PROCEEDED), 0, "frames the program that lost its line took")

        # B lets its line go: A still does not take another device.
        b.stop()
        self.instances.remove(b)
        a.wait_for("loop_extcmd: line '%s' is another device now (device " % link)
        tty.setraw(theirs.slave)  # B put back the line's echo as it left
        self.assertEqual(self.play_frames(theirs, 2), b"")
        self.assertEqual(a.count(PROCEEDED), 0)
        self.assertEqual(a.count("reopened"), 0)


if __name__ == "__main__":
    unittest.main()
