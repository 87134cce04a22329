/*
 * ts_encoder.cpp -- DV frames in, an MPEG transport stream out (see
 * ts_encoder.h): the device-name and settings checks, then the encoder.
 *
 * The picture: libavcodec's DV decoder gives 720x576 4:2:0 (IEC 61834) or
 * 4:1:1 (SMPTE 314M, converted to 4:2:0 by libswscale) with the frame's
 * field order and sample aspect; the MPEG-2 encoder writes a sequence
 * header with the frame's display aspect at every GOP, and a change of
 * aspect starts a new GOP at once.  No B pictures: every picture leaves
 * with its own frame, none is held back.
 *
 * The sound: libdv reads the frame's audio blocks (32, 44.1 or 48 kHz, two
 * or four channels), libswresample makes 48 kHz stereo, and whole Layer II
 * frames of 1152 samples are encoded as they fill; their time stamps count
 * samples from the stream's start, the pictures' count frames, so sound
 * and picture stay together.  A frame without readable sound gives a
 * frame's worth of silence.
 */
#include "ts_encoder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <libdv/dv.h>

#define DV_BYTES 144000
#define PAL_WIDTH 720
#define PAL_HEIGHT 576
#define FRAME_SAMPLES_48K 1920
#define GOP_PICTURES 12
/* The VBV buffer of MPEG-2 Main Level, in bits. */
#define VBV_BITS 1835008
/* Bytes handed to the protocol at a time: seven TS packets, as receivers
 * and IP switchers expect them in one datagram. */
#define TS_PACKET 188
#define TS_DATAGRAM (7 * TS_PACKET)
#define MUX_DELAY_US 500000
/* The first audio source and source control packs of a frame: in the
 * fourth and fifth audio blocks of its first DIF sequence. */
#define AAUX_SOURCE_AT (80 * 6 + 80 * 16 * 3 + 3)
#define AAUX_SOURCE_CONTROL_AT (80 * 6 + 80 * 16 * 4 + 3)
/* Layer II bitrates of MPEG-1 at 48 kHz, kbit/s. */
static const int mp2_kbps[] = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};

/* ---- device names ---- */

enum value_kind { VALUE_INT, VALUE_BOOL, VALUE_TEXT, VALUE_MODE };

/* One URL option a scheme accepts: its name and the values it may take
 * (a number from low to high, 0 or 1, a text of low to high characters,
 * or an SRT mode).  Anything else is refused at start. */
struct url_option {
    int scheme;
    const char* name;
    value_kind kind;
    long long low;
    long long high;
};

static const url_option url_options[] = {
    {TSENC_URL_UDP, "ttl", VALUE_INT, 0, 255},
    {TSENC_URL_UDP, "pkt_size", VALUE_INT, TS_PACKET, 1472},
    {TSENC_URL_UDP, "localaddr", VALUE_TEXT, 1, 255},
    {TSENC_URL_UDP, "localport", VALUE_INT, 1, 65535},
    {TSENC_URL_UDP, "buffer_size", VALUE_INT, 0, 1 << 30},
    {TSENC_URL_UDP, "bitrate", VALUE_INT, 0, 1000000000},
    {TSENC_URL_UDP, "burst_bits", VALUE_INT, 0, 1000000000},
    {TSENC_URL_UDP, "reuse", VALUE_BOOL, 0, 1},
    {TSENC_URL_UDP, "broadcast", VALUE_BOOL, 0, 1},
    {TSENC_URL_UDP, "connect", VALUE_BOOL, 0, 1},
    {TSENC_URL_SRT, "mode", VALUE_MODE, 0, 0},
    /* SRT takes passphrases of 10 to 79 characters. */
    {TSENC_URL_SRT, "passphrase", VALUE_TEXT, 10, 79},
    {TSENC_URL_SRT, "pbkeylen", VALUE_INT, 16, 32},
    {TSENC_URL_SRT, "latency", VALUE_INT, 0, 60000000},
    {TSENC_URL_SRT, "rcvlatency", VALUE_INT, 0, 60000000},
    {TSENC_URL_SRT, "peerlatency", VALUE_INT, 0, 60000000},
    {TSENC_URL_SRT, "connect_timeout", VALUE_INT, 1, 600000},
    {TSENC_URL_SRT, "listen_timeout", VALUE_INT, -1, 600000000},
    {TSENC_URL_SRT, "timeout", VALUE_INT, -1, 600000000},
    {TSENC_URL_SRT, "streamid", VALUE_TEXT, 1, 512},
    {TSENC_URL_SRT, "maxbw", VALUE_INT, -1, 1000000000},
    {TSENC_URL_SRT, "oheadbw", VALUE_INT, 5, 100},
    {TSENC_URL_SRT, "ipttl", VALUE_INT, 1, 255},
    {TSENC_URL_SRT, "iptos", VALUE_INT, 0, 255},
    {TSENC_URL_SRT, "sndbuf", VALUE_INT, 1, 1 << 30},
    {TSENC_URL_SRT, "tlpktdrop", VALUE_BOOL, 0, 1},
};

