/*
 * ts_encoder.h -- DV frames in, an MPEG transport stream out: the encoder
 * and multiplexer behind the IP output device (output/dvdev_ip.cpp), and
 * the checks of its device names and settings that the command line runs.
 *
 * Each PAL DV frame is decoded (libavcodec's DV decoder for the picture,
 * libdv for the sound), its picture encoded as one SD MPEG-2 picture
 * (720x576, 25 frames/s, interlaced with the frame's own field order, 4:3
 * or 16:9 from the frame's own aspect flag, constant bitrate) and its sound
 * resampled to 48 kHz stereo and encoded as MPEG-1 Layer II; both are
 * multiplexed into one programme of an MPEG-TS, the PCR on the video PID.
 * One frame in gives exactly one coded picture out; a frame that cannot be
 * decoded gives the previous picture again with silence, so pictures and
 * sound keep their count and their time stamps run on without a gap.
 *
 * The stream goes to a URL that libavformat opens (udp://, srt://) or, for
 * tests and tools, to a write callback.
 *
 * Threads: an encoder is used by one thread at a time (the IP device's
 * encoder thread).  The parsing and checking functions are pure.  Nothing
 * here logs: failures come back as AVERROR codes and texts.
 */
#ifndef KORVANE_TS_ENCODER_H
#define KORVANE_TS_ENCODER_H

#include <cstddef>
#include <cstdint>

/* What the command line sets, in kbit/s; mux_kbps 0 is a variable mux rate. */
struct tsenc_settings {
    int video_kbps;
    int audio_kbps;
    int mux_kbps;
    int service_no; /* the programme's service name is "korvane<N>" */
};

#define TSENC_VIDEO_KBPS_DEFAULT 8000
#define TSENC_AUDIO_KBPS_DEFAULT 256
/* MPEG-2 Main Profile at Main Level carries at most 15 Mbit/s. */
#define TSENC_VIDEO_KBPS_MIN 1000
#define TSENC_VIDEO_KBPS_MAX 15000
#define TSENC_AUDIO_KBPS_MIN 64
#define TSENC_AUDIO_KBPS_MAX 384
#define TSENC_MUX_KBPS_MAX 100000

/* ---- Device names ---- */

enum { TSENC_URL_BAD = -1, TSENC_URL_NONE = 0, TSENC_URL_UDP = 1, TSENC_URL_SRT = 2 };

#define TSENC_URL_LEN 1200

struct tsenc_url {
    int scheme;               /* TSENC_URL_UDP or TSENC_URL_SRT */
    int port;                 /* 1 to 65535 */
    int listener;             /* srt: mode=listener */
    char open[TSENC_URL_LEN]; /* what libavformat opens: the name, with defaults added */
};

/* Read the device name `name`: TSENC_URL_NONE when it is no URL (no
 * "scheme://"), TSENC_URL_UDP or TSENC_URL_SRT when it is a valid one (and
 * `url`, when given, filled), TSENC_URL_BAD when it is a URL that cannot be
 * used, with the reason in `why` (an unknown scheme, no host, a port out of
 * 1 to 65535, an option that is not one of the scheme's or whose value is
 * out of its range).  Options are the scheme's own URL options
 * (udp: ttl, pkt_size, localaddr...; srt: mode, passphrase, latency...). */
int tsenc_url_parse(const char* name, tsenc_url* url, char* why, size_t why_len);

/* The reason `s` cannot be encoded (an audio rate Layer II does not have, a
 * mux rate too small for the streams it carries), or null when it can. */
const char* tsenc_settings_refusal(const tsenc_settings* s, char* text, size_t text_len);

/* ---- The encoder ---- */

struct tsenc;

/* Where the stream goes when it is no URL: called with whole TS packets;
 * returns the bytes taken or a negative AVERROR. */
typedef int (*tsenc_write_fn)(void* opaque, const uint8_t* data, int size);

/* `interrupted(opaque)` returning nonzero ends a blocking open or write
 * (a listener waiting for its caller, a caller connecting). */
struct tsenc_interrupt {
    int (*interrupted)(void* opaque);
    void* opaque;
};

/* Open an encoder writing to the URL `open_url` (tsenc_url.open) or, when
 * `write` is given, to that callback (open_url unused).  Null on failure,
 * with the AVERROR in *error and the reason in `why`. */
tsenc* tsenc_open(const tsenc_settings* s, const char* open_url, tsenc_write_fn write, void* write_opaque,
                  const tsenc_interrupt* interrupt, int* error, char* why, size_t why_len);

/* Encode one 144000-byte PAL DV frame and send what it gives.  0, or a
 * negative AVERROR when the stream could not be written (the encoder is of
 * no further use).  A frame that does not decode is no error (see above). */
int tsenc_frame(tsenc* e, const unsigned char* dv);

/* What an encoder has done. */
struct tsenc_counts {
    int64_t frames;         /* DV frames taken */
    int64_t undecodable;    /* of them, frames that did not decode */
    int64_t pictures;       /* coded pictures written */
    int64_t audio_samples;  /* 48 kHz sample frames encoded */
    int64_t bytes;          /* TS bytes written */
};
void tsenc_get_counts(const tsenc* e, tsenc_counts* counts);

/* Close the stream and free the encoder (null is accepted). */
void tsenc_close(tsenc* e);

#endif
