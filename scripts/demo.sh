#!/usr/bin/env bash
# The demo: the whole road of one block on a fresh Debian machine.
#
# Sets up the machine, builds korvane, makes a test clip with ffmpeg (once),
# writes a schedule whose block opens 15 seconds later, checks it with
# korvane-check, and runs korvane in this terminal.  The stream goes out
# through the software DV device into the FIFO demo/out.dv, where ffplay
# shows it (or, without a display, where it is recorded to
# demo/recording.dv).  The serial devices are paths that do not exist, which
# korvane logs and runs without.  The console has the terminal; the log
# (standard error) goes to demo/korvane.log.
#
# On the console: the block is cued when its window opens (CUE DONE), P plays
# it (PLAYBACK), then POSTROLL and, five seconds later, IDLE; as the window
# is still open the block is cued again.  Ctrl-C ends korvane.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
echo "demo: building korvane (a few minutes the first time)"
bash scripts/build.sh build -DKV_SANITIZE=none

mkdir -p demo

# A 12-second type-2 AVI clip: test picture, 1 kHz tone, 48 kHz stereo PCM.
clip=demo/demo_clip.avi
if [[ ! -s $clip ]]; then
  echo "demo: making the test clip $clip with ffmpeg"
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i testsrc=size=720x576:rate=25 \
    -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=13 \
    -frames:v 300 -ac 2 -c:v dvvideo -pix_fmt yuv420p \
    -c:a pcm_s16le -ar 48000 -f avi "$clip.part"
  mv "$clip.part" "$clip"
fi

# One block, opening 15 seconds from now and closing ten minutes later.  Its
# second event asks for more than the clip holds: the cue trims it.
start=$(date -d '+15 seconds' '+%Y-%m-%d %H:%M:%S')
end=$(date -d '+615 seconds' '+%Y-%m-%d %H:%M:%S')
cat >demo/korvane.schedule <<SCHEDULE
# korvane demo schedule, written $(date '+%Y-%m-%d %H:%M:%S')
*$start:00   $end:00  [1]  korvane demo block
+demo_clip 00:00:00:00 00:00:06:00 Test picture, first six seconds
+demo_clip 00:00:08:00 00:00:10:00 Test picture from second eight
SCHEDULE

echo
echo "demo: the schedule, as korvane-check sees it:"
./build/korvane-check --blocks-file=demo/korvane.schedule --video-path=demo || true
echo "(the trimmed event is on purpose: the cue fits it to the end of its clip)"

# The output: a FIFO, read live.  The output paces playback (a frame leaves
# every 40 ms only when it is taken), so the demo always starts a reader.
out=demo/out.dv
if [[ ! -p $out ]]; then
  rm -f "$out"
  mkfifo "$out"
fi
if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
  ffplay -hide_banner -loglevel error -nostats -window_title "korvane demo" \
    -f dv "$out" </dev/null >demo/viewer.log 2>&1 &
  viewer="ffplay shows the stream in a window; closing it pauses the output"
else
  : >demo/recording.dv
  # One cat reads the FIFO for the whole run.  It holds the FIFO open for
  # reading and writing, so it never sees an end of stream when korvane
  # restarts its device, and the EXIT trap below is what ends it.
  cat 0<>"$out" >>demo/recording.dv 2>/dev/null &
  viewer="no display: the stream is recorded to demo/recording.dv (ffplay it later)"
fi
viewer_pid=$!
trap 'kill $viewer_pid 2>/dev/null || true' EXIT

echo
echo "demo: korvane starts now; its block opens at $start."
echo "  $viewer."
echo "  Keys: P play, S stop, E abort, C cue now, L loop; Ctrl-C ends korvane."
echo "  Its log goes to demo/korvane.log (and to syslog as korvane1)."
sleep 4

./build/korvane --instance-no=1 --video-path=demo \
  --blocks-file=demo/korvane.schedule --blocks-file-aux=demo/korvane.schedule.aux \
  --dv-dev-name="file:$out" \
  --switcher-dev-name=demo/no-switcher --extcmd-dev-name=demo/no-detector 2>demo/korvane.log
