#!/usr/bin/env python3
"""The control socket and korvanectl from outside: the built korvane with
its socket in a private directory, the studio devices on pseudo-terminals,
the software DV device writing into a file judged with ffmpeg, the console
in tmux and the as-run log read with the csv module.  Clients are plain
Unix sockets and the built korvanectl, also run under another user."""
import csv
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_tmux import TC, Terminal, block_text, tc_frames  # noqa: E402
from test_whole_program import KORVANE, LEAVE, TAKE, Station, StationTest  # noqa: E402

KORVANECTL = os.path.join(os.path.dirname(os.path.abspath(KORVANE)), "korvanectl")
TIMEOUT = 30


def fields(reply):
    """The name=value fields of a text reply, as korvanectl reads them:
    split on blanks outside double quotes, backslash escapes undone."""
    out, i, n = {}, 0, len(reply)
    while i < n:
        while i < n and reply[i] == " ":
            i += 1
        j = i
        while j < n and reply[j] not in " =":
            j += 1
        if j >= n or reply[j] != "=":
            i = j
            continue
        name, j = reply[i:j], j + 1
        value = ""
        if j < n and reply[j] == '"':
            j += 1
            while j < n and reply[j] != '"':
                if reply[j] == "\\" and j + 1 < n:
                    j += 1
                value += reply[j]
                j += 1
            j += 1
        else:
            while j < n and reply[j] != " ":
                value += reply[j]
                j += 1
        out[name] = value
        i = j
    return out


