#!/usr/bin/env python3
"""The Debian package, built as a station builds it (scripts/package.sh:
dpkg-buildpackage, lintian with no error), installed into a clean root with
`dpkg --root` and purged from it again.

The clean root is what a Debian system holds before the package comes: the
user database of base-passwd, systemd's own units, an empty dpkg database.
The maintainer scripts run as dpkg runs them for such a root
(DPKG_ROOT, --force-script-chrootless), so systemd-sysusers and
systemd-tmpfiles work inside it.  The root is judged from outside: its files,
its /etc/passwd and /etc/group, systemd-analyze verify and security of the
installed unit.  A whole-system install with apt into a debootstrapped
Debian is bench/bench_clean_install.sh, run by hand (it takes minutes)."""
import hashlib
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("KV_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("KV_BUILD_DIR", os.path.join(SOURCE, "build"))

# The exposure systemd-analyze security may report at most: its "OK".
EXPOSURE_OK = 4.9


def run(cmd, timeout=600, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, **kw)


def snapshot(root):
    """Every path below `root` with its type, mode, owner and content, less
    dpkg's own database and log and the shadow tools' backups."""
    seen = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            if rel.startswith("var/lib/dpkg") or rel == "var/log/dpkg.log":
                continue
            if rel.startswith("etc/") and (rel.endswith("-") or rel == "etc/.pwd.lock"):
                continue
            st = os.lstat(path)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = hashlib.sha256(f.read()).hexdigest()
            elif stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            seen[rel] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, content)
    return seen


def make_clean_root(root):
    """A root as Debian leaves it before this package: base-passwd's users
    and groups (with their shadow entries), systemd's units, an empty dpkg
    database."""
    for d in ("etc", "var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log",
              "usr/lib/systemd"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for name in ("status", "available"):
        open(os.path.join(root, "var/lib/dpkg", name), "w").close()
    shutil.copy("/usr/share/base-passwd/passwd.master", os.path.join(root, "etc/passwd"))
    shutil.copy("/usr/share/base-passwd/group.master", os.path.join(root, "etc/group"))
    with open(os.path.join(root, "etc/passwd")) as f:
        users = [line.split(":")[0] for line in f if line.strip()]
    with open(os.path.join(root, "etc/group")) as f:
        groups = [line.split(":")[0] for line in f if line.strip()]
    with open(os.path.join(root, "etc/shadow"), "w") as f:
        f.writelines("%s:*:19000:0:99999:7:::\n" % u for u in users)
    with open(os.path.join(root, "etc/gshadow"), "w") as f:
        f.writelines("%s:*::\n" % g for g in groups)
    os.chmod(os.path.join(root, "etc/shadow"), 0o640)
    os.chmod(os.path.join(root, "etc/gshadow"), 0o640)
    shutil.copytree("/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"), symlinks=True)


