/*
 * black_dv_frame.h -- the idle frame of the frame ring: one PAL DV frame
 * (625/50, 144000 bytes) with a black picture, silent 48 kHz 16-bit stereo
 * audio and the header, VAUX and AAUX packs of an unlocked-audio 4:3 PAL
 * frame.  Its subcode is empty: the DV output writes the timecode into it.
 */
#ifndef KORVANE_BLACK_DV_FRAME_H
#define KORVANE_BLACK_DV_FRAME_H

/* The idle frame, 144000 bytes.  Built once on the first call (safe from any
 * thread); the bytes never change afterwards and must not be written. */
const unsigned char* black_dv_frame();

#endif
