#!/usr/bin/env python3
"""The whole program on the FireWire device: the built korvane with
--dv-dev-name=fw:N, the real libiec61883 and the bus stand-in preloaded in
place of libraw1394's kernel side.  What went onto the bus is judged from the
captured packets (fwjudge) and the frames reassembled from them are decoded
by ffmpeg.  Also: the real libraw1394 on this machine without FireWire, and
the device names refused at start."""
import os
import subprocess
import tempfile
import time
import unittest

import fwjudge
from test_whole_program import ACK, KORVANE, PLAY, TAKE, Station, StationTest, find_run, stamp, video_md5s

STANDIN = os.path.join(os.environ.get("KV_BUILD_DIR", "build"), "libkvfwbus.so")


def decoded_sound(path):
    return subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "dv", "-i", path, "-map", "0:a",
                           "-f", "s16le", "-ac", "1", "-"], capture_output=True, check=True, timeout=300).stdout


def pitch(samples):
    """Frequency in Hz of a 48 kHz mono tone, from its zero crossings."""
    values = [int.from_bytes(samples[i:i + 2], "little", signed=True) for i in range(0, len(samples) - 1, 2)]
    crossings = sum(1 for a, b in zip(values, values[1:]) if a < 0 <= b)
    return crossings * 48000.0 / max(len(values), 1)


