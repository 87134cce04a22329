/*
 * ingest_loudness.cpp -- loudness meter, gain and true-peak limiter of
 * korvane-ingest (see ingest_loudness.h).  The measuring pass, the gain
 * and the limiter run on korvane-ingest's main thread, the meter of the
 * written sound on its writer thread (ingest_writer); korvane-check
 * measures on its main thread.
 *
 * The limiter, sample by sample (t the newest input):
 *   1. the estimated true peak p[c] of sample c = t - 8: the largest of the
 *      sample and the three points between it and the next, interpolated
 *      by a windowed-sinc filter of 16 taps a phase (so it needs eight
 *      samples ahead);
 *   2. the gain that sample needs, r[c] = min(1, ceiling / p[c]);
 *   3. m[c], the least r over the last L samples (L = 5 ms), let rise no
 *      faster than the release allows;
 *   4. the gain of sample n = c - L + 1 is the mean of m[n .. n + L - 1].
 * Each of those m already holds r[n], so the mean never exceeds what
 * sample n needs, and it moves smoothly: the gain goes down over the L
 * samples before a peak and comes back after it.
 */
#include "ingest_loudness.h"

#include <ebur128.h>

#include <cmath>
#include <deque>
#include <new>
#include <utility>

#define RATE 48000
#define TAPS 16        /* interpolation taps per phase */
#define AHEAD 8        /* samples the interpolation needs ahead */
#define LOOKAHEAD 240  /* 5 ms at 48 kHz */
#define RELEASE_S 0.1
#define RING 512       /* power of two > LOOKAHEAD + TAPS */

struct ingest_meter {
    ebur128_state* st;
};

ingest_meter* ingest_meter_new()
{
    ingest_meter* m = new (std::nothrow) ingest_meter();
    if (!m)
        return nullptr;
    /* The histogram keeps the memory constant however long the clip. */
    m->st = ebur128_init(2, RATE, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM);
    if (!m->st) {
        delete m;
        return nullptr;
    }
    return m;
}

void ingest_meter_free(ingest_meter* m)
{
    if (!m)
        return;
    ebur128_destroy(&m->st);
    delete m;
}

void ingest_meter_float(ingest_meter* m, const float* s, size_t frames)
{
    if (frames)
        ebur128_add_frames_float(m->st, s, frames);
}

void ingest_meter_s16(ingest_meter* m, const int16_t* s, size_t frames)
{
    if (frames)
        ebur128_add_frames_short(m->st, s, frames);
}

ingest_loudness ingest_meter_result(ingest_meter* m)
{
    ingest_loudness r = {-HUGE_VAL, 0.0, -HUGE_VAL};
    double v;
    if (ebur128_loudness_global(m->st, &v) == EBUR128_SUCCESS && std::isfinite(v))
        r.integrated = v;
    if (ebur128_loudness_range(m->st, &v) == EBUR128_SUCCESS && std::isfinite(v))
        r.range = v;
    double peak = 0.0;
    for (unsigned ch = 0; ch < 2; ch++)
        if (ebur128_true_peak(m->st, ch, &v) == EBUR128_SUCCESS && v > peak)
            peak = v;
    if (peak > 0.0)
        r.true_peak = 20.0 * log10(peak);
    return r;
}

double ingest_gain_db(const ingest_loudness& measured, double target)
{
    return std::isfinite(measured.integrated) ? target - measured.integrated : 0.0;
}

int ingest_gain_needs_limiter(const ingest_loudness& measured, double gain_db, double peak_limit)
{
    return std::isfinite(measured.true_peak) && measured.true_peak + gain_db > peak_limit;
}

void ingest_apply_gain(float* s, size_t samples, double gain_db)
{
    float g = (float)pow(10.0, gain_db / 20.0);
    for (size_t i = 0; i < samples; i++)
        s[i] *= g;
}

/* ---- Limiter ----------------------------------------------------------- */

struct ingest_limiter {
    float gain;
    float ceiling;
    float phase[3][TAPS];     /* interpolation filters for 1/4, 2/4, 3/4 */
    float ring[RING][2];      /* input after gain, by sample index mod RING */
    int64_t in_count;         /* samples taken in */
    std::deque<std::pair<int64_t, float>> window; /* rising minima of r */
    float held;               /* m of the previous sample */
    float release;            /* per-sample rise toward 1 */
    float box[LOOKAHEAD];     /* the last L values of m */
    double box_sum;
};