static const char* const srt_modes[] = {"caller", "listener", "rendezvous"};

static int refuse(char* why, size_t why_len, const char* fmt, const char* a, const char* b = "")
{
    snprintf(why, why_len, fmt, a, b);
    return TSENC_URL_BAD;
}

/* `text` (of `len` characters) as a whole decimal number in [low, high]. */
static int number_in(const char* text, size_t len, long long low, long long high, long long* value)
{
    char digits[24];
    if (len == 0 || len >= sizeof digits)
        return 0;
    memcpy(digits, text, len);
    digits[len] = '\0';
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(digits, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return 0;
    *value = v;
    return 1;
}

/* Check one "name=value" of the query; "" when it is right, else the refusal
 * in `why`.  Sets *listener for mode=listener. */
static int check_option(int scheme, const char* item, size_t len, int* listener, char* why, size_t why_len)
{
    const char* eq = (const char*)memchr(item, '=', len);
    char name[64] = "";
    size_t name_len = eq ? (size_t)(eq - item) : len;
    snprintf(name, sizeof name, "%.*s", (int)(name_len < sizeof name ? name_len : sizeof name - 1), item);
    const url_option* row = nullptr;
    for (const url_option& o : url_options)
        if (o.scheme == scheme && strlen(o.name) == name_len && strncmp(o.name, item, name_len) == 0)
            row = &o;
    const char* scheme_name = scheme == TSENC_URL_UDP ? "udp" : "srt";
    if (!row)
        return refuse(why, why_len, "'%s' is no %s option", name, scheme_name);
    if (!eq)
        return refuse(why, why_len, "option '%s' has no value%s", name);
    const char* value = eq + 1;
    size_t value_len = len - name_len - 1;
    long long n = 0;
    char range[64];
    switch (row->kind) {
    case VALUE_INT:
        if (number_in(value, value_len, row->low, row->high, &n))
            return 0;
        snprintf(range, sizeof range, "a number from %lld to %lld", row->low, row->high);
        return refuse(why, why_len, "option '%s' must be %s", name, range);
    case VALUE_BOOL:
        if (number_in(value, value_len, 0, 1, &n))
            return 0;
        return refuse(why, why_len, "option '%s' must be 0 or 1%s", name);
    case VALUE_TEXT:
        if ((long long)value_len >= row->low && (long long)value_len <= row->high)
            return 0;
        snprintf(range, sizeof range, "%lld to %lld characters", row->low, row->high);
        return refuse(why, why_len, "option '%s' must be %s", name, range);
    case VALUE_MODE:
        for (const char* mode : srt_modes)
            if (strlen(mode) == value_len && strncmp(mode, value, value_len) == 0) {
                *listener = mode == srt_modes[1];
                return 0;
            }
        return refuse(why, why_len, "option '%s' must be caller, listener or rendezvous%s", name);
    }
    return 0;
}

int tsenc_url_parse(const char* name, tsenc_url* url, char* why, size_t why_len)
{
    const char* sep = strstr(name, "://");
    if (!sep)
        return TSENC_URL_NONE;
    size_t scheme_len = (size_t)(sep - name);
    int scheme = scheme_len == 3 && strncmp(name, "udp", 3) == 0   ? TSENC_URL_UDP
                 : scheme_len == 3 && strncmp(name, "srt", 3) == 0 ? TSENC_URL_SRT
                                                                    : TSENC_URL_BAD;
    if (scheme == TSENC_URL_BAD) {
        char text[32];
        snprintf(text, sizeof text, "%.*s", (int)(scheme_len < 24 ? scheme_len : 24), name);
        return refuse(why, why_len, "unknown scheme '%s://' (udp:// or srt://)%s", text);
    }
    const char* host = sep + 3;
    const char* query = strchr(host, '?');
    const char* end = query ? query : host + strlen(host);
    /* The port follows the last colon; a bracketed IPv6 address keeps its own. */
    const char* bracket = host[0] == '[' ? (const char*)memchr(host, ']', (size_t)(end - host)) : nullptr;
    if (host[0] == '[' && !bracket)
        return refuse(why, why_len, "no ']' after the IPv6 address%s%s", "");
    const char* colon = nullptr;
    for (const char* p = bracket ? bracket : host; p < end; p++)
        if (*p == ':')
            colon = p;
    if (!colon)
        return refuse(why, why_len, "no port (HOST:PORT)%s%s", "");
    long long port = 0;
    if (!number_in(colon + 1, (size_t)(end - colon - 1), 1, 65535, &port)) {
        char text[32];
        snprintf(text, sizeof text, "%.*s", (int)(end - colon - 1 < 24 ? end - colon - 1 : 24), colon + 1);
        return refuse(why, why_len, "port '%s' out of range (1 to 65535)%s", text);
    }
    int listener = 0;
    for (const char* item = query ? query + 1 : end; *item;) {
        const char* amp = strchr(item, '&');
        size_t len = amp ? (size_t)(amp - item) : strlen(item);
        if (len > 0 && check_option(scheme, item, len, &listener, why, why_len) == TSENC_URL_BAD)
            return TSENC_URL_BAD;
        item += len;
        if (*item == '&')
            item++;
    }
    /* A listener may listen on every address; the others need a host. */
    if (colon == host && !listener)
        return refuse(why, why_len, "no host (HOST:PORT; only an srt listener may leave it out)%s%s", "");
    if (url) {
        url->scheme = scheme;
        url->port = (int)port;
        url->listener = listener;
        const char* add = "";
        if (scheme == TSENC_URL_UDP && !strstr(name, "pkt_size="))
            add = query ? "&pkt_size=1316" : "?pkt_size=1316";
        if (snprintf(url->open, sizeof url->open, "%s%s", name, add) >= (int)sizeof url->open)
            return refuse(why, why_len, "the name is too long%s%s", "");
    }
    return scheme;
}

const char* tsenc_settings_refusal(const tsenc_settings* s, char* text, size_t text_len)
{
    /* A rate out of its range is the range check's to refuse. */
    int audio_ok = s->audio_kbps < TSENC_AUDIO_KBPS_MIN || s->audio_kbps > TSENC_AUDIO_KBPS_MAX;
    for (int k : mp2_kbps)
        audio_ok |= k == s->audio_kbps;
    if (!audio_ok) {
        snprintf(text, text_len,
                 "--ts-audio-bitrate=%d is not a Layer II rate (64, 80, 96, 112, 128, 160, 192, 224, 256, 320 or "
                 "384 kbit/s)",
                 s->audio_kbps);
        return text;
    }
    /* The TS, PES and PSI packets cost about a tenth on top of the streams. */
    int needed = (s->video_kbps + s->audio_kbps) * 11 / 10 + 100;
    if (s->mux_kbps != 0 && s->mux_kbps < needed) {
        snprintf(text, text_len, "--ts-mux-rate=%d is too small for the streams (at least %d kbit/s, or 0)",
                 s->mux_kbps, needed);
        return text;
    }
    return nullptr;
}

/* ---- the encoder ---- */

struct tsenc {
    AVCodecContext* decoder;    /* DV video */
    dv_decoder_t* dv;           /* DV audio */
    AVCodecContext* video;      /* MPEG-2 */
    AVCodecContext* audio;      /* Layer II */
    AVFormatContext* mux;       /* MPEG-TS */
    AVStream* video_stream;
    AVStream* audio_stream;
    SwrContext* resample;       /* DV sound to 48 kHz stereo, made for `resample_rate`/`resample_channels` */
    int resample_rate;
    int resample_channels;
    SwsContext* scale;          /* 4:1:1 pictures to 4:2:0 */
    AVAudioFifo* sound;         /* 48 kHz stereo samples not yet encoded */
    AVFrame* picture;           /* the last picture decoded (the one repeated for a frame that does not decode) */
    AVFrame* decoded;
    AVFrame* converted;         /* a picture in 4:2:0 after libswscale */
    AVFrame* audio_frame;       /* one Layer II frame of samples */
    AVPacket* packet;
    uint8_t* dv_copy;           /* the frame with the decoder's padding after it */
    int16_t* dv_sound[4];       /* libdv's channels of one frame */
    AVRational aspect;          /* the sample aspect of the last picture encoded */
    tsenc_write_fn write;
    void* write_opaque;
    tsenc_counts counts;
};

static int write_to_callback(void* opaque, const uint8_t* data, int size)
{
    tsenc* e = (tsenc*)opaque;
    return e->write(e->write_opaque, data, size);
}

#if LIBAVFORMAT_VERSION_MAJOR < 61
/* libavformat before 61 declares the write callback's buffer writable. */
static int write_packet(void* opaque, uint8_t* data, int size)
{
    return write_to_callback(opaque, data, size);
}
#else
static int write_packet(void* opaque, const uint8_t* data, int size)
{
    return write_to_callback(opaque, data, size);
}
#endif

/* Interlaced picture flags, read and written the way the installed library has them. */
static void set_field_order(AVFrame* f, int interlaced, int top_first)
{
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    f->flags = (f->flags & ~(AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST)) |
               (interlaced ? AV_FRAME_FLAG_INTERLACED : 0) | (top_first ? AV_FRAME_FLAG_TOP_FIELD_FIRST : 0);
#else
    f->interlaced_frame = interlaced;
    f->top_field_first = top_first;
#endif
}

static int top_field_first(const AVFrame* f)
{
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100)
    return (f->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0;
#else
    return f->top_field_first;
#endif
}

static int fail(int error, char* why, size_t why_len, const char* what)
{
    char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(error, text, sizeof text);
    snprintf(why, why_len, "%s: %s", what, text);
    return error;
}

static int open_decoders(tsenc* e, char* why, size_t why_len)
{
    const AVCodec* dv = avcodec_find_decoder(AV_CODEC_ID_DVVIDEO);
    e->decoder = dv ? avcodec_alloc_context3(dv) : nullptr;
    if (!e->decoder)
        return fail(AVERROR_DECODER_NOT_FOUND, why, why_len, "DV decoder");
    e->decoder->thread_count = 1;
    int rc = avcodec_open2(e->decoder, dv, nullptr);
    if (rc < 0)
        return fail(rc, why, why_len, "DV decoder");
    e->dv = dv_decoder_new(0, 0, 0);
    if (!e->dv)
        return fail(AVERROR(ENOMEM), why, why_len, "libdv decoder");
    e->dv_copy = (uint8_t*)av_mallocz(DV_BYTES + AV_INPUT_BUFFER_PADDING_SIZE);
    for (auto& channel : e->dv_sound)
        channel = (int16_t*)av_mallocz(DV_AUDIO_MAX_SAMPLES * 2 * sizeof(int16_t));
    if (!e->dv_copy || !e->dv_sound[3])
        return fail(AVERROR(ENOMEM), why, why_len, "DV buffers");
    return 0;
}

static int open_video_encoder(tsenc* e, const tsenc_settings* s, char* why, size_t why_len)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    e->video = c;
    if (!c)
        return fail(AVERROR_ENCODER_NOT_FOUND, why, why_len, "MPEG-2 encoder");
    c->width = PAL_WIDTH;
    c->height = PAL_HEIGHT;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    c->sample_aspect_ratio = AVRational{59, 54};
    c->gop_size = GOP_PICTURES;
    c->max_b_frames = 0;
    c->bit_rate = (int64_t)s->video_kbps * 1000;
    c->rc_min_rate = c->bit_rate;
    c->rc_max_rate = c->bit_rate;
    c->rc_buffer_size = VBV_BITS;
    c->rc_initial_buffer_occupancy = VBV_BITS * 3 / 4;
    /* Low delay: without B pictures each picture leaves as it is coded. */
    c->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME | AV_CODEC_FLAG_CLOSED_GOP |
                AV_CODEC_FLAG_LOW_DELAY;
    c->field_order = AV_FIELD_BB;
    c->profile = FF_PROFILE_MPEG2_MAIN;
    c->level = 8; /* Main Level */
    c->thread_count = 1;
    /* Closed GOPs of a fixed length: no GOP started by a change of scene. */
    av_opt_set_int(c->priv_data, "sc_threshold", 1000000000, 0);
    int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0)
        return fail(rc, why, why_len, "MPEG-2 encoder");
    e->aspect = c->sample_aspect_ratio;
    return 0;
}

