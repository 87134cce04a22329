/*
 * ingest_loudness.h -- loudness by EBU R128 (ITU-R BS.1770) with
 * libebur128, the gain that brings a programme to its target, and a
 * true-peak limiter for the programmes whose peaks that gain would push
 * past the limit.
 *
 * Each object serves one clip in one thread.
 */
#ifndef KORVANE_INGEST_LOUDNESS_H
#define KORVANE_INGEST_LOUDNESS_H

#include <cstddef>
#include <cstdint>
#include <vector>

/* What a meter measured.  -HUGE_VAL stands for no measurable sound
 * (silence, or shorter than a gating block). */
struct ingest_loudness {
    double integrated; /* LUFS */
    double range;      /* LU */
    double true_peak;  /* dBTP, the louder channel */
};

struct ingest_meter;

/* A meter of 48 kHz stereo; null when memory runs out. */
ingest_meter* ingest_meter_new();
void ingest_meter_free(ingest_meter* m);
/* Feed interleaved stereo sample frames. */
void ingest_meter_float(ingest_meter* m, const float* s, size_t frames);
void ingest_meter_s16(ingest_meter* m, const int16_t* s, size_t frames);
ingest_loudness ingest_meter_result(ingest_meter* m);

/* The gain (dB) that moves `measured` to `target` LUFS, and whether its
 * true peak would then pass `peak_limit` dBTP (the limiter is needed).  No
 * measurable sound gets no gain. */
double ingest_gain_db(const ingest_loudness& measured, double target);
int ingest_gain_needs_limiter(const ingest_loudness& measured, double gain_db, double peak_limit);

/* The limiter: a gain, then a look-ahead gain reduction that keeps the
 * true peak (between the samples, estimated at four times the rate as
 * BS.1770 measures it) below the ceiling, attacking over 5 ms before a
 * peak and recovering over 100 ms after.  Its output lags its input by
 * ingest_limiter_delay() sample frames, which it drops: what comes out
 * lines up with what went in. */
struct ingest_limiter;
ingest_limiter* ingest_limiter_new(double gain_db, double ceiling_dbtp);
void ingest_limiter_free(ingest_limiter* l);
/* Feed interleaved stereo; append what is ready to `out`. */
void ingest_limiter_push(ingest_limiter* l, const float* in, size_t frames, std::vector<float>& out);
/* At the end: append the rest (the samples still held). */
void ingest_limiter_flush(ingest_limiter* l, std::vector<float>& out);

/* Gain without limiting, in place. */
void ingest_apply_gain(float* s, size_t samples, double gain_db);

#endif