class Client:
    """One connection to a control socket, line by line."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(TIMEOUT)
        self.sock.connect(path)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)

    def line(self, timeout=TIMEOUT):
        self.sock.settimeout(timeout)
        while b"\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed; pending %r" % self.pending)
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line.decode("utf-8")

    def ask(self, request):
        self.send(request.encode() + b"\n")
        return self.line()

    def close(self):
        self.sock.close()


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def ctl(*args, user=None):
    """Run korvanectl; (exit status, standard output, standard error)."""
    prefix = []
    if user:
        prefix = ["setpriv", "--reuid=" + user, "--regid=" + str(pwd.getpwnam(user).pw_gid), "--clear-groups"]
    p = subprocess.run(prefix + [KORVANECTL, *args], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def wait_until(test, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        got = test()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class ControlStation(StationTest):
    """A station whose control socket lies in a private directory."""

    def start(self, events, extra_args=(), window=(-2, 600), instance=5):
        tmp = self.station_dir()
        self.run_dir = os.path.join(tmp, "run")
        os.mkdir(self.run_dir)
        self.sock = os.path.join(self.run_dir, "%d.sock" % instance)
        self.asrun = os.path.join(tmp, "asrun.csv")
        st = Station(tmp, events, ["--control-socket=" + self.sock, "--as-run-log=" + self.asrun,
                                   "--switch-in-delay=100", "--switch-out-delay=100", *extra_args],
                     window=window)
        self.addCleanup(st.close)
        st.wait_for("control: listening on '%s'" % self.sock)
        return st

    def client(self):
        c = Client(self.sock)
        self.addCleanup(c.close)
        return c

    def asrun_rows(self):
        with open(self.asrun, newline="") as f:
            return list(csv.DictReader(f))

    def wait_rows(self, count):
        return wait_until(lambda: os.path.exists(self.asrun) and os.path.getsize(self.asrun)
                          and len(self.asrun_rows()) >= count and self.asrun_rows(), "%d as-run rows" % count)


class Requests(ControlStation):
    def test_play_and_stop_through_the_socket_drive_the_block_as_the_keys_do(self):
        st = self.start([("spot_b", 0, 50), ("spot_a", 0, 50)])
        expected = self.raw_md5 + self.avi_md5
        st.wait_for("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ")
        c = self.client()
        for _ in range(5):  # a play is refused while the output device restarts
            reply = c.ask("play")
            self.assertTrue(reply.startswith("OK play asked "), reply)
            try:
                st.wait_for("loop_statectl: SCHD_CUE_DONE->SCHD_PLAYBACK at ", timeout=5)
                break
            except AssertionError:
                continue
        self.assertEqual(st.switcher.read(12, 30), TAKE)
        st.switcher.send(bytes([0x06]))
        log = "\n".join(st.lines())
        self.assertRegex(log, r"loop_control: play by control \(user 'root', uid 0, pid \d+\) at \d+\.\d{6}")
        time.sleep(1)  # a good part of the block on air before the stop
        self.assertTrue(c.ask("stop --json").startswith('{"ok":true,"message":"stop asked"'))
        self.assertEqual(st.switcher.read(12, 30), LEAVE)
        st.switcher.send(bytes([0x06]))
        st.wait_for("loop_statectl: SCHD_PLAYBACK->POSTROLL at ")
        self.assertNotIn("out of reel", "\n".join(st.lines()))
        rows = self.wait_rows(3)
        self.assertEqual((rows[-1]["row"], rows[-1]["outcome"], rows[-1]["trigger"]), ("block", "stopped", "control"))
        time.sleep(1)
        self.assertEqual(st.interrupt(), 0)
        self.assertFalse(os.path.exists(self.sock), "the socket file outlives the program")

        self.check_stopped_in_output(st, expected)

    def test_abort_and_cue_now(self):
        # The window opens in a minute: cue-now cues it at once, abort ends it.
        st = self.start([("spot_a", 0, 50)], window=(60, 600))
        st.wait_for("loop_schd: current block is 0")
        c = self.client()
        self.assertEqual(fields(c.ask("status"))["state"], "IDLE")
        self.assertTrue(c.ask("cue-now").startswith("OK cue-now asked"))
        st.wait_for("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ")
        self.assertTrue(c.ask("abort").startswith("OK abort asked"))
        st.wait_for("loop_statectl: SCHD_CUE_DONE->POSTROLL at ")
        rows = self.wait_rows(2)
        self.assertEqual((rows[-1]["outcome"], rows[-1]["trigger"]), ("aborted", ""))
        log = "\n".join(st.lines())
        for what in ("cue-now", "abort"):
            self.assertRegex(log, r"loop_control: %s by control \(user 'root'" % what)

    def test_watch_sees_every_state_change_in_order(self):
        st = self.start([("spot_a", 0, 25)], window=(60, 600))
        st.wait_for("loop_schd: current block is 0")
        watcher, other = self.client(), self.client()
        self.assertTrue(watcher.ask("watch").startswith("OK watching state=IDLE"))
        json_watcher = self.client()
        self.assertEqual(json.loads(json_watcher.ask("watch --json"))["message"], "watching")
        other.ask("cue-now")
        st.wait_for("loop_statectl: SCHD_CUE_INIT->SCHD_CUE_DONE at ")
        other.ask("play")
        self.assertEqual(st.switcher.read(12, 30), TAKE)
        st.switcher.send(bytes([0x06]))
        self.assertEqual(st.switcher.read(12, 30), LEAVE)
        st.switcher.send(bytes([0x06]))
        st.wait_for("loop_statectl: POSTROLL->IDLE at ")
        seen, rows = [], []
        while len(seen) < 5 or len(rows) < 2:
            line = watcher.line()
            if line.startswith("STATE "):
                seen.append(fields(line)["state"])
                # back in idle, the played block is no longer the current one
                self.assertEqual(fields(line)["block"], "" if seen[-1] == "IDLE" else "42", line)
            else:
                self.assertTrue(line.startswith("ASRUN row="), line)
                rows.append(next(csv.reader([fields(line)["row"]])))
        self.assertEqual(seen, ["CUE INIT", "CUE DONE", "PLAYBACK", "POSTROLL", "IDLE"])
        self.assertEqual([r[0] for r in rows], ["event", "block"])
        self.assertEqual(rows, [list(r.values()) for r in self.asrun_rows()])
        # the same in JSON
        seen_json = []
        while len(seen_json) < 7:
            seen_json.append(json.loads(json_watcher.line()))
        self.assertEqual([e["state"] for e in seen_json if e["event"] == "STATE"], seen)
        self.assertEqual(sum(1 for e in seen_json if e["event"] == "ASRUN"), 2)
        # the log's own order of the transitions
        order = [l.split("loop_statectl: ")[1].split(" at ")[0] for l in st.lines() if "->" in l
                 and "loop_statectl:" in l]
        self.assertEqual(order, ["SCHD_IDLE->SCHD_CUE_INIT", "SCHD_CUE_INIT->SCHD_CUE_DONE",
                                 "SCHD_CUE_DONE->SCHD_PLAYBACK", "SCHD_PLAYBACK->POSTROLL", "POSTROLL->IDLE"])

    def test_bad_requests_are_refused_and_the_connection_goes_on(self):
        st = self.start([("spot_a", 0, 50)], window=(60, 600))
        c = self.client()
        cases = [(b"x" * 5000 + b"\n", "ERR line too long (at most 255 bytes)"),
                 (b"sta\x00tus\n", "ERR binary byte in the request"),
                 (b"\xff\xfe\n", "ERR binary byte in the request"),
                 (b"launch\n", "ERR unknown command 'launch' (try help)"),
                 (b"stop now\n", "ERR unexpected argument 'now'"),
                 (b"launch --json\n", '{"ok":false,"error":"unknown command \'launch\' (try help)"}')]
        for data, reply in cases:
            c.send(data)
            self.assertEqual(c.line(), reply)
            self.assertTrue(c.ask("status").startswith("OK status "), "the connection is still usable")
        # one request in pieces, two in one write
        c.send(b"sta")
        time.sleep(0.2)
        c.send(b"tus\nhelp\n")
        self.assertTrue(c.line().startswith("OK status "))
        self.assertTrue(c.line().startswith("OK status: "))
        self.assertEqual(st.proc.poll(), None)

    def test_stuck_and_surplus_clients(self):
        st = self.start([("spot_a", 0, 50)], window=(60, 600))
        # A client that asks and never reads is dropped once its replies pile up.
        stuck = self.client()
        stuck.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.sock.settimeout(2)
        dropped = "loop_control: client of user 'root'"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and dropped not in "\n".join(st.lines()):
            try:
                stuck.send(b"status\n" * 100)
            except socket.timeout:
                continue  # the instance reads when it gets the CPU: a loaded machine
            except (BrokenPipeError, ConnectionResetError):
                break
        st.wait_for(dropped)
        self.assertIn("dropped, it does not take its replies", "\n".join(st.lines()))
        # The others are served all along; one beyond the limit is turned away.
        clients = [self.client() for _ in range(16)]
        for c in clients:
            self.assertTrue(c.ask("status").startswith("OK status "))
        extra = self.client()
        self.assertEqual(extra.line(), "ERR busy, too many clients")
        clients[0].close()
        wait_until(lambda: ctl("-s", self.sock, "status")[0] == 0, "a free slot again")


SPOTS = [("spot_a", "First spot"), ("spot_b", "Second spot"), ("spot_a", "Third spot"), ("spot_b", "Fourth spot")]


class Status(ControlStation):
    def test_status_while_idle_cued_and_playing_matches_the_console_and_the_asrun(self):
        term = Terminal(100, 30)
        self.addCleanup(term.close)
        tmp = self.station_dir()
        sock = os.path.join(tmp, "k.sock")
        asrun = os.path.join(tmp, "asrun.csv")
        now = int(time.time())
        schedule = block_text(now + 60, now + 600, 42, "Evening news",
                              [(clip, "00:00:00:00", "00:00:02:00", title) for clip, title in SPOTS])
        schedule += block_text(now + 900, now + 1200, 43, "Late show", [("spot_a", "00:00:00:00", "00:00:01:00", "x")])
        path = os.path.join(term.dir, "korvane.schedule")
        with open(path, "w") as f:
            f.write(schedule)
        args = ["--dv-dev-name=file:/dev/null", "--blocks-file=" + path,
                "--blocks-file-aux=" + os.path.join(term.dir, "none.aux"), "--video-path=" + tmp,
                "--switcher-dev-name=" + term.serial_line(), "--extcmd-dev-name=" + term.serial_line(),
                "--switch-in-delay=0", "--switch-out-delay=0", "--instance-no=3",
                "--control-socket=" + sock, "--as-run-log=" + asrun]
        term.type_line("%s %s 2>%s" % (KORVANE, " ".join(args), term.log))
        term.wait_log("control: listening on")
        rows = term.wait_for(lambda s: s[2].strip().startswith("block:"), "the block")

        def console_and_status():
            """The console's rows and a status reply taken while they stand."""
            for _ in range(50):
                before = term.screen()
                reply = fields(Client(sock).ask("status"))
                after = term.screen()
                # the state and the block rows; the clocks on row 1 move on.
                # The serial lines open after the console: judged once up.
                lines_up = "DWN" not in after[-1].split("|")[7:9]
                if before[1].split()[:2] == after[1].split()[:2] and before[2:4] == after[2:4] \
                        and before[-1] == after[-1] and lines_up:
                    return after, reply
            self.fail("the console never held still")

        rows, s = console_and_status()
        self.assertEqual((s["instance"], s["state"], s["block"], s["title"], s["events"]),
                         ("3", "IDLE", "42", "Evening news", "4"))
        self.assertIn("[ %24s %24s ]" % (s["start"], s["end"]), rows[2])
        self.assertIn(s["length"], rows[2])
        self.assertRegex(rows[3], r"^#\s*42\s+\[\s*4\] Evening news")
        self.assertEqual((s["next"], s["next_title"]), ("43", "Late show"))
        self.assertEqual((s["event"], s["on_air"]), ("", "no"))
        self.assertRegex(s["left"], "^" + TC + "$")
        last = rows[-1].split("|")
        self.assertEqual((s["device"], s["switcher"], s["detector"], s["loop"], s["aux"]),
                         (last[2].strip(), last[7], last[8], last[9], last[10].strip()))

        Client(sock).ask("cue-now")
        term.wait_state("CUE DONE")
        rows, s = console_and_status()
        self.assertEqual(s["state"], "CUE DONE")
        self.assertIn(s["length"], rows[2])  # the cued length, in frames
        self.assertEqual(s["length"], "00:00:08:00")

        Client(sock).ask("play")
        term.wait_state("PLAYBACK")
        rows, s = console_and_status()
        self.assertEqual(s["state"], "PLAYBACK")
        j = int(s["event"])
        self.assertEqual((s["clip"], s["event_title"], s["event_tc"]), SPOTS[j - 1] + ("00:00:00:00",))
        # On the console the event on air is the first with frames left (a
        # frame later, it may be the next one), and the time left the same
        # within the console's refresh.
        on_air = [r - 4 for r in range(5, 9) if rows[r].split("|")[0].strip()]
        self.assertIn(on_air[0], (j, j + 1), rows)
        console_left = re.search(TC, rows[1]).group(0)
        self.assertLessEqual(abs(tc_frames(console_left) - tc_frames(s["left"])), 25, rows[1])
        term.wait_state("IDLE", timeout=60)
        with open(asrun, newline="") as f:
            block = [r for r in csv.DictReader(f) if r["row"] == "block"][-1]
        self.assertEqual((block["block_id"], block["block_title"], block["window_start"], block["window_end"],
                          block["trigger"]), ("42", "Evening news", s["start"], s["end"], "control"))
        s = fields(Client(sock).ask("status"))
        # the last request was the controller's own stop at the end of the reel
        self.assertEqual((s["state"], s["last_request"], s["last_request_by"]), ("IDLE", "stop", "controller"))


