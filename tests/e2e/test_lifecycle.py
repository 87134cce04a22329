#!/usr/bin/env python3
"""The program from outside: usage, refused command lines, start-up and
shut-down on SIGINT, read from the log that korvane writes to standard error."""
import os
import resource
import signal
import subprocess
import tempfile
import time
import unittest

KORVANE = os.environ.get("KORVANE_BIN", "build/korvane")

# The usage text's lines as the program has always printed them; the lines
# of the options added since and of the device forms follow them.
USAGE = """Usage: korvane <args>
args:
\t--dv-dev-name=<devname>\tdv1394 device name (mknod -m 666 /dev/dv1394/0 c 171 35) (default: '/dev/dv1394_PAL_out_0')
\t--dv-ringbuffers=N\tnumber of buffers allocated for White level of signal (default 3)
\t--reload-interval=N\tnumber of seconds before schedule reload (default 10)
\t--blocks-file=<filename>\tfile containes schedule of blocks (default '/home/tamsel/kvdata/korvane.schedule')
\t--blocks-file-aux=<filename>\tfile containes auxilarity schedule of blocks (default '/home/tamsel/kvdata/korvane.schedule.aux')
\t--switch-in-delay=N\tdelay in N miliseconds 'in' switcher operations (default '100')
\t--switch-out-delay=N\tdelay in N miliseconds 'out' switcher operations (default '100')
\t--cache-buffer-length=N\tnumber of frames to cache (default '250')
\t--video-path=<path>\tpath to directory where video stored (default '/home/tamsel/video')
\t--switcher-dev-name=<path>\texternal switcher/keyer serial device name (default '/dev/ttyS0')
\t--extcmd-dev-name=<path>\texternal command detector serial device name (default '/dev/ttyS1')
\t--instance-no=N\tnumber or running application (default korvane'0')
\t--log-no=N\tsyslog param LOG_LOCAL'N' (default LOG_LOCAL'6')
\t--remember-played-block=0|1\tremember played block, prevents cueing played block (default '0')
\t--extcmd-delay-stop=N\tDelay in miliseconds of 'stop' command in extcmd module (default '0')
\t--extcmd-delay-play=N\tDelay in miliseconds of 'play' command in extcmd module (default '0')
\t--help\tShow program usage
"""

STOP_ORDER = ["stop_statectl", "stop_schd", "stop_dvout", "stop_display",
              "stop_cacheman", "stop_switcher", "stop_extcmd"]


def run(args):
    return subprocess.run([KORVANE] + args, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=30)


