/*
 * ingest_qc.cpp -- the quality check of a clip and its report (see
 * ingest_qc.h).  Frames are checked on korvane-ingest's writer thread
 * (ingest_writer), the report made on its main thread; korvane-check uses
 * it on its main thread.
 *
 * Black: luma in video range (16 black, 235 white); a pixel is black below
 * 16 + black_level * 219, a picture when black_area of its pixels are.
 * Silence: a frame whose every sample stays below silence_db.  Still: the
 * mean luma change from the picture before, on every other line and
 * column, under freeze_diff; a black picture is never counted as still
 * (black has its own count).
 */
#include "ingest_qc.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Gathers one verdict per frame while a clip is written or read back, then turns the totals into
// text. Pictures and sound append to separate vectors, each indexed by its own call count, so
// pictures may run ahead of their sound. Still pictures are held as an open run that a differing
// picture, a black one or ingest_qc_finish closes. Finish therefore has to come after the last
// picture and sound. The filled result feeds the line, JSON and key=value writers, and
// ingest_qc_parse reads the key=value form back through field, read_double and read_count.
struct ingest_qc {
    ingest_qc_limits limits;
    std::vector<uint8_t> black;   /* per frame */
    std::vector<uint8_t> silent;  /* per frame */
    std::vector<uint8_t> prev;    /* the last picture, subsampled */
    uint32_t still_run;           /* pictures the same as the one before, so far */
    std::vector<ingest_qc_run> frozen;
};

// Returns null when memory runs out. The empty parentheses zero the object first, which is what
// starts still_run at 0.
ingest_qc* ingest_qc_new(const ingest_qc_limits& limits)
{
    ingest_qc* q = new (std::nothrow) ingest_qc();
    if (q)
        q->limits = limits;
    return q;
}

// Accepts null, as delete does.
void ingest_qc_free(ingest_qc* q)
{
    delete q;
}

// Closes the open run; next_frame is the first frame after it. If frame 10 is new and 11 to 40
// repeat it, the call comes with next_frame 41 and still_run 30, giving start 41 - 30 - 1 = 10 and
// length 31. The comparison is strict: with freeze_frames 25, a stretch of 25 frames is not
// reported and one of 26 is. A call with no repeats pending records nothing as long as the limit
// is at least 1.
static void still_run_end(ingest_qc* q, uint32_t next_frame)
{
    /* A run of n repeats is a stretch of n + 1 frames from the first. */
    if (q->still_run + 1 > (uint32_t)q->limits.freeze_frames)
        q->frozen.push_back({next_frame - q->still_run - 1, q->still_run + 1});
    q->still_run = 0;
}

void ingest_qc_picture(ingest_qc* q, const uint8_t* luma, int stride, int width, int height)
{
    // With black_level 0.10 this is 16 + 21.9, rounded to 38, so luma 37 and lower counts as dark.
    int threshold = (int)lround(16 + q->limits.black_level * 219);
    uint64_t dark = 0, diff = 0;
    size_t samples = (size_t)((width + 1) / 2) * (size_t)((height + 1) / 2);
    // Has to be read before the resize below, which would make the sizes equal. It is false for
    // the first picture and after a change in sample count, when there is nothing comparable in
    // prev.
    int compare = q->prev.size() == samples;
    q->prev.resize(samples);
    size_t i = 0;
    for (int y = 0; y < height; y++) {
        const uint8_t* row = luma + (size_t)y * stride;
        for (int x = 0; x < width; x++)
            dark += row[x] < threshold;
        // Darkness is counted on every pixel; only the comparison with the previous picture skips
        // odd lines and columns.
        if (y & 1)
            continue;
        for (int x = 0; x < width; x += 2, i++) {
            if (compare)
                diff += (uint64_t)abs(row[x] - q->prev[i]);
            // Overwritten right after its use, and for black pictures too, so each picture is
            // compared with its direct predecessor and not with the start of the still run. A slow
            // fade can thus pass as still.
            q->prev[i] = row[x];
        }
    }
    // Taken before the push, so it is this picture's own index, counted from 0.
    uint32_t frame = (uint32_t)q->black.size();
    // The product is truncated: 0.98 of 720x576 is 406425.6, so 406425 dark pixels are enough.
    int black = dark >= (uint64_t)(q->limits.black_area * width * height);
    q->black.push_back((uint8_t)black);
    // The mean is over the subsampled pixels. At 720x576 there are 360 * 288 = 103680 of them, so
    // a freeze_diff of 0.5 means a total change below 51840.
    int still = compare && !black && (double)diff / (double)samples < q->limits.freeze_diff;
    if (still)
        q->still_run++;
    else
        still_run_end(q, frame);
}

