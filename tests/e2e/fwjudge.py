#!/usr/bin/env python3
"""Judges the isochronous packets that the FireWire bus stand-in captured,
from their bytes alone: the CIP headers of a PAL DV stream, the data block
counter, the SYT time stamp on exactly the first packet of every frame (the
one whose first DIF block is the header block of sequence 0), and the frames
reassembled from 300 data blocks each, written out for ffmpeg to decode.

Capture record: u32 length, u32 bus cycle, u8 tag, u8 sy, u8 channel,
u8 session (little-endian), then the packet."""
import struct
import sys

FRAME_BLOCKS = 300
HEADER_OF_SEQUENCE_0 = bytes([0x1F, 0x07, 0x00])


def read_capture(path):
    with open(path, "rb") as f:
        data = f.read()
    packets, at = [], 0
    while at + 12 <= len(data):
        length, cycle, tag, sy, channel, session = struct.unpack_from("<IIBBBB", data, at)
        if at + 12 + length > len(data):
            break  # still being written
        packets.append((length, tag, channel, session, data[at + 12:at + 12 + length]))
        at += 12 + length
    return packets


class Verdict:
    def __init__(self):
        self.faults = []
        self.frames = []           # reassembled 144000-byte frames, in order
        self.frame_packets = []    # packets from one frame start to the next, one session


def judge(packets, channel):
    v = Verdict()
    dbc = None
    pending_empty = []
    frame, since_start, start_session = None, None, None
    for i, (length, tag, ch, session, p) in enumerate(packets):
        if length not in (8, 488):
            v.faults.append("packet %d: length %d" % (i, length))
            continue
        q0, q1 = struct.unpack(">II", p[:8])
        if tag != 1 or ch != channel or (q0 >> 16) & 0xFF != 0x78 or q1 >> 16 != 0x8080:
            v.faults.append("packet %d: tag %d channel %d CIP %08x %08x" % (i, tag, ch, q0, q1))
            continue
        syt, this_dbc = q1 & 0xFFFF, q0 & 0xFF
        if since_start is not None:
            since_start += 1
        if length == 8:
            if syt != 0xFFFF:
                v.faults.append("packet %d: time stamp on an empty packet" % i)
            pending_empty.append((i, this_dbc))
            continue
        for j, empty_dbc in pending_empty:
            if empty_dbc != this_dbc:
                v.faults.append("packet %d: empty packet DBC %d, next data packet %d" % (j, empty_dbc, this_dbc))
        pending_empty = []
        if dbc is not None and this_dbc != dbc:
            v.faults.append("packet %d: DBC %d, expected %d" % (i, this_dbc, dbc))
        dbc = (this_dbc + 1) & 0xFF
        payload = p[8:]
        frame_start = payload[:3] == HEADER_OF_SEQUENCE_0
        if (syt != 0xFFFF) != frame_start:
            v.faults.append("packet %d: %s" % (i, "time stamp inside a frame" if syt != 0xFFFF
                                                 else "frame start without a time stamp"))
        if frame_start:
            if frame is not None and len(frame) != FRAME_BLOCKS:
                v.faults.append("packet %d: frame of %d blocks" % (i, len(frame)))
            if since_start is not None and start_session == session:
                v.frame_packets.append(since_start)
            frame, since_start, start_session = [], 0, session
        if frame is None:
            continue
        frame.append(payload)
        if len(frame) == FRAME_BLOCKS:
            v.frames.append(b"".join(frame))
    return v


def main():
    v = judge(read_capture(sys.argv[1]), int(sys.argv[2]))
    if len(sys.argv) > 3:
        with open(sys.argv[3], "wb") as f:
            f.write(b"".join(v.frames))
    print("frames %d faults %d" % (len(v.frames), len(v.faults)))
    for fault in v.faults[:20]:
        print(fault)
    return 1 if v.faults else 0


if __name__ == "__main__":
    sys.exit(main())
