#!/usr/bin/env python3
"""The IP output on the loopback interface: the built korvane plays a block
to udp:// and srt:// (listener and caller) devices, and receivers record the
transport stream: a UDP socket that keeps every datagram with its arrival
time, or ffmpeg over SRT.  ffprobe reads the programme and its streams; the
recorded pictures, decoded by ffmpeg, are matched by PSNR against the
block's own DV frames; the TS packets' continuity counters and PCRs are
read here from the bytes that arrived.  Also: an SRT receiver killed and
started again mid-block, and the device names and settings refused at start.

Pictures are compared as 180x144 grey images; a recorded picture is the
block frame it matches best, and must match it at PSNR_FLOOR dB or more."""
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import numpy

from test_whole_program import KORVANE, Station, StationTest

PSNR_FLOOR = 30.0
SIZE = (180, 144)
OUT_OF_REEL = "SCHD_PLAYBACK out of reel detected - rize 'f_stop' at "


def free_port(kind=socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def grey_frames(path, input_opts=()):
    """The pictures of a file, decoded by ffmpeg, as grey SIZE arrays."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", *input_opts, "-i", path, "-map", "0:v",
                          "-fps_mode", "passthrough", "-vf", "scale=%d:%d,format=gray" % SIZE,
                          "-f", "rawvideo", "-"], capture_output=True, check=True, timeout=300).stdout
    n = SIZE[0] * SIZE[1]
    return numpy.frombuffer(raw[:len(raw) // n * n], dtype=numpy.uint8).reshape(-1, SIZE[1], SIZE[0])


def best_matches(recorded, expected):
    """For each recorded picture: the index of the expected one it matches
    best and the PSNR of that match."""
    e = expected.astype(numpy.float32)
    out = []
    for picture in recorded.astype(numpy.float32):
        mse = ((e - picture) ** 2).mean(axis=(1, 2))
        i = int(mse.argmin())
        out.append((i, 99.0 if mse[i] == 0 else 10 * numpy.log10(255.0 ** 2 / mse[i])))
    return out


def block_order(matches, n):
    """The places in the block (of n frames, played over and over) of the
    pictures that match one of its frames at the floor or better, counting
    each new pass of the block on from the last, with the repeats of the
    held frames before and after it folded."""
    places = []
    for i, psnr in matches:
        if psnr < PSNR_FLOOR:
            continue
        lap = places[-1] // n if places else 0
        if places and i < places[-1] % n - n // 2:
            lap += 1
        place = lap * n + i
        if places and place == places[-1] and i in (0, n - 1):
            continue
        places.append(place)
    return places


def probe(path):
    """ffprobe's programmes and streams of a file."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "program=nb_streams:program_tags=service_name:stream=codec_name,width,height,"
                          "r_frame_rate,sample_rate,channels", "-of", "json", path],
                         capture_output=True, text=True, check=True, timeout=120).stdout
    found = json.loads(out)
    return found.get("programs", []), found.get("streams", [])


