/*
 * ingest_avi.h -- the AVI writer of korvane-ingest: a type-2 DV AVI (a
 * "vids"/"dvsd" stream of 144000-byte PAL DV25 frames and an "auds" stream
 * of 48 kHz 16-bit stereo PCM, 1920 sample frames to a picture frame),
 * the layout korvane's AVI reader plays.
 *
 * The file is written front to back with room left for what is known only
 * at the end (frame counts, the indexes' places, the INFO list with the QC
 * measurement); ingest_avi_finish writes the indexes and fills that room.
 * Past the RIFF size limit (1 GiB, as OpenDML asks) the file goes on in
 * "AVIX" RIFF forms; every form carries standard indexes ("ix00", "ix01")
 * listed by a super index ("indx") in each stream header, and the first form
 * also an "idx1" of its own chunks for older readers.
 *
 * One writer per output file, used by one thread.  Every function returns 0
 * on success or a positive errno (ENOSPC for a full disk, EFBIG when the
 * file outgrows the super indexes); after an error the writer only accepts
 * ingest_avi_close.
 */
#ifndef KORVANE_INGEST_AVI_H
#define KORVANE_INGEST_AVI_H

#include <cstddef>
#include <cstdint>

struct ingest_avi;

/* The RIFF size past which a new "AVIX" form begins. */
#define INGEST_AVI_RIFF_LIMIT (1u << 30)

/* Start writing to `fd` (a new, empty, seekable file; the writer does not
 * close it).  `riff_limit` is INGEST_AVI_RIFF_LIMIT for real clips; tests
 * pass a small one to get several forms from a few frames.  Returns null
 * with *err set when memory runs out or the first write fails. */
ingest_avi* ingest_avi_open(int fd, uint32_t riff_limit, int* err);

/* Append one DV frame (144000 bytes) and its 1920 sample frames of
 * interleaved little-endian 16-bit stereo (7680 bytes). */
int ingest_avi_frame(ingest_avi* w, const unsigned char* dv, const unsigned char* pcm);

/* Write the indexes, the frame counts and the INFO list: "ISFT" with
 * `software` and "IKQC" with `qc` (text; either may be null).  The INFO
 * text has a room of INGEST_AVI_INFO_ROOM bytes in all; longer texts are
 * cut.  Then the file is synced. */
#define INGEST_AVI_INFO_ROOM 2048
int ingest_avi_finish(ingest_avi* w, const char* software, const char* qc);

/* Frames written so far. */
uint32_t ingest_avi_frames(const ingest_avi* w);

/* Release the writer (accepts null).  The file is left as it stands. */
void ingest_avi_close(ingest_avi* w);

/* The text of the "IKQC" INFO chunk of the AVI at `path`, into `out`
 * (NUL-terminated, cut to `len`).  1 when found; 0 when the file cannot
 * be read, is no AVI or has no such chunk.  Reads only the first RIFF
 * form's top-level lists; every size is checked against the file. */
int ingest_avi_read_qc(const char* path, char* out, size_t len);

#endif
