/*
 * dvframe.h -- what makes 144000 bytes a frame the output may send: a
 * 625/50 (PAL) DV25 frame whose 12 DIF sequences hold their blocks where
 * the standard puts them.  Every frame a clip gives is checked here before
 * it reaches the frame ring; the same check decides whether a clip is
 * playable at all.  Also the one way a frame's sound is silenced.
 *
 * Pure functions on a caller's buffer: any thread may call them.
 */
#ifndef KORVANE_DVFRAME_H
#define KORVANE_DVFRAME_H

#include <cstddef>

#include "libdv_audio.h"
#include "pal.h"

/* nullptr when the 144000 bytes at `frame` are a 625/50 DV25 frame: the
 * header block's 50-line flag is set and the ids (section type, sequence
 * number, channel 0, block number) of all 1800 DIF blocks are where the
 * standard puts them.  Otherwise a short constant text that says why not,
 * such as "not PAL DV: 525/60 frames".  Reads only the first bytes of each
 * block, a few microseconds for a frame in the cache. */
const char* dvframe_check(const unsigned char* frame);

/* The reason a clip whose frames are `size` bytes and begin with `start`
 * (at least two DIF blocks, 160 bytes; all of it when `size` is 144000) cannot be
 * played, or nullptr when it can.  Checks the standard first (a 525/60
 * frame is named as such whatever its size), then the size, then the frame. */
const char* dvframe_refusal(const unsigned char* start, size_t size, char* text, size_t text_len);

/* Write silence (zero samples, 48 kHz 16-bit stereo) into the frame's audio
 * blocks in place; the picture and the subcode stay as they are. */
void dvframe_silence(unsigned char* frame);

/* Set `info` up for one PAL frame of 48 kHz 16-bit stereo (1920 sample
 * frames), all samples zero. */
void dvframe_audio_48k(dv_enc_audio_info_t* info);

#endif
