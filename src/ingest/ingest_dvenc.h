/*
 * ingest_dvenc.h -- PAL DV25 frames from converted pictures, with
 * libavcodec's dvvideo encoder: 720x576 4:2:0 in, 144000-byte frames out,
 * each marked with its display aspect (4:3 or 16:9) and the bottom field
 * first.  One encoder per clip; used by one thread.
 */
#ifndef KORVANE_INGEST_DVENC_H
#define KORVANE_INGEST_DVENC_H

#include <cstddef>

struct AVFrame;
struct ingest_dvenc;

/* `wide`: 1 for 16:9, 0 for 4:3.  Null when the encoder cannot be opened
 * (why in `why`). */
ingest_dvenc* ingest_dvenc_open(int wide, char* why, size_t why_len);
void ingest_dvenc_close(ingest_dvenc* e);

/* Encode `picture` into `dv` (144000 bytes).  1 on success. */
int ingest_dvenc_frame(ingest_dvenc* e, AVFrame* picture, unsigned char* dv);

/* Make every video control pack of a DV25 frame say `wide` and bottom
 * field first; the count of bytes that had to change. */
int ingest_dvenc_mark(unsigned char* dv, int wide);

#endif