def ts_verdict(data):
    """Continuity-counter errors and the PCRs (with their packet numbers) of
    a transport stream's bytes."""
    errors, pcrs, last = [], [], {}
    for k in range(len(data) // 188):
        p = data[k * 188:(k + 1) * 188]
        if p[0] != 0x47:
            errors.append("no sync at packet %d" % k)
            continue
        pid = (p[1] & 0x1F) << 8 | p[2]
        control = p[3] >> 4 & 3
        discontinuity = control & 2 and p[4] > 0 and p[5] & 0x80
        if control & 2 and p[4] >= 7 and p[5] & 0x10:
            base = p[6] << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7
            pcrs.append((k, pid, base * 300 + ((p[10] & 1) << 8 | p[11])))
        if pid == 0x1FFF or not control & 1:
            continue
        cc = p[3] & 0xF
        if pid in last and not discontinuity and cc != (last[pid] + 1) % 16:
            errors.append("pid %d: counter %d after %d at packet %d" % (pid, cc, last[pid], k))
        last[pid] = cc
    return errors, pcrs


class UdpRecorder:
    """A receiver on the loopback interface that keeps every datagram and
    its arrival time."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", port))
        self.sock.settimeout(0.2)
        self.datagrams = []
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            self.datagrams.append((time.monotonic(), data))

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()
        return b"".join(d for _, d in self.datagrams)


class SrtRecorder:
    """ffmpeg receiving over SRT and recording the stream as it comes."""

    def __init__(self, url, path):
        self.path = path
        self.log_path = path + ".log"
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-y",
                                      "-i", url, "-map", "0", "-map_metadata:g", "0:p:0", "-c", "copy", "-f", "mpegts", path],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)

    def size(self):
        return os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def stop(self, sig=signal.SIGINT):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        with open(self.log_path) as f:
            return f.read()


def wait_until(done, timeout, what):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class IpOutput(StationTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.expected = numpy.concatenate([grey_frames(cls.avi), grey_frames(cls.raw, ("-f", "dv"))])
        assert len(cls.expected) == 100

    def start(self, device, extra=()):
        st = Station(self.station_dir(), [("spot_a", 0, 50), ("spot_b", 0, 50)],
                     ["--dv-dev-name=" + device, *extra])
        self.addCleanup(st.close)
        return st

    def assert_programme(self, path):
        programmes, streams = probe(path)
        self.assertEqual(len(programmes), 1, programmes)
        self.assertEqual(programmes[0].get("tags", {}).get("service_name"), "korvane5", programmes)
        self.assertEqual(programmes[0].get("nb_streams"), 2, programmes)
        video = [s for s in streams if s["codec_name"] == "mpeg2video"]
        audio = [s for s in streams if s["codec_name"] == "mp2"]
        self.assertEqual((len(video), len(audio)), (1, 1), streams)
        self.assertEqual((video[0]["width"], video[0]["height"], video[0]["r_frame_rate"]), (720, 576, "25/1"))
        self.assertEqual((audio[0]["sample_rate"], audio[0]["channels"]), ("48000", 2))

    def assert_block_pictures(self, path, passes=1, whole=True):
        """The recorded pictures are the block's frames (its two clips played
        `passes` times), once each and in order, up to its last frame; from
        its first frame on when `whole`."""
        matches = best_matches(grey_frames(path), self.expected)
        order = block_order(matches, len(self.expected))
        self.assertTrue(order, "no picture of the block")
        self.assertEqual(order, list(range(order[0], order[0] + len(order))), "pictures missing, repeated or out of "
                         "order: %s" % order)
        n = len(self.expected)
        self.assertEqual(order[-1] % n, n - 1, order)
        if whole:
            self.assertEqual((order[0], order[-1]), (0, passes * n - 1), order)
        return order

    def test_udp_block_arrives_whole_paced_with_a_steady_pcr_and_silent_holds(self):
        port = free_port()
        rec = UdpRecorder(port)
        self.addCleanup(lambda: rec.running and rec.stop())
        st = self.start("udp://127.0.0.1:%d" % port)
        st.wait_for("success open device 'udp://127.0.0.1:%d'" % port)
        self.play(st)
        st.wait_for(OUT_OF_REEL)
        ended = time.monotonic()
        wait_until(lambda: rec.datagrams and rec.datagrams[-1][0] > ended + 1.5, 30, "held frames after the block")
        self.assertEqual(st.interrupt(), 0)
        data = rec.stop()
        path = os.path.join(st.tmp, "udp.ts")
        with open(path, "wb") as f:
            f.write(data)

        self.assert_programme(path)
        self.assert_block_pictures(path)
        matches = best_matches(grey_frames(path), self.expected)
        errors, pcrs = ts_verdict(data)
        self.assertEqual(errors, [])
        video_pid = int(subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                        "stream=id", "-of", "csv=p=0", path], capture_output=True, text=True,
                                       check=True).stdout.split(",")[0].strip(), 16)
        self.assertEqual({pid for _, pid, _ in pcrs}, {video_pid}, "PCR on the video PID only")
        # The PCR runs on without a jump, and the stream arrives at its pace:
        # the PCR's time and the arrival time agree within a few frames.
        values = [v for _, _, v in pcrs]
        steps = [b - a for a, b in zip(values, values[1:])]
        self.assertTrue(all(0 < s <= 27000000 // 10 for s in steps), max(steps))
        arrival = {}
        at = 0
        for t, d in rec.datagrams:
            for k in range(at, at + len(d) // 188):
                arrival[k] = t
            at += len(d) // 188
        first, last = pcrs[0], pcrs[-1]
        pcr_seconds = (last[2] - first[2]) / 27e6
        wall_seconds = arrival[last[0]] - arrival[first[0]]
        self.assertGreater(pcr_seconds, 4)
        self.assertLess(abs(pcr_seconds - wall_seconds), 0.2, (pcr_seconds, wall_seconds))

        # The held frames after the block are silent; the block has its tone.
        sound = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-map", "0:a", "-f", "s16le",
                                "-ac", "1", "-"], capture_output=True, check=True).stdout
        samples = numpy.frombuffer(sound[:len(sound) // 2 * 2], dtype="<i2")
        last_block = min(k for k, (i, psnr) in enumerate(matches) if i == len(self.expected) - 1 and psnr >= PSNR_FLOOR)
        first_block = min(k for k, (i, psnr) in enumerate(matches) if i == 1 and psnr >= PSNR_FLOOR)
        tail = samples[(last_block + 3) * 1920:]
        self.assertGreater(len(tail), 1920 * 10)
        self.assertEqual(int(numpy.abs(tail).max()), 0, "held frames are not silent")
        tone = samples[(first_block + 5) * 1920:(first_block + 40) * 1920].astype(numpy.int32)
        crossings = int(((tone[:-1] < 0) & (tone[1:] >= 0)).sum())
        self.assertAlmostEqual(crossings * 48000.0 / len(tone), 440, delta=20)

    def play_to_srt_receiver(self, device, receiver_url, receiver_first):
        path = os.path.join(tempfile.mkdtemp(dir=self.clips.name), "srt.ts")
        rec = SrtRecorder(receiver_url, path) if receiver_first else None
        st = self.start(device)
        if not receiver_first:
            # A listener without a caller: the open fails and is retried.
            st.wait_for("dvdev_ip: cannot open '%s': no caller within a second" % device)
            st.wait_for("failed to open device '%s'" % device)
            rec = SrtRecorder(receiver_url, path)
        self.addCleanup(rec.stop, signal.SIGKILL)
        st.wait_for("success open device '%s'" % device)
        wait_until(lambda: rec.size() > 100000, 30, "the stream at the receiver")
        self.play(st)
        st.wait_for(OUT_OF_REEL)
        size = rec.size()
        wait_until(lambda: rec.size() > size + 500000, 30, "held frames after the block")
        self.assertEqual(st.interrupt(), 0)
        log = rec.stop()
        self.assertNotIn("Continuity check failed", log)
        self.assert_programme(path)
        self.assert_block_pictures(path)

    def test_srt_listener_waits_for_its_caller(self):
        port = free_port()
        self.play_to_srt_receiver("srt://127.0.0.1:%d?mode=listener" % port,
                                  "srt://127.0.0.1:%d?mode=caller" % port, receiver_first=False)

    def test_srt_caller_to_a_listening_receiver(self):
        port = free_port()
        self.play_to_srt_receiver("srt://127.0.0.1:%d?latency=120000" % port,
                                  "srt://127.0.0.1:%d?mode=listener" % port, receiver_first=True)

    def test_srt_receiver_killed_and_started_again_mid_block(self):
        port = free_port()
        device = "srt://127.0.0.1:%d" % port
        receiver = "srt://127.0.0.1:%d?mode=listener" % port
        base = tempfile.mkdtemp(dir=self.clips.name)
        first = SrtRecorder(receiver, os.path.join(base, "first.ts"))
        self.addCleanup(first.stop, signal.SIGKILL)
        st = Station(self.station_dir(), [("spot_a", 0, 50), ("spot_b", 0, 50)] * 4, ["--dv-dev-name=" + device])
        self.addCleanup(st.close)
        st.wait_for("success open device '%s'" % device)
        self.play(st)
        wait_until(lambda: first.size() > 1000000, 30, "the block at the first receiver")
        killed = len(st.lines())
        first.stop(signal.SIGKILL)
        second = SrtRecorder(receiver, os.path.join(base, "second.ts"))
        self.addCleanup(second.stop, signal.SIGKILL)
        # The output gives the device up, for whichever comes first: the SRT
        # library's report of the lost peer (the status fails), or its send
        # blocking on it until the device has taken no frame for too long.
        given_up = st.wait_for("loop_dvout: [UMAPBUF] exiting", after=killed)
        after = st.lines().index(given_up)
        causes = "\n".join(st.lines()[killed:after])
        self.assertTrue("dvdev_ip: the stream failed, the output restarts the device: '%s'" % device in causes
                        and "[GETSTAT] failed DV1394_IOC_GET_STATUS" in causes
                        or "[GETSTAT] device stalled" in causes, causes)
        st.wait_for("success open device '%s'" % device, after=after)
        st.wait_for(OUT_OF_REEL)
        size = second.size()
        wait_until(lambda: second.size() > size + 500000, 30, "held frames after the block")
        self.assertEqual(st.interrupt(), 0)
        log = second.stop()
        self.assertNotIn("Continuity check failed", log)
        self.assert_programme(second.path)
        # Whole pictures of the block, in order, up to its last frame.
        order = self.assert_block_pictures(second.path, passes=4, whole=False)
        self.assertGreater(len(order), 25)

    def test_bad_names_and_settings_refused_at_start(self):
        cases = [
            (["--dv-dev-name=rtp://127.0.0.1:5000"], "unknown scheme 'rtp://' (udp:// or srt://)"),
            (["--dv-dev-name=udp://127.0.0.1:70000"], "port '70000' out of range (1 to 65535)"),
            (["--dv-dev-name=udp://127.0.0.1"], "no port (HOST:PORT)"),
            (["--dv-dev-name=udp://127.0.0.1:5000?tll=2"], "'tll' is no udp option"),
            (["--dv-dev-name=srt://127.0.0.1:5000?mode=server"], "option 'mode' must be caller, listener or rendezvous"),
            (["--dv-dev-name=srt://127.0.0.1:5000?passphrase=abc"], "option 'passphrase' must be 10 to 79 characters"),
            (["--ts-video-bitrate=20000"], "ERROR: --ts-video-bitrate=20000 is out of range (1000 to 15000)"),
            (["--ts-video-bitrate=500"], "ERROR: --ts-video-bitrate=500 is out of range (1000 to 15000)"),
            (["--ts-audio-bitrate=1000"], "ERROR: --ts-audio-bitrate=1000 is out of range (64 to 384)"),
            (["--ts-audio-bitrate=250"], "ERROR: --ts-audio-bitrate=250 is not a Layer II rate"),
            (["--ts-mux-rate=5000"], "ERROR: --ts-mux-rate=5000 is too small for the streams (at least 9181 kbit/s, or 0)"),
        ]
        for args, text in cases:
            run = subprocess.run([KORVANE, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=30)
            self.assertEqual(run.returncode, 1, args)
            self.assertIn(text, run.stdout + run.stderr, args)
            if args[0].startswith("--dv-dev-name"):
                self.assertIn("ERROR: " + args[0] + " is not an IP output: ", run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