static int open_audio_encoder(tsenc* e, const tsenc_settings* s, char* why, size_t why_len)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP2);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    e->audio = c;
    if (!c)
        return fail(AVERROR_ENCODER_NOT_FOUND, why, why_len, "Layer II encoder");
    c->sample_rate = 48000;
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&c->ch_layout, &stereo);
    c->bit_rate = (int64_t)s->audio_kbps * 1000;
    c->time_base = AVRational{1, 48000};
    int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0)
        return fail(rc, why, why_len, "Layer II encoder");
    e->sound = av_audio_fifo_alloc(AV_SAMPLE_FMT_S16, 2, 4 * FRAME_SAMPLES_48K);
    e->audio_frame = av_frame_alloc();
    if (!e->sound || !e->audio_frame)
        return fail(AVERROR(ENOMEM), why, why_len, "Layer II encoder");
    e->audio_frame->nb_samples = c->frame_size;
    e->audio_frame->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_copy(&e->audio_frame->ch_layout, &stereo);
    e->audio_frame->sample_rate = 48000;
    rc = av_frame_get_buffer(e->audio_frame, 0);
    return rc < 0 ? fail(rc, why, why_len, "Layer II encoder") : 0;
}

static int open_mux(tsenc* e, const tsenc_settings* s, const char* url, const tsenc_interrupt* interrupt,
                    char* why, size_t why_len)
{
    int rc = avformat_alloc_output_context2(&e->mux, nullptr, "mpegts", nullptr);
    if (rc < 0)
        return fail(rc, why, why_len, "MPEG-TS muxer");
    /* Time stamps run this far ahead of the clock reference: the room a
     * receiver's decoder buffer needs for a full VBV buffer at the lowest rate. */
    e->mux->max_delay = MUX_DELAY_US;
    /* Layer II's first packet starts before zero (its encoder delay), which
     * the delay above absorbs; no shift of one stream against the other. */
    e->mux->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    if (interrupt) {
        e->mux->interrupt_callback.callback = interrupt->interrupted;
        e->mux->interrupt_callback.opaque = interrupt->opaque;
    }
    e->video_stream = avformat_new_stream(e->mux, nullptr);
    e->audio_stream = avformat_new_stream(e->mux, nullptr);
    if (!e->video_stream || !e->audio_stream)
        return fail(AVERROR(ENOMEM), why, why_len, "MPEG-TS muxer");
    avcodec_parameters_from_context(e->video_stream->codecpar, e->video);
    avcodec_parameters_from_context(e->audio_stream->codecpar, e->audio);
    e->video_stream->time_base = e->video->time_base;
    e->audio_stream->time_base = e->audio->time_base;
    char name[32];
    snprintf(name, sizeof name, "korvane%d", s->service_no);
    av_dict_set(&e->mux->metadata, "service_name", name, 0);
    av_dict_set(&e->mux->metadata, "service_provider", "korvane", 0);

    if (e->write) {
        uint8_t* buffer = (uint8_t*)av_malloc(TS_DATAGRAM);
        e->mux->pb = buffer ? avio_alloc_context(buffer, TS_DATAGRAM, 1, e, nullptr, write_packet, nullptr) : nullptr;
        if (!e->mux->pb) {
            av_free(buffer);
            return fail(AVERROR(ENOMEM), why, why_len, "MPEG-TS output");
        }
    } else {
        rc = avio_open2(&e->mux->pb, url, AVIO_FLAG_WRITE, &e->mux->interrupt_callback, nullptr);
        if (rc < 0)
            return fail(rc, why, why_len, "open");
    }
    AVDictionary* options = nullptr;
    if (s->mux_kbps > 0)
        av_dict_set_int(&options, "muxrate", (int64_t)s->mux_kbps * 1000, 0);
    rc = avformat_write_header(e->mux, &options);
    av_dict_free(&options);
    if (rc < 0)
        return fail(rc, why, why_len, "MPEG-TS header");
    avio_flush(e->mux->pb);
    return 0;
}

