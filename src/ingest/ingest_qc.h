/*
 * ingest_qc.h -- the quality check of a clip, frame by frame as it is
 * written (or read back): black and silence at the head and the tail,
 * frozen stretches, pictures that failed to decode, and the loudness
 * before and after; and the report of it in three forms: one line for a
 * person, a JSON object, and the key=value text stored in the clip's INFO
 * list (which korvane-check reads back with ingest_qc_parse).
 *
 * One object per clip, used by one thread.
 */
#ifndef KORVANE_INGEST_QC_H
#define KORVANE_INGEST_QC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ingest_loudness.h"

/* Thresholds, after broadcast practice. */
struct ingest_qc_limits {
    double black_level = 0.10;  /* luma below this share of white (above black) */
    double black_area = 0.98;   /* ... over at least this share of the picture */
    double silence_db = -50.0;  /* dBFS: no sample of a frame above it */
    double freeze_diff = 0.5;   /* mean luma change (levels of 255) under which a picture is still */
    int freeze_frames = 25;     /* a still stretch longer than this is reported */
};

struct ingest_qc_run {
    uint32_t start;  /* first frame */
    uint32_t frames; /* length */
};

/* What the check found. */
struct ingest_qc_result {
    uint32_t frames = 0;
    int aspect_wide = 0;
    int has_sound = 1;
    ingest_loudness before = {-1e300, 0, -1e300};
    ingest_loudness after = {-1e300, 0, -1e300};
    double gain_db = 0;
    int limited = 0;
    int normalised = 0;       /* the loudness was brought to a target */
    uint32_t head_black = 0, head_silence = 0, tail_black = 0, tail_silence = 0;
    std::vector<ingest_qc_run> frozen;
    std::vector<uint32_t> decode_errors; /* frame numbers */
    int measured_now = 0;     /* korvane-check: measured, not read from the clip */
};

struct ingest_qc;

ingest_qc* ingest_qc_new(const ingest_qc_limits& limits);
void ingest_qc_free(ingest_qc* q);
/* One frame's picture: its 720x576 luma plane (8-bit, video range). */
void ingest_qc_picture(ingest_qc* q, const uint8_t* luma, int stride, int width, int height);
/* One frame's sound: interleaved 16-bit stereo. */
void ingest_qc_sound(ingest_qc* q, const int16_t* pcm, size_t frames);
/* Head and tail counts and frozen stretches into `r` (frames, black,
 * silence, frozen); the rest of `r` is the caller's. */
void ingest_qc_finish(ingest_qc* q, ingest_qc_result& r);

/* The three forms of the report. */
std::string ingest_qc_line(const char* clip, const ingest_qc_result& r);
std::string ingest_qc_json(const char* clip, const char* input, const char* file, const ingest_qc_result& r);
/* An input that was refused, for --json: {"input": ..., "error": ...}. */
std::string ingest_qc_json_refusal(const char* input, const char* why);
std::string ingest_qc_info(const ingest_qc_result& r);
/* Read ingest_qc_info's text back; 0 when it is not such a text. */
int ingest_qc_parse(const char* text, ingest_qc_result& r);

/* A frame count as a timecode, HH:MM:SS:FF. */
std::string ingest_qc_timecode(uint32_t frames);

#endif