class CommandLine(unittest.TestCase):
    def test_help_prints_usage_and_exits_1(self):
        for flag in ("--help", "-h"):
            r = run([flag])
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stdout.startswith(USAGE), r.stdout)
            self.assertIn("\n\t--as-run-log=<path>\t", r.stdout[len(USAGE):])
            self.assertIn("\ndevices (--dv-dev-name=):\n\tfw:N[:CHANNEL]\t", r.stdout)
            self.assertEqual(r.stderr, "")  # nothing logged

    def test_bad_option_prints_error_and_usage(self):
        usage = run(["--help"]).stdout
        for args in (["--no-such"], ["--video-path"], ["-b", "x"]):
            r = run(args)
            self.assertEqual(r.returncode, 1, args)
            self.assertEqual(r.stdout, usage, args)
            self.assertTrue(r.stderr.endswith("\nERROR: Incorrect argument!\n"), r.stderr)

    def test_refusals_at_start_are_on_standard_error(self):
        """Under a service manager standard output is the console's
        terminal and standard error the journal: the reason must be on
        standard error, and the program must not start."""
        for args in (["--instance-no=4", "--dv-ringbuffers=1"], ["--instance-no=4", "stray"],
                     ["--instance-no=4", "--video-path", "/srv/a", "/srv/b"]):
            r = run(args)
            self.assertEqual(r.returncode, 1, args)
            self.assertEqual(r.stdout, "", args)
            self.assertRegex(r.stderr, r"^ERROR: \S", args)
            self.assertNotIn("started", r.stderr)
        r = run(["--instance-no=4", "stray"])
        self.assertEqual(r.stderr, "ERROR: 'stray' is not an option (options are --name=value, see --help)\n")

    def test_refusal_is_not_doubled_when_standard_error_is_the_journal(self):
        """With standard error the journal, syslog (which the journal also
        receives) carries the refusal alone."""
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "err")
            with open(path, "w") as err:
                st = os.fstat(err.fileno())
                env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
                r = subprocess.run([KORVANE, "--instance-no=4", "stray"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=err, env=env, timeout=30)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(open(path).read(), "")

    def test_unusable_values_are_refused_before_start(self):
        for arg in ("--cache-buffer-length=1", "--dv-ringbuffers=11", "--dv-ringbuffers=1",
                    "--switch-in-delay=-5", "--extcmd-delay-stop=-1",
                    "--cache-buffer-length=4294967298", "--switch-in-delay=4294967296",
                    "--video-path="):
            r = run([arg])
            self.assertEqual(r.returncode, 1, arg)
            option, value = arg.split("=")
            self.assertTrue(r.stderr.startswith("ERROR: "), r.stderr)
            self.assertEqual(r.stdout, "")
            self.assertIn(option, r.stderr)
            self.assertIn(value, r.stderr)
            self.assertNotIn("started", r.stderr)


class FailedStart(unittest.TestCase):
    def test_a_module_that_cannot_start_ends_with_a_status_systemd_restarts(self):
        """A failed start is neither an orderly stop (0) nor a refused
        command line (1, which the unit keeps systemd from restarting)."""
        with tempfile.TemporaryDirectory() as tmp:
            r = subprocess.run(quiet_args(tmp) + ["--cache-buffer-length=2147483647"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 2, r.stderr)
            unit = open(os.path.join(os.environ.get("KV_SOURCE_DIR", ".."), "dist", "korvane@.service.in")).read()
            prevent = [l.split("=", 1)[1].split() for l in unit.splitlines()
                       if l.startswith("RestartPreventExitStatus=")]
            self.assertNotIn("2", sum(prevent, []))
            self.assertIn("Restart=always", unit.splitlines())
            self.assertIn("start_cacheman: unable to allocate a frame ring", r.stderr)


def quiet_args(tmp):
    """korvane on the software DV device with files in `tmp` and serial
    devices that do not exist."""
    return [KORVANE, "--instance-no=3", "--log-no=2",
            "--dv-dev-name=file:" + os.path.join(tmp, "out.dv"),
            "--blocks-file=" + os.path.join(tmp, "schedule"),
            "--blocks-file-aux=" + os.path.join(tmp, "schedule.aux"),
            "--video-path=" + tmp,
            "--switcher-dev-name=" + os.path.join(tmp, "no-switcher"),
            "--extcmd-dev-name=" + os.path.join(tmp, "no-extcmd")]


class Lifecycle(unittest.TestCase):
    def test_no_copy_on_stderr_when_it_is_the_journal(self):
        with tempfile.TemporaryDirectory() as tmp:
            log_path = os.path.join(tmp, "log")
            with open(log_path, "w") as log:
                st = os.fstat(log.fileno())
                env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
                proc = subprocess.Popen(quiet_args(tmp), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=log, env=env)
                time.sleep(1)
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(timeout=20), 0)
            self.assertEqual(open(log_path).read(), "")

    def test_start_and_orderly_stop_on_sigint(self):
        with tempfile.TemporaryDirectory() as tmp:
            log_path = os.path.join(tmp, "log")
            with open(log_path, "w") as log:
                proc = subprocess.Popen(quiet_args(tmp), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=log)
                time.sleep(2)
                self.assertIsNone(proc.poll(), "korvane ended by itself")
                sent = time.monotonic()
                proc.send_signal(signal.SIGINT)
                rc = proc.wait(timeout=20)
                took = time.monotonic() - sent
            self.assertEqual(rc, 0)
            self.assertLess(took, 10, "shut-down took too long")
            lines = [l.rstrip("\n") for l in open(log_path)]
            msgs = [l.split(": ", 1)[1] for l in lines if l.startswith("korvane3: ")]
            self.assertEqual(len(msgs), len(lines), "every line carries the identity")
            self.assertEqual(msgs[0], "korvane 1.0-rc5-20051117 started")
            self.assertEqual(msgs[-1], "program finished")
            interrupt = msgs.index("Interrupt signal recieved!")
            firsts = []
            for name in STOP_ORDER:
                at = [i for i, m in enumerate(msgs) if m.startswith(name + ": ")]
                self.assertTrue(at, name + " logged nothing")
                firsts.append(at[0])
            self.assertGreater(firsts[0], interrupt)
            self.assertEqual(firsts, sorted(firsts), "stops out of order")
            # every stop joined its thread (most have left their loops on the
            # exit flag by then, and are joined quietly)
            self.assertEqual([m for m in msgs if "left unjoined" in m or "Something wrong with joining" in m], [])


def thread_scheduling(pid, name):
    """(policy, real-time priority) of the thread `name` of process `pid`,
    from the kernel's own record; None when there is no such thread."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                head, tail = f.read().rsplit(")", 1)
        except OSError:
            continue
        if head.split("(", 1)[1] == name:
            fields = tail.split()
            return int(fields[38]), int(fields[37])  # stat fields 41 and 40
    return None


SCHED_OTHER, SCHED_RR = 0, 2
NO_SYS_NICE = ["setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"]


@unittest.skipUnless(os.geteuid() == 0, "permissions are taken away from root")
class OutputScheduling(unittest.TestCase):
    """The output thread runs at real-time priority exactly when the process
    may have one (RLIMIT_RTPRIO or CAP_SYS_NICE), and says so once."""

    def test_real_time_priority_where_allowed(self):
        cases = [  # name, RLIMIT_RTPRIO, CAP_SYS_NICE, expected scheduling, message
            ("CAP_SYS_NICE", 0, True, (SCHED_RR, 10), "runs with real-time priority 10"),
            ("RLIMIT_RTPRIO 10", 10, False, (SCHED_RR, 10), "runs with real-time priority 10"),
            ("neither", 0, False, (SCHED_OTHER, 0), "runs with normal scheduling"),
            ("RLIMIT_RTPRIO below the priority", 5, False, (SCHED_OTHER, 0), "runs with normal scheduling"),
        ]
        hard = resource.getrlimit(resource.RLIMIT_RTPRIO)[1]
        for name, rtprio, sys_nice, expected, message in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                if hard != resource.RLIM_INFINITY and rtprio > hard:
                    self.skipTest("RLIMIT_RTPRIO cannot be raised to %d here (hard limit %d)" % (rtprio, hard))
                wrapper = ([] if sys_nice else NO_SYS_NICE) + ["prlimit", "--rtprio=%d" % rtprio]
                log_path = os.path.join(tmp, "log")
                with open(log_path, "w") as log:
                    proc = subprocess.Popen(wrapper + ["--"] + quiet_args(tmp), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=log)
                    got = clock = None
                    for _ in range(50):
                        time.sleep(0.1)
                        got = thread_scheduling(proc.pid, "dv_out")
                        clock = thread_scheduling(proc.pid, "dv_clock")
                        if got and clock:
                            break
                    proc.send_signal(signal.SIGINT)
                    self.assertEqual(proc.wait(timeout=20), 0)
                self.assertEqual(got, expected)
                self.assertEqual(clock, expected, "the software device's clock runs with its output thread")
                with open(log_path) as f:
                    text = f.read()
                self.assertEqual(text.count("start_dvout: 'dv_out' runs with"), 1, text)
                self.assertIn("start_dvout: 'dv_out' " + message, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
