/*
 * ingest_media.h -- the decoding and conversion side of korvane-ingest:
 * any file FFmpeg's libavformat can read, turned into what a PAL DV clip
 * carries.
 *
 * Pictures leave as 720x576 4:2:0 frames at 25 a second, interlaced with
 * the bottom field first (DV's order), scaled to the chosen display aspect
 * (4:3 or 16:9) with letterbox or pillarbox bars instead of distortion.
 * Sound leaves as 48 kHz stereo float samples (5.1 folded down with the
 * ITU-R BS.775 coefficients: centre and surrounds at -3 dB, LFE dropped),
 * counted from the time of the first picture: sound that starts later is
 * preceded by silence, sound that starts earlier is cut.
 *
 * Frame rate: a source at 25 frames a second keeps its frames (and its
 * fields, turned to bottom first when they are top first).  Any other rate
 * is converted at the field rate: the source is made progressive (an
 * interlaced one field by field, with bwdif), each of the 50 fields a
 * second takes the source picture nearest its time (repeat or drop), and
 * pairs of fields are woven into interlaced frames.  Repeat/drop keeps every
 * field a sharp picture of one moment, where blending would lay two moments
 * over each other (ghosts, and harder work for the DV coder); done at the
 * field rate, a repeated or dropped picture lasts 20 ms, not 40, which is
 * the least judder this conversion can give.
 *
 * One object per input; used by one thread.
 */
#ifndef KORVANE_INGEST_MEDIA_H
#define KORVANE_INGEST_MEDIA_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVFrame;
struct ingest_media;

/* The display aspect asked for: chosen from the source, or forced. */
enum { INGEST_ASPECT_AUTO = -1, INGEST_ASPECT_4_3 = 0, INGEST_ASPECT_16_9 = 1 };

/* What the input holds, known after opening. */
struct ingest_media_info {
    int has_audio;
    double duration;      /* seconds, 0 when unknown */
    double frame_rate;    /* of the source video */
    int width, height;    /* of the source video */
    int aspect;           /* INGEST_ASPECT_4_3 or _16_9: what the clip gets */
    char video_codec[32];
    char audio_layout[64]; /* e.g. "5.1", "stereo"; empty without sound */
    int audio_rate;
};

/* Open `path`.  With `pictures` 0 only the sound is decoded (the loudness
 * measurement).  Returns null and writes why into `why` when the file
 * cannot be read, holds no video stream or no decoder fits. */
ingest_media* ingest_media_open(const char* path, int pictures, int aspect, char* why, size_t why_len);
void ingest_media_close(ingest_media* m);
const ingest_media_info* ingest_media_describe(const ingest_media* m);

/* Read and decode one more packet.  1 when something was read, 0 at the
 * end of the input (everything decoded and flushed), -1 on a read error
 * (why in `why`). */
int ingest_media_step(ingest_media* m, char* why, size_t why_len);

/* The next converted picture, or null when none is ready.  The caller
 * frees it with av_frame_free. */
AVFrame* ingest_media_picture(ingest_media* m);

/* The converted sound so far: interleaved stereo samples, from the first
 * picture's time.  The caller takes what it uses with
 * ingest_media_sound_consume. */
const std::vector<float>& ingest_media_sound(const ingest_media* m);
void ingest_media_sound_consume(ingest_media* m, size_t sample_frames);

/* Packets or pictures that failed to decode so far, and the picture
 * count (converted pictures handed out) at each failure. */
const std::vector<uint32_t>& ingest_media_decode_errors(const ingest_media* m);

/* How far through the input the reading is, 0..1 (by time); -1 unknown. */
double ingest_media_progress(const ingest_media* m);

#endif