class OnTheBus(StationTest):
    """The station's two clips, played on the FireWire device."""

    def start(self, events, device="fw:0", preload=True, commands=()):
        tmp = tempfile.mkdtemp(dir=self.clips.name)
        for clip in (self.avi, self.raw):
            os.symlink(clip, os.path.join(tmp, os.path.basename(clip)))
        self.capture = os.path.join(tmp, "bus.cap")
        self.control = os.path.join(tmp, "bus.control")
        with open(self.control, "w") as f:
            f.writelines(c + "\n" for c in commands)
        saved = dict(os.environ)
        if preload:
            os.environ.update(LD_PRELOAD=STANDIN, KV_FWBUS_CAPTURE=self.capture, KV_FWBUS_CONTROL=self.control)
        try:
            station = Station(tmp, events, ["--dv-dev-name=" + device])
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.addCleanup(station.close)
        return station

    def command(self, line):
        with open(self.control, "a") as f:
            f.write(line + "\n")


    def judged(self, st, channel=63):
        """Stop the program; the bus's verdict and the decoded frames' MD5s."""
        self.assertEqual(st.interrupt(), 0)
        v = fwjudge.judge(fwjudge.read_capture(self.capture), channel)
        self.assertEqual(v.faults[:5], [])
        self.assertGreater(len(v.frames), 50)
        self.dv = os.path.join(os.path.dirname(self.capture), "bus.dv")
        with open(self.dv, "wb") as f:
            f.write(b"".join(v.frames))
        return v, video_md5s(self.dv, ("-f", "dv"))

    def test_a_block_goes_onto_the_bus_once_in_order_with_its_sound(self):
        st = self.start([("spot_a", 5, 20), ("spot_b", 10, 30)], device="fw:0:5")
        expected = self.avi_md5[5:25] + self.raw_md5[10:40]
        self.play(st)
        st.wait_for("SCHD_PLAYBACK out of reel detected - rize 'f_stop' at ")
        time.sleep(1)
        v, frames = self.judged(st, channel=5)
        at = find_run(frames, expected)
        self.assertGreaterEqual(at, 0, "the block's frames are not on the bus once and in order")
        self.assertNotEqual(frames[at + len(expected)], expected[0])
        self.assertTrue(all(f == expected[-1] for f in frames[at + len(expected):]))
        # Frame timing: 300 data packets and 320 bus cycles per frame.
        steady = v.frame_packets[5:]
        self.assertTrue(all(318 <= n <= 322 for n in steady), sorted(set(steady)))
        self.assertAlmostEqual(sum(steady) / len(steady), 320, delta=0.5)
        # The AVI clip's PCM sound (a 440 Hz tone) in its frames on the bus.
        sound = decoded_sound(self.dv)
        per_frame = 1920 * 2
        self.assertAlmostEqual(pitch(sound[(at + 1) * per_frame:(at + 19) * per_frame]), 440, delta=15)

    def test_bus_reset_mid_block_and_a_device_restart_keep_frames_whole(self):
        st = self.start([("spot_b", 0, 50), ("spot_a", 0, 50)])
        expected = self.raw_md5 + self.avi_md5
        self.play(st)
        time.sleep(0.7)
        self.command("reset")
        time.sleep(0.7)
        restarted = len(st.lines())
        self.command("stall")  # the bus takes nothing: the watchdog restarts the device
        st.wait_for("loop_dvout: [GETSTAT] device stalled: no frame taken for ")
        self.command("run")
        st.wait_for("success open device 'fw:0'", after=restarted)
        st.wait_for("SCHD_PLAYBACK out of reel detected - rize 'f_stop' at ")
        time.sleep(0.5)
        v, frames = self.judged(st)
        begin = find_run(frames, expected[:30])
        self.assertGreaterEqual(begin, 0, "the bus reset broke the first second of the block")
        # Every frame on the bus is one of the block's, whole, in order (the
        # frames the device held when it was given up go out again after it).
        log = "\n".join(l for l in st.lines() if "loop_dvout" in l or "loop_statectl" in l)
        places = []
        for md5 in frames[begin:]:
            self.assertIn(md5, expected, "a frame on the bus that is none of the block's")
            places.append(expected.index(md5))
        self.assertEqual(places, sorted(places), "frames out of order\n" + log)
        self.assertEqual(places[-1], len(expected) - 1, "the block did not reach its end\n" + log)

    def test_a_bus_stall_costs_frames_not_a_second_and_every_repeat_is_silent(self):
        st = self.start([("spot_a", 0, 50), ("spot_a", 0, 50)])
        self.play(st)
        time.sleep(0.7)
        self.command("stall")  # half a second without the bus
        st.wait_for("loop_dvout: [GETSTAT] device stalled: no frame taken for ")
        time.sleep(0.4)
        self.command("run")
        st.wait_for("SCHD_PLAYBACK out of reel detected - rize 'f_stop' at ")
        time.sleep(0.5)
        lines = st.lines()
        stalled = next(i for i, l in enumerate(lines) if "device stalled" in l)
        reopened = next(l for l in lines[stalled:] if "success open device 'fw:0'" in l)
        self.assertLess(stamp(reopened) - stamp(lines[stalled]), 0.08, "the device is opened again at once")
        v, frames = self.judged(st)
        self.assertGreaterEqual(find_run(frames, self.avi_md5[:15]), 0, "the block went out")
        sound = decoded_sound(self.dv)
        per_frame = 1920 * 2
        self.assertGreater(len(sound), per_frame * (len(frames) - 1))
        repeats = [j for j in range(1, len(frames)) if frames[j] == frames[j - 1]]
        loud = [j for j in repeats if any(sound[j * per_frame:(j + 1) * per_frame])]
        self.assertEqual(loud, [], "frames the bus sent again with their sound")

    def test_no_card_retried_once_a_second_then_on_air(self):
        # The dv1394 default on a kernel without it names the FireWire device once.
        st = self.start([("spot_a", 0, 50)], device="/dev/dv1394_PAL_out_0")
        st.wait_for("failed to open device '/dev/dv1394_PAL_out_0'")
        time.sleep(2.5)
        hints = [l for l in st.lines() if "'fw:0'" in l]
        self.assertEqual(len(hints), 1, hints)
        self.assertEqual(st.interrupt(), 0)

        st = self.start([("spot_a", 0, 50)], commands=["unplug"])
        st.wait_for("failed to open device 'fw:0'")
        time.sleep(3.2)
        failures = [stamp(l) for l in st.lines() if "failed to open device 'fw:0'" in l]
        self.assertGreaterEqual(len(failures), 3)
        gaps = [b - a for a, b in zip(failures, failures[1:])]
        self.assertTrue(all(0.9 < g < 3 for g in gaps), gaps)
        self.command("plug")
        st.wait_for("success open device 'fw:0'")
        self.play(st)
        st.wait_for("SCHD_PLAYBACK out of reel detected - rize 'f_stop' at ")
        time.sleep(0.5)
        v, frames = self.judged(st)
        self.assertGreaterEqual(find_run(frames, self.avi_md5), 0)

    def test_the_real_library_without_firewire(self):
        if any(n.startswith("fw") for n in os.listdir("/dev")):
            self.skipTest("this machine has FireWire devices")
        st = self.start([("spot_a", 0, 50)], preload=False)
        st.wait_for("failed to open device 'fw:0'")
        time.sleep(2.5)
        self.assertGreaterEqual(sum("failed to open device 'fw:0'" in l for l in st.lines()), 2)
        self.assertIsNone(st.proc.poll(), "the program runs on")
        self.assertEqual(st.interrupt(), 0)

    def test_bad_device_names_are_refused_at_start(self):
        for name in ("fw:", "fw:x", "fw:0:64", "fw:1:"):
            run = subprocess.run([KORVANE, "--dv-dev-name=" + name], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=30)
            self.assertEqual(run.returncode, 1, name)
            self.assertIn("ERROR: --dv-dev-name=" + name, run.stderr, name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