void ingest_qc_sound(ingest_qc* q, const int16_t* pcm, size_t frames)
{
    // Converts dBFS to a 16-bit amplitude: -50 dB gives 103.6, cut to 103, so a sample of 104 in
    // either channel makes the frame loud. The scan stops at the first such sample.
    int limit = (int)(32768.0 * pow(10.0, q->limits.silence_db / 20.0));
    int loud = 0;
    for (size_t i = 0; i < 2 * frames && !loud; i++)
        loud = abs((int)pcm[i]) > limit;
    q->silent.push_back((uint8_t)!loud);
}

// Leading frames that are set. A clip that is set throughout gives its whole length here and in
// tail_count alike, so the two may overlap and must not be added up.
static uint32_t head_count(const std::vector<uint8_t>& v)
{
    uint32_t n = 0;
    while (n < v.size() && v[n])
        n++;
    return n;
}

static uint32_t tail_count(const std::vector<uint8_t>& v)
{
    uint32_t n = 0;
    // The size test comes first, which keeps the unsigned index from wrapping on an empty or fully
    // set vector.
    while (n < v.size() && v[v.size() - 1 - n])
        n++;
    return n;
}

void ingest_qc_finish(ingest_qc* q, ingest_qc_result& r)
{
    // A still stretch reaching the end has had no differing picture to close it. The picture count
    // serves as the frame after the last.
    still_run_end(q, (uint32_t)q->black.size());
    r.frames = (uint32_t)q->black.size();
    r.head_black = head_count(q->black);
    r.tail_black = tail_count(q->black);
    r.head_silence = head_count(q->silent);
    r.tail_silence = tail_count(q->silent);
    r.frozen = q->frozen;
}

/* ---- Reports ----------------------------------------------------------- */

std::string ingest_qc_timecode(uint32_t frames)
{
    char t[32];
    // At 25 frames a second an hour is 90000 frames and a minute 1500. Frame count 93784 gives
    // 01:02:31:09.
    snprintf(t, sizeof t, "%02u:%02u:%02u:%02u", frames / 90000, frames / 1500 % 60, frames / 25 % 60, frames % 25);
    return t;
}

static std::string number(double v, const char* unit = "")
{
    // Silence has no finite loudness. The text is one that strtod reads back as minus infinity, so
    // it survives the trip through ingest_qc_parse.
    if (!std::isfinite(v))
        return std::string("-inf") + unit;
    char t[32];
    snprintf(t, sizeof t, "%.1f%s", v, unit);
    return t;
}

static std::string json_number(double v)
{
    // JSON has no notation for infinity, hence null.
    if (!std::isfinite(v))
        return "null";
    char t[32];
    snprintf(t, sizeof t, "%.2f", v);
    return t;
}

static std::string json_string(const char* s)
{
    std::string out = "\"";
    // Null is written as an empty string. Bytes are read unsigned so that those of UTF-8
    // characters, 0x80 and up, are not taken for control characters and pass through unchanged.
    for (const unsigned char* p = (const unsigned char*)(s ? s : ""); *p; p++) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += (char)*p;
        } else if (*p < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", *p);
            out += esc;
        } else {
            out += (char)*p;
        }
    }
    return out + "\"";
}

std::string ingest_qc_line(const char* clip, const ingest_qc_result& r)
{
    std::string s = std::string(clip) + ": " + ingest_qc_timecode(r.frames) + " (" + std::to_string(r.frames) +
                    " frames, " + (r.aspect_wide ? "16:9" : "4:3") + "), ";
    if (!r.has_sound)
        s += "no sound in the input (silent clip)";
    else {
        s += number(r.after.integrated, " LUFS");
        // The earlier values are shown only after normalising; otherwise the converter copies the
        // after values into before.
        if (r.normalised)
            s += " (was " + number(r.before.integrated) + ")";
        s += ", LRA " + number(r.after.range, " LU") + ", true peak " + number(r.after.true_peak, " dBTP");
        if (r.normalised)
            s += " (was " + number(r.before.true_peak) + ")";
        if (r.limited)
            s += ", limited";
    }
    s += ", head black " + std::to_string(r.head_black) + " silence " + std::to_string(r.head_silence);
    s += ", tail black " + std::to_string(r.tail_black) + " silence " + std::to_string(r.tail_silence);
    if (r.frozen.empty())
        s += ", no frozen picture";
    for (const ingest_qc_run& f : r.frozen)
        s += ", frozen " + std::to_string(f.frames) + " frames at " + ingest_qc_timecode(f.start);
    if (r.decode_errors.empty())
        s += ", no decode errors";
    else
        s += ", " + std::to_string(r.decode_errors.size()) + " decode error(s) from frame " +
             std::to_string(r.decode_errors[0]);
    return s;
}