/* The picture shown before the first frame decodes: black, 4:3, bottom
 * field first. */
static int make_black_picture(tsenc* e)
{
    AVFrame* f = e->picture;
    f->format = AV_PIX_FMT_YUV420P;
    f->width = PAL_WIDTH;
    f->height = PAL_HEIGHT;
    int rc = av_frame_get_buffer(f, 0);
    if (rc < 0)
        return rc;
    for (int y = 0; y < PAL_HEIGHT; y++)
        memset(f->data[0] + y * f->linesize[0], 16, PAL_WIDTH);
    for (int plane = 1; plane < 3; plane++)
        for (int y = 0; y < PAL_HEIGHT / 2; y++)
            memset(f->data[plane] + y * f->linesize[plane], 128, PAL_WIDTH / 2);
    f->sample_aspect_ratio = AVRational{59, 54};
    set_field_order(f, 1, 0);
    return 0;
}

tsenc* tsenc_open(const tsenc_settings* s, const char* open_url, tsenc_write_fn write, void* write_opaque,
                  const tsenc_interrupt* interrupt, int* error, char* why, size_t why_len)
{
    tsenc* e = (tsenc*)calloc(1, sizeof *e);
    if (!e) {
        *error = AVERROR(ENOMEM);
        snprintf(why, why_len, "out of memory");
        return nullptr;
    }
    e->write = write;
    e->write_opaque = write_opaque;
    e->picture = av_frame_alloc();
    e->decoded = av_frame_alloc();
    e->packet = av_packet_alloc();
    int rc = !e->picture || !e->decoded || !e->packet ? fail(AVERROR(ENOMEM), why, why_len, "frames") : 0;
    if (rc == 0)
        rc = open_decoders(e, why, why_len);
    if (rc == 0)
        rc = open_video_encoder(e, s, why, why_len);
    if (rc == 0)
        rc = open_audio_encoder(e, s, why, why_len);
    if (rc == 0 && (rc = make_black_picture(e)) < 0)
        fail(rc, why, why_len, "black picture");
    if (rc == 0)
        rc = open_mux(e, s, open_url, interrupt, why, why_len);
    if (rc < 0) {
        *error = rc;
        tsenc_close(e);
        return nullptr;
    }
    *error = 0;
    return e;
}