static double kaiser_i0(double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 30; k++) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

ingest_limiter* ingest_limiter_new(double gain_db, double ceiling_dbtp)
{
    ingest_limiter* l = new (std::nothrow) ingest_limiter();
    if (!l)
        return nullptr;
    l->gain = (float)pow(10.0, gain_db / 20.0);
    l->ceiling = (float)pow(10.0, ceiling_dbtp / 20.0);
    const double beta = 6.0, half = TAPS / 2.0;
    for (int f = 1; f <= 3; f++) {
        double sum = 0;
        for (int k = 0; k < TAPS; k++) {
            /* Tap k weighs sample c - 7 + k for the point c + f/4. */
            double x = (k - (AHEAD - 1)) - f / 4.0;
            double sinc = x == 0 ? 1.0 : sin(M_PI * x) / (M_PI * x);
            double r = x / half;
            double w = fabs(r) < 1 ? kaiser_i0(beta * sqrt(1 - r * r)) / kaiser_i0(beta) : 0.0;
            l->phase[f - 1][k] = (float)(sinc * w);
            sum += sinc * w;
        }
        for (int k = 0; k < TAPS; k++)
            l->phase[f - 1][k] = (float)(l->phase[f - 1][k] / sum);
    }
    l->held = 1.0f;
    l->release = (float)(1.0 - exp(-1.0 / (RELEASE_S * RATE)));
    for (float& b : l->box)
        b = 1.0f;
    l->box_sum = LOOKAHEAD;
    return l;
}

void ingest_limiter_free(ingest_limiter* l)
{
    delete l;
}

/* The estimated true peak of sample c (both channels). */
static float peak_at(const ingest_limiter* l, int64_t c)
{
    float peak = 0.0f;
    for (int ch = 0; ch < 2; ch++) {
        float v = fabsf(l->ring[c & (RING - 1)][ch]);
        peak = v > peak ? v : peak;
        for (int f = 0; f < 3; f++) {
            float acc = 0.0f;
            for (int k = 0; k < TAPS; k++)
                acc += l->phase[f][k] * l->ring[(c - (AHEAD - 1) + k) & (RING - 1)][ch];
            acc = fabsf(acc);
            peak = acc > peak ? acc : peak;
        }
    }
    return peak;
}

static void limiter_step(ingest_limiter* l, float left, float right, std::vector<float>& out)
{
    int64_t t = l->in_count++;
    l->ring[t & (RING - 1)][0] = left * l->gain;
    l->ring[t & (RING - 1)][1] = right * l->gain;
    int64_t c = t - AHEAD;
    if (c < 0)
        return;
    float p = peak_at(l, c);
    float need = p > l->ceiling ? l->ceiling / p : 1.0f;
    while (!l->window.empty() && l->window.back().second >= need)
        l->window.pop_back();
    l->window.emplace_back(c, need);
    while (l->window.front().first <= c - LOOKAHEAD)
        l->window.pop_front();
    float m = l->window.front().second;
    float rise = l->held + (1.0f - l->held) * l->release;
    l->held = m < rise ? m : rise;
    l->box_sum += (double)l->held - l->box[c % LOOKAHEAD];
    l->box[c % LOOKAHEAD] = l->held;
    int64_t n = c - LOOKAHEAD + 1;
    if (n < 0)
        return;
    float g = (float)(l->box_sum / LOOKAHEAD);
    out.push_back(l->ring[n & (RING - 1)][0] * g);
    out.push_back(l->ring[n & (RING - 1)][1] * g);
}

void ingest_limiter_push(ingest_limiter* l, const float* in, size_t frames, std::vector<float>& out)
{
    for (size_t i = 0; i < frames; i++)
        limiter_step(l, in[2 * i], in[2 * i + 1], out);
}

void ingest_limiter_flush(ingest_limiter* l, std::vector<float>& out)
{
    /* The samples held: the interpolation's and the look-ahead's. */
    for (int i = 0; i < AHEAD + LOOKAHEAD - 1; i++)
        limiter_step(l, 0.0f, 0.0f, out);
}
