/*
 * ingest_clipqc.h -- the QC of a clip already in the video directory, for
 * korvane-check: the measurement korvane-ingest stored in the clip's INFO
 * list, or, when there is none (a raw clip, an AVI made elsewhere), a
 * measurement made now by decoding the clip: its loudness, true peak and
 * head and tail black and silence, frame by frame as korvane plays it.
 * Runs in the calling thread; no shared state.
 */
#ifndef KORVANE_INGEST_CLIPQC_H
#define KORVANE_INGEST_CLIPQC_H

#include <cstddef>

#include "ingest_qc.h"

/* Fill `r` for the clip file at `path`.  1 on success (r.measured_now
 * tells which way); 0 when the clip cannot be decoded, with why. */
int ingest_clipqc_get(const char* path, const ingest_qc_limits& limits, ingest_qc_result& r, char* why,
                      size_t why_len);

#endif