std::string ingest_qc_json(const char* clip, const char* input, const char* file, const ingest_qc_result& r)
{
    std::string s = "{\"clip\":" + json_string(clip);
    // A null input or file leaves its key out altogether rather than writing null.
    if (input)
        s += ",\"input\":" + json_string(input);
    if (file)
        s += ",\"file\":" + json_string(file);
    s += ",\"frames\":" + std::to_string(r.frames) + ",\"duration\":\"" + ingest_qc_timecode(r.frames) + "\"";
    s += std::string(",\"aspect\":\"") + (r.aspect_wide ? "16:9" : "4:3") + "\"";
    s += ",\"sound\":" + std::string(r.has_sound ? "true" : "false");
    s += ",\"loudness\":{\"integrated\":" + json_number(r.after.integrated) +
         ",\"range\":" + json_number(r.after.range) + ",\"true_peak\":" + json_number(r.after.true_peak) +
         ",\"integrated_before\":" + json_number(r.before.integrated) +
         ",\"true_peak_before\":" + json_number(r.before.true_peak) + ",\"gain\":" + json_number(r.gain_db) +
         ",\"normalised\":" + (r.normalised ? "true" : "false") + ",\"limited\":" + (r.limited ? "true" : "false") +
         "}";
    s += ",\"head\":{\"black\":" + std::to_string(r.head_black) + ",\"silence\":" + std::to_string(r.head_silence) +
         "}";
    s += ",\"tail\":{\"black\":" + std::to_string(r.tail_black) + ",\"silence\":" + std::to_string(r.tail_silence) +
         "}";
    s += ",\"frozen\":[";
    for (size_t i = 0; i < r.frozen.size(); i++)
        s += (i ? "," : "") + std::string("{\"start\":") + std::to_string(r.frozen[i].start) +
             ",\"frames\":" + std::to_string(r.frozen[i].frames) + "}";
    s += "],\"decode_errors\":[";
    for (size_t i = 0; i < r.decode_errors.size(); i++)
        s += (i ? "," : "") + std::to_string(r.decode_errors[i]);
    return s + "]}";
}

std::string ingest_qc_json_refusal(const char* input, const char* why)
{
    return "{\"input\":" + json_string(input) + ",\"error\":" + json_string(why) + "}";
}

// Fields are split at spaces when read back, so no value may contain one. Runs are written as
// start+length, for example frozen=10+31,200+60, and an empty list leaves nothing after the equals
// sign. Loudness values keep one decimal, so reading back returns them rounded.
std::string ingest_qc_info(const ingest_qc_result& r)
{
    std::string s = "kvqc=1 frames=" + std::to_string(r.frames) + " aspect=" + (r.aspect_wide ? "16:9" : "4:3") +
                    " sound=" + std::to_string(r.has_sound) + " i=" + number(r.after.integrated) +
                    " lra=" + number(r.after.range) + " tp=" + number(r.after.true_peak) +
                    " i_before=" + number(r.before.integrated) + " tp_before=" + number(r.before.true_peak) +
                    " gain=" + number(r.gain_db) + " normalised=" + std::to_string(r.normalised) +
                    " limited=" + std::to_string(r.limited) + " head_black=" + std::to_string(r.head_black) +
                    " head_silence=" + std::to_string(r.head_silence) + " tail_black=" + std::to_string(r.tail_black) +
                    " tail_silence=" + std::to_string(r.tail_silence) + " frozen=";
    for (size_t i = 0; i < r.frozen.size(); i++)
        s += (i ? "," : "") + std::to_string(r.frozen[i].start) + "+" + std::to_string(r.frozen[i].frames);
    s += " decode_errors=";
    // The stored text carries at most the first 20 error positions, while the line and JSON
    // reports use the complete list.
    for (size_t i = 0; i < r.decode_errors.size() && i < 20; i++)
        s += (i ? "," : "") + std::to_string(r.decode_errors[i]);
    return s;
}

