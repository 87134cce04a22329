/*
 * pal.h -- the figures of the PAL DV stream that the whole program counts
 * in: 25 frames a second, so 40000 microseconds a frame, and 144000 bytes a
 * frame (625/50 DV25: 12 DIF sequences of 150 blocks of 80 bytes).  Frame
 * counts, block windows, the output's pacing and every frame buffer are
 * sized from these.
 */
#ifndef KORVANE_PAL_H
#define KORVANE_PAL_H

#define PAL_FPS 25
#define PAL_USEC_PER_FRAME 40000
#define PAL_MS_PER_FRAME (PAL_USEC_PER_FRAME / 1000)

#define DV_FRAME_SIZE 144000

#endif