/* A 4:1:1 picture as the encoder takes it; null for a picture of another
 * size (a 525/60 frame is no frame of this stream). */
static AVFrame* as_420(tsenc* e, AVFrame* in)
{
    if (in->width != PAL_WIDTH || in->height != PAL_HEIGHT)
        return nullptr;
    if (in->format == AV_PIX_FMT_YUV420P)
        return in;
    e->scale = sws_getCachedContext(e->scale, in->width, in->height, (AVPixelFormat)in->format, PAL_WIDTH,
                                    PAL_HEIGHT, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!e->converted)
        e->converted = av_frame_alloc();
    if (!e->scale || !e->converted)
        return nullptr;
    av_frame_unref(e->converted);
    e->converted->format = AV_PIX_FMT_YUV420P;
    e->converted->width = PAL_WIDTH;
    e->converted->height = PAL_HEIGHT;
    if (av_frame_get_buffer(e->converted, 0) < 0 ||
        sws_scale(e->scale, in->data, in->linesize, 0, in->height, e->converted->data, e->converted->linesize) <= 0)
        return nullptr;
    av_frame_copy_props(e->converted, in);
    return e->converted;
}

/* Decode the frame's picture into e->picture; 0 when it did not decode
 * (e->picture keeps the last one). */
static int decode_picture(tsenc* e)
{
    AVPacket* p = e->packet;
    av_packet_unref(p);
    p->data = e->dv_copy;
    p->size = DV_BYTES;
    int rc = avcodec_send_packet(e->decoder, p);
    p->data = nullptr;
    p->size = 0;
    if (rc < 0)
        return 0;
    av_frame_unref(e->decoded);
    if (avcodec_receive_frame(e->decoder, e->decoded) < 0)
        return 0;
    AVFrame* picture = as_420(e, e->decoded);
    if (!picture)
        return 0;
    if (picture->sample_aspect_ratio.num == 0)
        picture->sample_aspect_ratio = e->decoder->sample_aspect_ratio;
    av_frame_unref(e->picture);
    av_frame_move_ref(e->picture, picture);
    return 1;
}