/* One "key=value" field of `text`, or null. */
static const char* field(const char* text, const char* key, size_t* len)
{
    size_t k = strlen(key);
    for (const char* p = text; p && *p;) {
        while (*p == ' ')
            p++;
        const char* end = strchr(p, ' ');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        // The equals sign must follow the key directly, so "i" does not match "i_before". The
        // value returned points into text and is not terminated there; its length is in len.
        if (n > k && !strncmp(p, key, k) && p[k] == '=') {
            *len = n - k - 1;
            return p + k + 1;
        }
        // Null after the last field, which ends the loop.
        p = end;
    }
    return nullptr;
}

// Copies the value out so that the check for trailing characters meets a terminator instead of the
// next field. A missing, empty or over-long value returns 0 with v untouched, which lets callers
// preset defaults.
static int read_double(const char* text, const char* key, double* v)
{
    size_t len;
    const char* p = field(text, key, &len);
    if (!p || len == 0 || len > 30)
        return 0;
    char buf[32];
    memcpy(buf, p, len);
    buf[len] = '\0';
    char* end;
    *v = strtod(buf, &end);
    return *end == '\0';
}

static int read_count(const char* text, const char* key, uint32_t* v)
{
    double d;
    // Written as a negated range so that NaN is refused too; the bound keeps the conversion to 32
    // bits defined. A double holds every whole number in this range exactly.
    if (!read_double(text, key, &d) || !(d >= 0 && d < 4e9))
        return 0;
    *v = (uint32_t)d;
    return 1;
}

int ingest_qc_parse(const char* text, ingest_qc_result& r)
{
    double version, sound = 1, normalised = 0, limited = 0;
    size_t len;
    // These fields are required, and the version is tested first so that another layout is refused
    // before r is touched. A later failure can leave r partly filled.
    if (!read_double(text, "kvqc", &version) || version != 1 || !read_count(text, "frames", &r.frames) ||
        !read_double(text, "i", &r.after.integrated) || !read_double(text, "tp", &r.after.true_peak) ||
        !read_count(text, "head_black", &r.head_black) || !read_count(text, "head_silence", &r.head_silence) ||
        !read_count(text, "tail_black", &r.tail_black) || !read_count(text, "tail_silence", &r.tail_silence))
        return 0;
    // These are optional: a missing one keeps the value r already had, or the default set above
    // for the three flags.
    read_double(text, "lra", &r.after.range);
    read_double(text, "i_before", &r.before.integrated);
    read_double(text, "tp_before", &r.before.true_peak);
    read_double(text, "gain", &r.gain_db);
    read_double(text, "sound", &sound);
    read_double(text, "normalised", &normalised);
    read_double(text, "limited", &limited);
    r.has_sound = sound != 0;
    r.normalised = normalised != 0;
    r.limited = limited != 0;
    const char* a = field(text, "aspect", &len);
    // The length is checked because the value is not terminated; a missing or different aspect
    // counts as 4:3.
    r.aspect_wide = a && len == 4 && !strncmp(a, "16:9", 4);
    r.frozen.clear();
    const char* f = field(text, "frozen", &len);
    // The bound matters for an empty list: strtoul skips spaces and would otherwise read on into
    // the next field. A malformed entry ends the loop, and the runs read before it are kept.
    for (const char* p = f; p && p < f + len;) {
        char* end;
        unsigned long start = strtoul(p, &end, 10);
        if (*end != '+')
            break;
        unsigned long n = strtoul(end + 1, &end, 10);
        r.frozen.push_back({(uint32_t)start, (uint32_t)n});
        p = *end == ',' ? end + 1 : nullptr;
    }
    r.decode_errors.clear();
    const char* d = field(text, "decode_errors", &len);
    for (const char* p = d; p && p < d + len;) {
        char* end;
        unsigned long n = strtoul(p, &end, 10);
        // No digits were found; without this stop, frame 0 would be recorded as an error.
        if (end == p)
            break;
        r.decode_errors.push_back((uint32_t)n);
        p = *end == ',' ? end + 1 : nullptr;
    }
    return 1;
}