def user_db(root, name):
    with open(os.path.join(root, "etc", name)) as f:
        return {fields[0]: fields for fields in (line.rstrip("\n").split(":") for line in f) if fields[0]}


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kv-package-")
        out = os.path.join(cls.tmp.name, "out")
        r = run(["bash", os.path.join(SOURCE, "scripts/package.sh"), out], timeout=1500,
                env=dict(os.environ, KV_JOBS="2"))
        if r.returncode != 0:
            raise AssertionError("scripts/package.sh failed:\n" + r.stdout[-4000:] + r.stderr[-4000:])
        cls.package_log = r.stdout + r.stderr
        debs = [n for n in os.listdir(out) if re.fullmatch(r"korvane_[^_]+_[a-z0-9]+\.deb", n)]
        if len(debs) != 1:
            raise AssertionError("expected one korvane_*.deb, found %s" % debs)
        cls.deb = os.path.join(out, debs[0])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def dpkg(self, root, *args):
        env = dict(os.environ, DPKG_ROOT=root)
        return run(["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends"] + list(args),
                   env=env)

    def test_lintian_finds_no_error(self):
        """package.sh runs lintian and fails on an error; the package it
        left passes lintian here too."""
        self.assertIn("package: lintian", self.package_log)
        r = run(["lintian", "--fail-on", "error", self.deb], timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotRegex(r.stdout, r"(?m)^E: ")

    def test_package_holds_everything_the_install_installs(self):
        """Every file `cmake --install` puts under /usr or /etc is in the
        package (man pages and the README compressed), so a new program or
        page comes along without a change to debian/."""
        dest = os.path.join(self.tmp.name, "cmake-install")
        r = run(["cmake", "--install", BUILD, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=dest))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run("dpkg-deb --fsys-tarfile '%s' | tar -t" % self.deb, shell=True,
                           capture_output=True, text=True, check=True)
        packaged = {p.lstrip("./").rstrip("/") for p in r.stdout.split()}
        installed = []
        for top, _, files in os.walk(dest):
            for name in files:
                installed.append(os.path.relpath(os.path.join(top, name), dest))
        self.assertIn("usr/bin/korvane", installed)
        for rel in installed:
            compressed = rel.startswith("usr/share/man/") or rel.startswith("usr/share/doc/korvane/README")
            self.assertIn(rel + ".gz" if compressed else rel, packaged, rel)

    def test_install_into_a_clean_root_and_purge_it(self):
        root = os.path.join(self.tmp.name, "root")
        make_clean_root(root)
        before = snapshot(root)

        r = self.dpkg(root, "--install", self.deb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        # The files, where Debian reads them.
        for rel in ("usr/bin/korvane", "usr/bin/korvane-check"):
            self.assertTrue(os.access(os.path.join(root, rel), os.X_OK), rel)
        for rel in ("usr/lib/systemd/system/korvane@.service", "usr/lib/sysusers.d/korvane.conf",
                    "usr/lib/tmpfiles.d/korvane.conf", "usr/lib/udev/rules.d/60-korvane-firewire.rules",
                    "etc/rsyslog.d/30-korvane.conf", "etc/logrotate.d/korvane",
                    "usr/share/man/man1/korvane.1.gz", "usr/share/man/man1/korvane-check.1.gz",
                    "usr/share/doc/korvane/examples/korvane.env.example",
                    "usr/share/doc/korvane/examples/korvane-dv1394.env.example",
                    "usr/share/doc/korvane/copyright"):
            self.assertTrue(os.path.isfile(os.path.join(root, rel)), rel)
        self.assertTrue(os.path.isdir(os.path.join(root, "etc/korvane")))
        self.assertFalse(os.path.exists(os.path.join(root, "usr/local")))
        self.assertFalse(os.path.exists(os.path.join(root, "usr/etc")))
        with open(os.path.join(root, "var/lib/dpkg/info/korvane.conffiles")) as f:
            self.assertEqual(sorted(f.read().split()), ["/etc/logrotate.d/korvane", "/etc/rsyslog.d/30-korvane.conf"])
        example = open(os.path.join(root, "usr/share/doc/korvane/examples/korvane.env.example")).read()
        self.assertIn("--dv-dev-name=fw:0 ", example)
        logs = os.stat(os.path.join(root, "var/log/korvane"))
        self.assertEqual((stat.S_IMODE(logs.st_mode), logs.st_uid, logs.st_gid), (0o755, 0, 4))  # root:adm

        # The user: a system user without a login, in video and dialout.
        passwd, group = user_db(root, "passwd"), user_db(root, "group")
        self.assertIn("korvane", passwd)
        user = passwd["korvane"]
        self.assertLess(int(user[2]), 1000)
        self.assertEqual(user[6], "/usr/sbin/nologin")
        self.assertEqual(group["korvane"][2], user[3])
        for g in ("video", "dialout"):
            self.assertIn("korvane", group[g][3].split(","), g)
        self.assertNotIn("korvane", group["root"][3].split(","))

        # The unit: systemd accepts it in that root, runs it as the user,
        # and rates its exposure "OK" or better.
        unit = open(os.path.join(root, "usr/lib/systemd/system/korvane@.service")).read()
        self.assertIn("\nUser=korvane\n", unit)
        self.assertIn("\nExecStart=/usr/bin/korvane $KORVANE_OPTIONS --instance-no=%i\n", unit)
        self.assertIn("\nEnvironmentFile=/etc/korvane/%i.env\n", unit)
        self.assertIn("\nLimitRTPRIO=10\n", unit)
        self.assertIn("\nStandardError=journal\n", unit)
        env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"))
        r = run(["systemd-analyze", "verify", "--root=" + root, "korvane@1.service"], env=env, cwd=self.tmp.name)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        r = run(["systemd-analyze", "security", "--offline=yes", "--root=" + root, "korvane@1.service"],
                cwd=self.tmp.name)
        level = re.search(r"Overall exposure level for korvane@1\.service: ([0-9.]+) (\w+)", r.stdout)
        self.assertIsNotNone(level, r.stdout + r.stderr)
        self.assertLessEqual(float(level.group(1)), EXPOSURE_OK, r.stdout)
        self.assertIn(level.group(2), ("OK", "SAFE"), r.stdout)
        self.assertRegex(r.stdout, r"✓ User=/DynamicUser=")
        self.assertRegex(r.stdout, r"✓ CapabilityBoundingSet=~CAP_SYS_ADMIN")

        # The installed program runs (its libraries are the system's).
        r = run([os.path.join(root, "usr/bin/korvane"), "--help"])
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith("Usage: korvane <args>\n"), r.stdout)

        # Purged, the root is as it was: files, directories, users, groups.
        open(os.path.join(root, "etc/korvane/1.env"), "w").write('KORVANE_OPTIONS="--log-no=1"\n')
        os.makedirs(os.path.join(root, "var/log/korvane/asrun"))
        open(os.path.join(root, "var/log/korvane/local1.log"), "w").write("korvane1: started\n")
        r = self.dpkg(root, "--purge", "korvane")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        after = snapshot(root)
        self.assertEqual(sorted(set(after) - set(before)), [])
        self.assertEqual(sorted(set(before) - set(after)), [])
        self.assertEqual({k for k in before if before[k] != after[k]}, set())


if __name__ == "__main__":
    unittest.main(verbosity=2)