/* The frame's sound as 48 kHz stereo into the FIFO; silence when it has
 * none that can be read. */
static void take_sound(tsenc* e, int decoded)
{
    dv_decoder_t* dv = e->dv;
    int samples = 0;
    /* libdv complains on standard error about a frame without sound, so
     * only a frame with its audio source packs is given to it. */
    const uint8_t* f = e->dv_copy;
    bool has_packs = f[AAUX_SOURCE_AT] == 0x50 && f[AAUX_SOURCE_CONTROL_AT] == 0x51;
    if (decoded && has_packs && dv_parse_header(dv, e->dv_copy) >= 0 && dv->audio->num_channels >= 2 &&
        dv->audio->samples_this_frame > 0 && dv->audio->samples_this_frame <= DV_AUDIO_MAX_SAMPLES &&
        dv_decode_full_audio(dv, e->dv_copy, e->dv_sound))
        samples = dv->audio->samples_this_frame;
    if (samples == 0) {
        int16_t silence[FRAME_SAMPLES_48K * 2] = {};
        void* planes[1] = {silence};
        av_audio_fifo_write(e->sound, planes, FRAME_SAMPLES_48K);
        return;
    }
    int rate = dv->audio->frequency;
    /* Four channels are two stereo pairs: the first pair goes on air. */
    int channels = 2;
    if (!e->resample || rate != e->resample_rate || channels != e->resample_channels) {
        swr_free(&e->resample);
        AVChannelLayout in_layout, stereo = AV_CHANNEL_LAYOUT_STEREO;
        av_channel_layout_default(&in_layout, channels);
        if (swr_alloc_set_opts2(&e->resample, &stereo, AV_SAMPLE_FMT_S16, 48000, &in_layout, AV_SAMPLE_FMT_S16P,
                                rate, 0, nullptr) < 0 ||
            swr_init(e->resample) < 0) {
            swr_free(&e->resample);
        }
        av_channel_layout_uninit(&in_layout);
        e->resample_rate = rate;
        e->resample_channels = channels;
    }
    int16_t out[DV_AUDIO_MAX_SAMPLES * 2 * 2];
    uint8_t* out_planes[1] = {(uint8_t*)out};
    const uint8_t* in_planes[2] = {(const uint8_t*)e->dv_sound[0], (const uint8_t*)e->dv_sound[1]};
    int got = e->resample ? swr_convert(e->resample, out_planes, DV_AUDIO_MAX_SAMPLES * 2, in_planes, samples) : -1;
    if (got < 0) {
        memset(out, 0, sizeof out);
        got = FRAME_SAMPLES_48K;
    }
    void* planes[1] = {out};
    av_audio_fifo_write(e->sound, planes, got);
}

