"""Helpers of the console tests: a private tmux server with one shell in a
terminal of a given size, korvane started in it with its log on a file, the
screen read back as text, and the schedule and clip fixtures."""
import itertools
import os
import pty
import re
import shutil
import signal
import subprocess
import tempfile
import time

KORVANE = os.path.abspath(os.environ.get("KORVANE_BIN", "build/korvane"))
PROMPT = "kvsh$ "
TIMEOUT = 30.0  # seconds for anything the program has to show; the machine is shared

_serial = itertools.count()
TC = r"\d\d:\d\d:\d\d:\d\d"


def tc_frames(text):
    """Frames of a HH:MM:SS:FF timecode text."""
    h, m, s, f = (int(x) for x in text.split(":"))
    return ((h * 60 + m) * 60 + s) * 25 + f


def make_clip(path, frames):
    """A PAL DV type-2 AVI of `frames` frames of ffmpeg's test picture with a
    48 kHz stereo tone."""
    if os.path.exists(path):
        return
    subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
         "-frames:v", str(frames), "-c:v", "dvvideo", "-pix_fmt", "yuv420p",
         "-c:a", "pcm_s16le", "-ac", "2", "-f", "avi", path + ".part"],
        check=True, timeout=120)
    os.replace(path + ".part", path)


def stamp(t):
    """Schedule date-time text of epoch seconds `t` (UTC; korvane runs with TZ=UTC)."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t)) + ":00"


def block_text(start, end, sys_id, title, events):
    """A block line and its event lines; events are (id, in-point, duration, title)."""
    lines = ["*%s   %s  [%d]  %s" % (stamp(start), stamp(end), sys_id, title)]
    for ev_id, tc, dur, ev_title in events:
        lines.append("+%s %s %s %s" % (ev_id, tc, dur, ev_title))
    return "\n".join(lines) + "\n"


class Terminal:
    """One shell in a detached tmux session on a private server."""

    def __init__(self, cols=80, rows=24):
        self.dir = tempfile.mkdtemp(prefix="kv-console-")
        self.socket = "kvcon-%d-%d" % (os.getpid(), next(_serial))
        self.log = os.path.join(self.dir, "log.txt")
        env = dict(os.environ)
        env.pop("TMUX", None)
        # tmux does not hand the client's environment to the shell: set it there
        self.tmux("new-session", "-d", "-x", str(cols), "-y", str(rows), "-c", self.dir,
                  "env PS1='%s' TZ=UTC HOME='%s' bash --norc --noprofile" % (PROMPT, self.dir), env=env)
        try:
            self.tmux("set-option", "-g", "status", "off")
            self.wait_for(lambda s: s[0] == PROMPT.rstrip(), "the shell prompt")
        except BaseException:
            self.close()
            raise

    def tmux(self, *args, env=None):
        return subprocess.run(["tmux", "-f", "/dev/null", "-L", self.socket] + list(args),
                              check=True, capture_output=True, text=True, env=env,
                              timeout=20).stdout

    def program_pids(self):
        """The ids of the korvane processes the pane's shell runs."""
        try:
            shell = int(self.tmux("display-message", "-p", "-t", "0", "#{pane_pid}").strip())
            with open("/proc/%d/task/%d/children" % (shell, shell)) as f:
                children = [int(c) for c in f.read().split()]
        except (subprocess.SubprocessError, OSError, ValueError):
            return []
        pids = []
        for pid in children:
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(KORVANE):
                    pids.append(pid)
            except OSError:
                pass
        return pids

    def close(self):
        # korvane outlives a hang-up of its console's terminal (the playout
        # goes on): a program the test left running is stopped first.
        for pid in self.program_pids():
            os.kill(pid, signal.SIGINT)
            deadline = time.monotonic() + 20
            while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            if os.path.exists("/proc/%d" % pid):
                os.kill(pid, signal.SIGKILL)
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=20)
        shutil.rmtree(self.dir, ignore_errors=True)
        for fd in getattr(self, "line_fds", ()):
            os.close(fd)

    def screen(self):
        """The visible screen, one string per row, trailing blanks cut."""
        text = self.tmux("capture-pane", "-p", "-t", "0")
        return text[:-1].split("\n") if text.endswith("\n") else text.split("\n")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "0", *keys)

    def type_line(self, text):
        self.tmux("send-keys", "-t", "0", "-l", text)
        self.tmux("send-keys", "-t", "0", "Enter")

    def wait_for(self, test, what, timeout=TIMEOUT):
        """Poll the screen until test(rows) holds; returns those rows."""
        deadline = time.monotonic() + timeout
        while True:
            rows = self.screen()
            if test(rows):
                return rows
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; screen:\n%s" % (what, "\n".join(rows)))
            time.sleep(0.1)

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while text not in self.log_text():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for log line %r; log:\n%s" % (text, self.log_text()))
            time.sleep(0.1)

    def start_korvane(self, schedule="", video_dir=None, env_prefix=""):
        """Write the schedule file and run korvane in the shell, with the
        software DV device writing into /dev/null and two pseudo-terminals
        as serial lines to which nothing is attached."""
        self.schedule = os.path.join(self.dir, "korvane.schedule")
        with open(self.schedule, "w") as f:
            f.write(schedule)
        args = ["--dv-dev-name=file:/dev/null",
                "--blocks-file=" + self.schedule,
                "--blocks-file-aux=" + os.path.join(self.dir, "none.aux"),
                "--video-path=" + (video_dir or self.dir),
                "--switcher-dev-name=" + self.serial_line(),
                "--extcmd-dev-name=" + self.serial_line(),
                "--switch-in-delay=0", "--switch-out-delay=0"]
        self.type_line("%s%s %s 2>%s" % (env_prefix, KORVANE, " ".join(args), self.log))

    def serial_line(self):
        """The path of a new pseudo-terminal whose ends the test keeps open."""
        master, slave = pty.openpty()
        self.line_fds = getattr(self, "line_fds", []) + [master, slave]
        return os.ttyname(slave)

    def state_row(self):
        """(state name, remaining-time text) of row 1."""
        row = self.screen()[1]
        m = re.match(r"^\s*system:\s+(IDLE|CUE INIT|CUE DONE|PLAYBACK|POSTROLL)\s+(%s)?\s" % TC, row)
        return (m.group(1), m.group(2)) if m else (None, None)

    def wait_state(self, state, timeout=TIMEOUT):
        return self.wait_for(lambda s: re.match(r"^\s*system:\s+%s\s" % state, s[1]) is not None,
                             "state %s" % state, timeout)
