#!/usr/bin/env python3
"""What a station installs: `cmake --install` into a temporary prefix, then
the installed unit through systemd-analyze, the man pages through man with
warnings on, the rsyslog rules through a private rsyslogd fed by logger."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("KV_BUILD_DIR", "build")
KORVANE = os.environ.get("KORVANE_BIN", os.path.join(BUILD, "korvane"))

EXPECTED = [
    "bin/korvane",
    "bin/korvane-check",
    "bin/korvane-ingest",
    "bin/korvanectl",
    "share/man/man1/korvane.1",
    "share/man/man1/korvane-check.1",
    "share/man/man1/korvane-ingest.1",
    "share/man/man1/korvanectl.1",
    "lib/systemd/system/korvane@.service",
    "etc/rsyslog.d/30-korvane.conf",
    "etc/logrotate.d/korvane",
    "share/doc/korvane/examples/korvane.env.example",
]


def read(path):
    with open(path) as f:
        return f.read()


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL, **kw)


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kv-install-")
        cls.prefix = os.path.join(cls.tmp.name, "root")
        r = run(["cmake", "--install", BUILD, "--prefix", cls.prefix])
        if r.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, rel):
        return os.path.join(self.prefix, rel)

    def test_files_are_where_a_station_expects_them(self):
        for rel in EXPECTED:
            self.assertTrue(os.path.isfile(self.path(rel)), rel)
        for prog in ("bin/korvane", "bin/korvane-check", "bin/korvane-ingest", "bin/korvanectl"):
            self.assertTrue(os.access(self.path(prog), os.X_OK), prog)

    def test_unit_names_the_installed_program_and_its_environment_file(self):
        unit = read(self.path("lib/systemd/system/korvane@.service"))
        self.assertNotIn("@KV_", unit)
        self.assertIn("ExecStart=%s $KORVANE_OPTIONS --instance-no=%%i\n"
                      % self.path("bin/korvane"), unit)
        self.assertIn("EnvironmentFile=%s\n" % self.path("etc/korvane/%i.env"), unit)
        self.assertIn("KillSignal=SIGINT\n", unit)
        self.assertIn("Restart=always\n", unit)
        self.assertIn("Type=notify\n", unit)
        self.assertIn("WatchdogSec=10\n", unit)
        self.assertIn("TTYPath=/dev/tty%i\n", unit)

    def test_package_layout_under_destdir(self):
        """A package build installs with the prefix /usr into DESTDIR: the
        configuration goes to /etc, and the unit names /usr/bin/korvane."""
        root = os.path.join(self.tmp.name, "package")
        r = run(["cmake", "--install", BUILD, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=root))
        self.assertEqual(r.returncode, 0, r.stderr)
        for rel in ("usr/bin/korvane", "usr/lib/systemd/system/korvane@.service",
                    "etc/rsyslog.d/30-korvane.conf", "etc/logrotate.d/korvane",
                    "usr/share/man/man1/korvane.1"):
            self.assertTrue(os.path.isfile(os.path.join(root, rel)), rel)
        self.assertFalse(os.path.exists(os.path.join(root, "usr/etc")))
        unit = read(os.path.join(root, "usr/lib/systemd/system/korvane@.service"))
        self.assertIn("ExecStart=/usr/bin/korvane ", unit)
        self.assertIn("EnvironmentFile=/etc/korvane/%i.env\n", unit)

    def verify(self, unit_dir, name):
        env = dict(os.environ, MANPATH=self.path("share/man"))
        return run(["systemd-analyze", "verify", os.path.join(unit_dir, name)], env=env)

    def test_systemd_accepts_the_unit(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze not installed")
        unit_dir = self.path("lib/systemd/system")
        probe = tempfile.mkdtemp(dir=self.tmp.name)
        with open(os.path.join(probe, "probe.service"), "w") as f:
            f.write("[Service]\nExecStart=/bin/true\n")
        if run(["systemd-analyze", "verify", os.path.join(probe, "probe.service")]).returncode != 0:
            self.skipTest("systemd-analyze verify cannot run here")

        r = self.verify(unit_dir, "korvane@1.service")
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

        # The same check sees a fault planted in a copy of the unit.
        broken = read(os.path.join(unit_dir, "korvane@.service")).replace(
            "KillSignal=SIGINT", "KillSignal=SIGNOPE")
        with open(os.path.join(probe, "korvane@.service"), "w") as f:
            f.write(broken)
        r = self.verify(probe, "korvane@1.service")
        self.assertIn("SIGNOPE", r.stdout + r.stderr)

    def render(self, page):
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        return run(["man", "--warnings", "-l", self.path("share/man/man1/" + page)], env=env)

    def test_man_pages_render_without_warnings(self):
        for page in ("korvane.1", "korvane-check.1", "korvane-ingest.1", "korvanectl.1"):
            r = self.render(page)
            self.assertEqual(r.returncode, 0, page)
            self.assertEqual(r.stderr, "", page)
            self.assertIn("EXIT STATUS", r.stdout, page)

    def test_korvane_page_gives_every_option_its_default_and_every_hot_key(self):
        text = re.sub("\u2010\n\\s*", "", self.render("korvane.1").stdout)
        flat = re.sub(r"\s+", " ", text)
        usage = run([KORVANE, "--help"]).stdout
        options = re.findall(r"^\t(--[a-z-]+)\S*\t(.*)$", usage, re.M)
        self.assertGreater(len(options), 15)
        for option, description in options:
            if option == "--help":
                self.assertIn(" --help, -h ", flat)
                continue
            default = re.search(r"\(default:? *(?:korvane|LOG_LOCAL)?'?([^')]*)'?\)$", description)
            self.assertIsNotNone(default, option)
            start = flat.find(" %s=" % option)
            self.assertGreaterEqual(start, 0, option)
            entry = flat[start:flat.find(" --", start + len(option) + 2)]
            self.assertIn("Default: %s" % default.group(1), entry, option)
        self.assertIn(" --display-refresh=", flat)
        for key in "ACELMPSW":
            self.assertRegex(text, r"\n {7}%s {6}\S" % key)
        for section in ("SCHEDULE FILE", "SERIAL PROTOCOLS", "LOG"):
            self.assertIn("\n" + section + "\n", text)

    def test_rsyslog_rules_give_each_facility_its_own_file(self):
        if not shutil.which("rsyslogd") or not shutil.which("logger"):
            self.skipTest("rsyslogd or logger not installed")
        work = tempfile.mkdtemp(dir=self.tmp.name)
        logs = os.path.join(work, "log")
        sock = os.path.join(work, "log.sock")
        rules = read(self.path("etc/rsyslog.d/30-korvane.conf"))
        self.assertIn("/var/log/korvane/", rules)
        with open(os.path.join(work, "30-korvane.conf"), "w") as f:
            f.write(rules.replace("/var/log/korvane", logs))
        with open(os.path.join(work, "rsyslog.conf"), "w") as f:
            f.write('global(workDirectory="%s")\n' % work
                    + 'module(load="imuxsock" SysSock.Use="off")\n'
                    + 'input(type="imuxsock" Socket="%s")\n' % sock
                    + "$IncludeConfig %s/30-korvane.conf\n" % work
                    + '*.* action(type="omfile" file="%s/rest.log")\n' % work)
        conf = os.path.join(work, "rsyslog.conf")
        r = run(["rsyslogd", "-N1", "-f", conf])
        self.assertEqual(r.returncode, 0, r.stderr)

        daemon = subprocess.Popen(["rsyslogd", "-n", "-f", conf, "-i", os.path.join(work, "pid")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 10
            while not os.path.exists(sock) and time.time() < deadline:
                time.sleep(0.05)
            sent = [("korvane3", "local3.notice", "three"), ("korvane1", "local1.err", "one"),
                    ("korvane3", "local3.notice", "three again"), ("cron", "local3.notice", "stranger"),
                    ("korvane2", "user.notice", "not a local facility")]
            for tag, pri, msg in sent:
                subprocess.run(["logger", "-u", sock, "-t", tag, "-p", pri, msg], check=True)
            files = {}
            deadline = time.time() + 10
            while time.time() < deadline:
                files = {n: read(os.path.join(logs, n))
                         for n in (os.listdir(logs) if os.path.isdir(logs) else [])}
                rest_log = os.path.join(work, "rest.log")
                rest = read(rest_log) if os.path.exists(rest_log) else ""
                if "not a local facility" in rest and "three again" in files.get("local3.log", ""):
                    break
                time.sleep(0.05)
        finally:
            daemon.terminate()
            daemon.wait(10)
        self.assertEqual(sorted(files), ["local1.log", "local3.log"])
        self.assertEqual(re.findall(r"korvane3(?:\[\d+\])?: (.*)", files["local3.log"]),
                         ["three", "three again"])
        self.assertEqual(re.findall(r"korvane1(?:\[\d+\])?: (.*)", files["local1.log"]), ["one"])
        self.assertIn("stranger", rest)
        self.assertNotIn("three", rest)


if __name__ == "__main__":
    unittest.main(verbosity=2)
