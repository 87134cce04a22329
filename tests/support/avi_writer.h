/*
 * avi_writer.h -- a small AVI writer for the frame-source tests: type-1 and
 * type-2 DV files, multi-RIFF OpenDML files with small RIFF forms, and the
 * knobs that make damaged files (a lying frame count, missing or broken
 * indexes, odd members between the lists).
 */
#ifndef KORVANE_AVI_WRITER_H
#define KORVANE_AVI_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<unsigned char> avi_bytes;

struct avi_layout {
    bool type1 = false;            /* one "iavs" stream instead of vids (+ auds) */
    std::string handler = "dvsd";  /* fccHandler of the video stream */
    std::vector<avi_bytes> video;  /* video (or iavs) chunks, one per frame */
    std::vector<avi_bytes> audio;  /* audio chunks; interleaved after the video
                                      chunk of the same number, the rest at the end */
    uint32_t total_frames = 0;     /* avih dwTotalFrames; 0: the video chunk count */
    uint32_t usec_per_frame = 40000;
    /* Audio format (WAVEFORMATEX). */
    uint16_t format_tag = 1, channels = 2, block_align = 4, bits = 16;
    uint32_t rate = 48000, byte_rate = 192000;
    bool audio_format = true;      /* write the audio strf */
    bool audio_first = false;      /* audio stream list before the video's */
    bool third_video_only = false; /* put the only vids list third, behind two others */
    bool idx1 = true;              /* write an idx1 for the first RIFF */
    bool idx1_absolute = false;    /* offsets from the file start, not from "movi" */
    bool extras = false;           /* vprp in strl, odd-sized unknown chunk, LIST INFO, JUNK */
    bool drop_avih = false;        /* hdrl without its main header */
    /* OpenDML: start a new RIFF "AVIX" once a form's movi passes this many
     * bytes (0: one RIFF only, no OpenDML indexes). */
    uint32_t riff_limit = 0;
    bool odml_indexes = true;      /* with riff_limit: write indx + ix## */
};

avi_bytes avi_build(const avi_layout& layout);

/* Byte offsets of interest in the last file built (for corrupting it). */
struct avi_marks {
    size_t movi_list = 0; /* the first "LIST" of movi */
    size_t idx1 = 0;      /* the "idx1" chunk header (0 when none) */
    size_t avih = 0;      /* the "avih" chunk header */
    std::vector<size_t> riffs; /* each RIFF header */
};
const avi_marks& avi_last_marks();

/* Little-endian store helpers for patching built files. */
void avi_put32(avi_bytes& b, size_t at, uint32_t v);
uint32_t avi_get32(const avi_bytes& b, size_t at);

#endif
