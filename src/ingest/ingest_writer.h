/*
 * ingest_writer.h -- the writing end of korvane-ingest's conversion, on a
 * thread of its own: the QC of each picture, its DV encoding, the QC and
 * the loudness meter of each frame's sound, and the AVI write, while the
 * reading thread decodes and scales the frames that follow.
 *
 * The reading thread hands over, in order, converted pictures and the
 * sound of frames (1920 sample frames of 16-bit stereo each); the sound
 * handed over goes with the oldest picture that has none yet, so sound may
 * follow its picture at any distance, never precede it.  Between the two
 * threads lies a small bounded queue: a hand-over waits while it is full,
 * the writer sleeps while it is empty.  The output is the same, byte for
 * byte, as doing the same work in the same order on one thread.
 *
 * The parts (encoder, AVI writer, QC, meter) stay the caller's; between
 * ingest_writer_start and the return of ingest_writer_end or
 * ingest_writer_free only the writer's thread touches them.
 */
#ifndef KORVANE_INGEST_WRITER_H
#define KORVANE_INGEST_WRITER_H

#include <cstdint>

#include "ingest_avi.h"
#include "ingest_dvenc.h"
#include "ingest_loudness.h"
#include "ingest_qc.h"

struct AVFrame;
struct ingest_writer;

/* What the writer's thread works with. */
struct ingest_writer_parts {
    ingest_dvenc* enc;
    ingest_avi* avi;
    ingest_qc* qc;
    ingest_meter* meter;
};

/* What stopped a writer: a positive errno from the AVI writer (ENOSPC for
 * a full disk), or one of these. */
enum {
    INGEST_WRITER_ENCODER_FAILED = -1, /* the DV encoder refused a picture */
    INGEST_WRITER_NO_PICTURE = -2,     /* sound handed over with no picture to go with */
};

/* Start the thread.  Null when it cannot be started. */
ingest_writer* ingest_writer_start(const ingest_writer_parts& parts);

/* Hand over the next picture (720x576 4:2:0, as ingest_media gives it);
 * the writer takes it and frees it, also on failure.  Waits while the
 * queue is full.  0, or what stopped the writer. */
int ingest_writer_picture(ingest_writer* w, AVFrame* picture);

/* Hand over the sound of the oldest picture still without: 1920 sample
 * frames of interleaved 16-bit stereo, copied.  Waits while the queue is
 * full.  0, or what stopped the writer. */
int ingest_writer_sound(ingest_writer* w, const int16_t* pcm);

/* Wait until everything handed over is written and end the thread.  0,
 * or what stopped the writer.  Pictures still without sound are dropped. */
int ingest_writer_end(ingest_writer* w);

/* Frames (picture and sound) written so far; from any thread. */
uint32_t ingest_writer_frames(const ingest_writer* w);

/* Release the writer (accepts null).  A thread still running is stopped
 * at once: what is queued is dropped, not written. */
void ingest_writer_free(ingest_writer* w);

#endif