class Sockets(unittest.TestCase):
    """Who may start on a socket and who may connect; korvanectl --all."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kv-control-")
        os.chmod(self.dir, 0o755)  # others may reach the socket: its own mode decides
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.procs = []

    def tearDown(self):
        for p, log in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            log.close()

    def launch(self, n, socket_arg=None):
        tmp = os.path.join(self.dir, "i%d" % n)
        os.makedirs(tmp, exist_ok=True)
        log_path = os.path.join(tmp, "log%d" % len(self.procs))
        log = open(log_path, "w")
        args = [KORVANE, "--instance-no=%d" % n, "--dv-dev-name=file:/dev/null",
                "--blocks-file=" + os.path.join(tmp, "none"), "--blocks-file-aux=" + os.path.join(tmp, "none.aux"),
                "--video-path=" + tmp, "--switcher-dev-name=" + os.path.join(tmp, "no-switcher"),
                "--extcmd-dev-name=" + os.path.join(tmp, "no-detector"),
                "--control-socket=" + (os.path.join(self.dir, "%d.sock") if socket_arg is None else socket_arg)]
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        self.procs.append((p, log))
        return p, log_path

    def listening(self, log_path):
        wait_until(lambda: "control: listening on" in read(log_path), "the socket of " + log_path)

    def test_all_with_three_instances_and_a_stale_socket(self):
        started = [self.launch(n) for n in (1, 2, 3)]
        for _, log in started:
            self.listening(log)
        for n in (1, 2, 3):
            mode = os.stat(os.path.join(self.dir, "%d.sock" % n))
            self.assertEqual((oct(mode.st_mode & 0o777), mode.st_gid), ("0o660", os.getegid()))
        rc, out, err = ctl("--run-dir", self.dir, "--all")
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0].split()[:3], ["INSTANCE", "STATE", "BLOCK"])
        self.assertEqual([l.split()[:2] for l in lines[1:]], [["1", "IDLE"], ["2", "IDLE"], ["3", "IDLE"]])
        for l in lines[1:]:
            self.assertIn("sw DWN cmd DWN", l)

        # Instance 2 crashes and leaves its socket behind: --all says so.
        p2 = started[1][0]
        p2.kill()
        p2.wait()
        self.assertTrue(os.path.exists(os.path.join(self.dir, "2.sock")))
        rc, out, _ = ctl("--run-dir", self.dir, "--all")
        self.assertEqual(rc, 1)
        self.assertIn("no answer", out.splitlines()[2])
        self.assertEqual(ctl("-s", os.path.join(self.dir, "2.sock"), "status")[0], 2)

        # Started again, it replaces the stale socket.
        _, log = self.launch(2)
        self.listening(log)
        self.assertIn("control: stale socket '%s' replaced" % os.path.join(self.dir, "2.sock"), read(log))
        rc, out, _ = ctl("--run-dir", self.dir, "--all")
        self.assertEqual(rc, 0, out)

        # Nobody answers anywhere: 2.
        empty = tempfile.mkdtemp(dir=self.dir)
        self.assertEqual(ctl("--run-dir", empty, "--all")[0], 2)

    def test_a_second_instance_on_the_same_socket_is_refused(self):
        first, log = self.launch(7)
        self.listening(log)
        second, second_log = self.launch(7)
        self.assertEqual(second.wait(60), 1)
        self.assertIn("ERROR: --control-socket=%s: another instance is running on it" %
                      os.path.join(self.dir, "7.sock"), read(second_log))
        self.assertEqual(ctl("--run-dir", self.dir, "-i", "7", "status")[0], 0, "the first one goes on")
        # A file that is not a socket is never removed.
        plain = os.path.join(self.dir, "plain")
        open(plain, "w").close()
        third, third_log = self.launch(8, plain)
        self.assertEqual(third.wait(60), 1)
        self.assertIn("a file that is not a socket is in the way", read(third_log))
        self.assertTrue(os.path.exists(plain))

    def test_a_user_outside_the_group_is_refused(self):
        _, log = self.launch(4)
        self.listening(log)
        sock = os.path.join(self.dir, "4.sock")
        self.assertEqual(ctl("-s", sock, "status")[0], 0)
        # The socket's mode keeps others out...
        rc, out, err = ctl("-s", sock, "status", user="nobody")
        self.assertEqual(rc, 2)
        self.assertIn("Permission denied", err)
        # ...and should the mode be opened, the credentials still do.
        os.chmod(sock, 0o666)
        rc, out, err = ctl("-s", sock, "play", user="nobody")
        self.assertEqual((rc, out.strip()), (1, "ERR not allowed"))
        self.assertIn("loop_control: user 'nobody' (uid %d) refused, not in the socket's group"
                      % pwd.getpwnam("nobody").pw_uid, read(log))
        self.assertNotIn("play by control", read(log))

    def test_disabled_and_usage(self):
        p, log = self.launch(6, "")
        wait_until(lambda: "loop_statectl: started" in read(log), "the start")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "6.sock")))
        self.assertEqual(ctl("--no-such-option")[0], 2)
        self.assertEqual(ctl("-i", "x", "status")[0], 2)
        rc, out, _ = ctl("--help")
        self.assertEqual(rc, 0)
        self.assertIn("korvanectl", out)


if __name__ == "__main__":
    unittest.main()