/* Write every packet the encoder `c` has ready into `stream`. */
static int drain(tsenc* e, AVCodecContext* c, AVStream* stream)
{
    for (;;) {
        int rc = avcodec_receive_packet(c, e->packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return 0;
        if (rc < 0)
            return rc;
        if (c == e->video)
            e->counts.pictures++;
        av_packet_rescale_ts(e->packet, c->time_base, stream->time_base);
        e->packet->stream_index = stream->index;
        rc = av_write_frame(e->mux, e->packet);
        av_packet_unref(e->packet);
        if (rc < 0)
            return rc;
    }
}

static int encode_picture(tsenc* e, int64_t pts)
{
    AVFrame* f = av_frame_clone(e->picture);
    if (!f)
        return AVERROR(ENOMEM);
    AVRational aspect = f->sample_aspect_ratio;
    f->pts = pts;
    f->pict_type = AV_PICTURE_TYPE_NONE;
    if (aspect.num > 0 && av_cmp_q(aspect, e->aspect) != 0) {
        /* The new aspect goes into the sequence header of a new GOP. */
        e->video->sample_aspect_ratio = aspect;
        e->aspect = aspect;
        f->pict_type = AV_PICTURE_TYPE_I;
    }
    set_field_order(f, 1, top_field_first(e->picture));
    int rc = avcodec_send_frame(e->video, f);
    av_frame_free(&f);
    return rc < 0 ? rc : drain(e, e->video, e->video_stream);
}

static int encode_sound(tsenc* e)
{
    int frame_size = e->audio->frame_size;
    while (av_audio_fifo_size(e->sound) >= frame_size) {
        int rc = av_frame_make_writable(e->audio_frame);
        if (rc < 0)
            return rc;
        av_audio_fifo_read(e->sound, (void**)e->audio_frame->data, frame_size);
        e->audio_frame->pts = e->counts.audio_samples;
        e->counts.audio_samples += frame_size;
        rc = avcodec_send_frame(e->audio, e->audio_frame);
        if (rc < 0 || (rc = drain(e, e->audio, e->audio_stream)) < 0)
            return rc;
    }
    return 0;
}

int tsenc_frame(tsenc* e, const unsigned char* dv)
{
    memcpy(e->dv_copy, dv, DV_BYTES);
    int64_t pts = e->counts.frames++;
    int decoded = decode_picture(e);
    if (!decoded)
        e->counts.undecodable++;
    take_sound(e, decoded);
    int64_t bytes_before = avio_tell(e->mux->pb);
    int rc = encode_picture(e, pts);
    if (rc == 0)
        rc = encode_sound(e);
    if (rc == 0) {
        avio_flush(e->mux->pb);
        rc = e->mux->pb->error;
    }
    e->counts.bytes += avio_tell(e->mux->pb) - bytes_before;
    return rc < 0 ? rc : 0;
}

void tsenc_get_counts(const tsenc* e, tsenc_counts* counts)
{
    *counts = e->counts;
}

void tsenc_close(tsenc* e)
{
    if (!e)
        return;
    if (e->mux) {
        if (e->mux->pb) {
            if (e->write) {
                avio_flush(e->mux->pb);
                av_freep(&e->mux->pb->buffer);
                avio_context_free(&e->mux->pb);
            } else {
                avio_closep(&e->mux->pb);
            }
        }
        avformat_free_context(e->mux);
    }
    avcodec_free_context(&e->decoder);
    avcodec_free_context(&e->video);
    avcodec_free_context(&e->audio);
    if (e->dv)
        dv_decoder_free(e->dv);
    swr_free(&e->resample);
    sws_freeContext(e->scale);
    if (e->sound)
        av_audio_fifo_free(e->sound);
    av_frame_free(&e->picture);
    av_frame_free(&e->decoded);
    av_frame_free(&e->converted);
    av_frame_free(&e->audio_frame);
    av_packet_free(&e->packet);
    av_free(e->dv_copy);
    for (auto& channel : e->dv_sound)
        av_free(channel);
    free(e);
}
