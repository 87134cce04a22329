/*
 * ingest_clipqc.cpp -- the QC of a clip in the video directory (see
 * ingest_clipqc.h).
 *
 * A clip measured now is decoded with the ingest's own decoder: a PAL DV
 * clip passes its conversion unchanged in size and rate, and its sound (the
 * PCM stream of a type-2 AVI, the frames' own of a raw or type-1 clip) is
 * taken 1920 samples to a frame, as korvane plays it.
 */
#include "ingest_clipqc.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <vector>

#include "ingest_avi.h"
#include "ingest_loudness.h"
#include "ingest_media.h"

#define SAMPLES_PER_FRAME 1920

static void to_s16(const float* in, int16_t* out, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        float v = in[i] * 32768.0f;
        v = v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v;
        out[i] = (int16_t)lrintf(v);
    }
}

/* One frame's sound out of the decoded sound (silence where it ran out). */
static void frame_sound(ingest_media* m, ingest_meter* meter, ingest_qc* q)
{
    const std::vector<float>& sound = ingest_media_sound(m);
    float chunk[2 * SAMPLES_PER_FRAME] = {};
    size_t have = sound.size() < 2 * SAMPLES_PER_FRAME ? sound.size() : 2 * SAMPLES_PER_FRAME;
    for (size_t i = 0; i < have; i++)
        chunk[i] = sound[i];
    int16_t pcm[2 * SAMPLES_PER_FRAME];
    to_s16(chunk, pcm, 2 * SAMPLES_PER_FRAME);
    ingest_meter_s16(meter, pcm, SAMPLES_PER_FRAME);
    ingest_qc_sound(q, pcm, SAMPLES_PER_FRAME);
    ingest_media_sound_consume(m, SAMPLES_PER_FRAME);
}

static int measure_now(const char* path, const ingest_qc_limits& limits, ingest_qc_result& r, char* why,
                       size_t why_len)
{
    ingest_media* m = ingest_media_open(path, 1, INGEST_ASPECT_AUTO, why, why_len);
    if (!m)
        return 0;
    ingest_qc* q = ingest_qc_new(limits);
    ingest_meter* meter = ingest_meter_new();
    size_t waiting = 0; /* pictures whose sound has not come */
    int step = q && meter ? 1 : -1;
    while (step > 0) {
        step = ingest_media_step(m, why, why_len);
        while (AVFrame* f = ingest_media_picture(m)) {
            ingest_qc_picture(q, f->data[0], f->linesize[0], f->width, f->height);
            av_frame_free(&f);
            waiting++;
        }
        for (; waiting > 0 && (step == 0 || ingest_media_sound(m).size() >= 2 * SAMPLES_PER_FRAME); waiting--)
            frame_sound(m, meter, q);
    }
    int ok = step == 0;
    if (ok) {
        ingest_qc_finish(q, r);
        r.after = r.before = ingest_meter_result(meter);
        r.has_sound = ingest_media_describe(m)->has_audio;
        r.aspect_wide = ingest_media_describe(m)->aspect == INGEST_ASPECT_16_9;
        r.decode_errors = ingest_media_decode_errors(m);
        r.measured_now = 1;
        if (r.frames == 0) {
            snprintf(why, why_len, "no picture could be decoded");
            ok = 0;
        }
    }
    ingest_meter_free(meter);
    ingest_qc_free(q);
    ingest_media_close(m);
    return ok;
}

int ingest_clipqc_get(const char* path, const ingest_qc_limits& limits, ingest_qc_result& r, char* why,
                      size_t why_len)
{
    char text[INGEST_AVI_INFO_ROOM];
    if (ingest_avi_read_qc(path, text, sizeof text) && ingest_qc_parse(text, r)) {
        r.measured_now = 0;
        return 1;
    }
    return measure_now(path, limits, r, why, why_len);
}
