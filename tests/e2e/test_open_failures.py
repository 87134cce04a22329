#!/usr/bin/env python3
"""Devices and lines that cannot be opened say why, in the log an operator
reads: the system's reason, the group the user is missing when permission
is refused, that another program holds a busy port.  Tests run as root,
whom no permission stops: the program is run as the user nobody
(setpriv), without supplementary groups."""
import fcntl
import grp
import os
import pty
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

KORVANE = os.environ.get("KORVANE_BIN", "build/korvane")
NOBODY = 65534


class Program:
    """korvane started with `args`, its log read from standard error."""

    def __init__(self, args, as_nobody):
        prefix = []
        if as_nobody:
            prefix = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
        self.proc = subprocess.Popen(prefix + [KORVANE] + args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.set_blocking(self.proc.stderr.fileno(), False)
        self.log = ""

    def wait_for(self, text, seconds=30):
        deadline = time.time() + seconds
        while text not in self.log:
            if time.time() > deadline or self.proc.poll() is not None:
                raise AssertionError("no %r in the log:\n%s" % (text, self.log))
            try:
                chunk = os.read(self.proc.stderr.fileno(), 65536)
            except BlockingIOError:
                chunk = b""
            if chunk:
                self.log += chunk.decode(errors="replace")
            else:
                time.sleep(0.05)
        return self.log

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(30)
        self.proc.stderr.close()


class OpenFailures(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kv-open-")
        os.chmod(self.tmp, 0o755)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def common(self):
        return ["--instance-no=5", "--blocks-file=" + self.path("schedule"),
                "--blocks-file-aux=" + self.path("schedule.aux"), "--video-path=" + self.tmp]

    def node(self, name, group):
        path = self.path(name)
        open(path, "w").close()
        os.chown(path, 0, grp.getgrnam(group).gr_gid)
        os.chmod(path, 0o660)
        return path

    def test_missing_devices_say_no_such_file(self):
        out = self.path("no/such/dir/out.dv")
        line = self.path("no-such-port")
        p = Program(self.common() + ["--dv-dev-name=file:" + out, "--switcher-dev-name=" + line,
                                     "--extcmd-dev-name=" + line], as_nobody=False)
        try:
            p.wait_for("loop_dvout: [OPENDEV] failed to open device 'file:%s' (No such file or directory)  at "
                       % out)
            p.wait_for("start_switcher: Unable to open '%s'! (No such file or directory)" % line)
            p.wait_for("start_extcmd: Unable to open '%s'! (No such file or directory)" % line)
        finally:
            p.stop()

    def test_a_missing_firewire_card_is_named(self):
        if any(n.startswith("fw") for n in os.listdir("/dev")):
            self.skipTest("this machine has FireWire nodes")
        p = Program(self.common() + ["--dv-dev-name=fw:0", "--switcher-dev-name=" + self.path("none"),
                                     "--extcmd-dev-name=" + self.path("none")], as_nobody=False)
        try:
            p.wait_for(": no FireWire card 0 on this machine)  at ")
        finally:
            p.stop()

    def test_refused_permission_names_the_missing_group_and_a_busy_port_says_so(self):
        if not shutil.which("setpriv"):
            self.skipTest("setpriv not installed")
        out = self.node("out.dv", "video")
        switcher = self.node("switcher-port", "dialout")
        # A terminal opened exclusively (TIOCEXCL): every other open is busy.
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        detector = os.ttyname(slave)
        os.chmod(detector, 0o666)
        fcntl.ioctl(slave, termios.TIOCEXCL)
        p = Program(self.common() + ["--dv-dev-name=file:" + out, "--switcher-dev-name=" + switcher,
                                     "--extcmd-dev-name=" + detector], as_nobody=True)
        try:
            p.wait_for("loop_dvout: [OPENDEV] failed to open device 'file:%s' (Permission denied: the user "
                       "'nobody' is not in the group 'video' of %s (add it: usermod -aG video nobody))  at "
                       % (out, out))
            p.wait_for("start_switcher: Unable to open '%s'! (Permission denied: the user 'nobody' is not in "
                       "the group 'dialout' of %s (add it: usermod -aG dialout nobody))" % (switcher, switcher))
            p.wait_for("start_extcmd: Unable to open '%s'! (Device or resource busy: another program or "
                       "instance holds it)" % detector)
        finally:
            p.stop()

        # Open only to its owner: the mode and owner are named instead.
        os.chmod(out, 0o600)
        p = Program(self.common() + ["--dv-dev-name=file:" + out, "--switcher-dev-name=" + self.path("none"),
                                     "--extcmd-dev-name=" + self.path("none")], as_nobody=True)
        try:
            p.wait_for("failed to open device 'file:%s' (Permission denied: %s is root:video mode 0600, closed "
                       "to the user 'nobody')  at " % (out, out))
        finally:
            p.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
