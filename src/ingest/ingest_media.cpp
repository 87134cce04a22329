/*
 * ingest_media.cpp -- decoding and conversion of an input (see
 * ingest_media.h): libavformat reads, libavcodec decodes, a libavfilter
 * graph scales, pads, converts the frame rate and sets the field order,
 * libswresample makes 48 kHz stereo.  Runs in korvane-ingest's main thread.
 */
#include "ingest_media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#define OUT_RATE 48000
#define OUT_WIDTH 720
#define OUT_HEIGHT 576

// One input on its way through conversion. ingest_media_step pushes one packet at a time into the
// decoders; pictures then wait in the filter graph until ingest_media_picture pulls them, and
// sound collects in `sound` until ingest_media_sound_consume removes it. The struct owns every
// libav object it points to, and pointers not yet set stay null, which lets ingest_media_close
// take a half-opened one.
struct ingest_media {
    ingest_media_info info;
    AVFormatContext* format;
    int video_index, audio_index;
    AVCodecContext* video_dec;
    AVCodecContext* audio_dec;
    AVPacket* packet;
    AVFrame* frame;
    int pictures_wanted;
    int aspect_asked;
    int ended;            /* the demuxer reached its end and decoders are flushed */

    /* Pictures: the graph is built on the first decoded picture, which
     * tells whether the source is interlaced. */
    AVFilterGraph* graph;
    // Both ends belong to `graph` and go when it is freed, so they are never freed on their own.
    AVFilterContext* src;
    AVFilterContext* sink;
    int graph_failed;
    // Also the position noted with each decode error: errors are placed by pictures handed out so
    // far, not by source picture.
    uint32_t pictures_out;
    int64_t end_pts;      /* where the last picture ends, in the stream's time base */

    /* Sound. */
    SwrContext* swr;
    // The input format `swr` was set up for; a sound frame that differs from it makes a new
    // resampler.
    int swr_rate, swr_format;
    AVChannelLayout swr_layout;
    int64_t video_start;  /* the first picture's time, in AV_TIME_BASE units */
    int sound_started;
    int64_t skip_samples; /* sound before the first picture still to drop */
    // Interleaved stereo at OUT_RATE, two floats to a sample frame.
    std::vector<float> sound;
    std::vector<float> convert_buf;

    // Values of pictures_out when an error was met, for picture and sound alike. The same value
    // can appear several times.
    std::vector<uint32_t> decode_errors;
    int64_t last_pts_us;  /* of the last packet read, for progress */
};

// `format` must hold exactly one %s for `detail`. A text too long for the buffer is cut, still
// with its terminating zero.
static void say(char* why, size_t len, const char* format, const char* detail)
{
    if (why && len)
        snprintf(why, len, format, detail);
}

static std::string error_text(int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(err, text, sizeof text);
    return text;
}

/* ---- Opening ----------------------------------------------------------- */

static AVCodecContext* open_decoder(AVStream* st, int threads)
{
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c)
        return nullptr;
    if (avcodec_parameters_to_context(c, st->codecpar) < 0) {
        avcodec_free_context(&c);
        return nullptr;
    }
    // Tells the decoder the unit of the packet timestamps, which it needs when it works out times
    // itself.
    c->pkt_timebase = st->time_base;
    // 0 lets libavcodec choose the number of threads (the picture's decoder); the sound's decoder
    // is opened with 1.
    c->thread_count = threads;
    // Freeing also sets `c` to null, so the return below serves success and failure.
    if (avcodec_open2(c, codec, nullptr) < 0)
        avcodec_free_context(&c);
    return c;
}

/* The source's display aspect: its size times its pixel aspect. */
static double source_dar(const AVCodecParameters* p, AVRational sar)
{
    // An unknown aspect comes as 0/1, so each candidate is tested before use: the caller's, then
    // the codec parameters', then square pixels.
    if (sar.num <= 0 || sar.den <= 0)
        sar = p->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0)
        sar = AVRational{1, 1};
    // 720x576 with pixels of 64/45 gives 720 * 64 / 45 / 576 = 1.778, which is 16:9.
    return p->height > 0 ? (double)p->width * sar.num / sar.den / p->height : 4.0 / 3.0;
}

// Works from the stream parameters alone, before a decoder is open. The frame rate, aspect and
// video_start set here steer the filter chain and the placing of the sound later.
static void describe(ingest_media* m)
{
    ingest_media_info& info = m->info;
    AVStream* v = m->format->streams[m->video_index];
    // The average rate comes first; 25 stands in when neither rate is usable. picture_chain
    // chooses between its two conversions by this value.
    AVRational rate = v->avg_frame_rate.num > 0 ? v->avg_frame_rate : v->r_frame_rate;
    info.frame_rate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 25.0;
    info.width = v->codecpar->width;
    info.height = v->codecpar->height;
    snprintf(info.video_codec, sizeof info.video_codec, "%s", avcodec_get_name(v->codecpar->codec_id));
    if (v->duration > 0)
        info.duration = (double)v->duration * av_q2d(v->time_base);
    else if (m->format->duration > 0)
        info.duration = (double)m->format->duration / AV_TIME_BASE;
    // The limit of 1.555 below is midway between the two shapes. 720x480 with square pixels gives
    // 1.5 and so counts as 4:3.
    double dar = source_dar(v->codecpar, v->sample_aspect_ratio);
    /* Between 4:3 (1.33) and 16:9 (1.78), the nearer one. */
    info.aspect = m->aspect_asked != INGEST_ASPECT_AUTO ? m->aspect_asked
                  : dar > 1.555                         ? INGEST_ASPECT_16_9
                                                        : INGEST_ASPECT_4_3;
    // Zero of the common clock: sound placement and progress are both measured from here.
    m->video_start = v->start_time != AV_NOPTS_VALUE ? av_rescale_q(v->start_time, v->time_base, AV_TIME_BASE_Q) : 0;
    if (m->audio_index >= 0) {
        AVCodecParameters* a = m->format->streams[m->audio_index]->codecpar;
        info.has_audio = 1;
        info.audio_rate = a->sample_rate;
        av_channel_layout_describe(&a->ch_layout, info.audio_layout, sizeof info.audio_layout);
    }
}

// With `pictures` 0 the sound alone is decoded, yet a video stream is still required, since
// describe reads its times and size. On failure `why` is filled, what was opened is released and
// null is returned.
ingest_media* ingest_media_open(const char* path, int pictures, int aspect, char* why, size_t why_len)
{
    ingest_media* m = new ingest_media();
    m->video_index = m->audio_index = -1;
    m->pictures_wanted = pictures;
    m->aspect_asked = aspect;
    m->last_pts_us = -1;
    int err = avformat_open_input(&m->format, path, nullptr, nullptr);
    if (err < 0) {
        say(why, why_len, "not a media file that can be read (%s)", error_text(err).c_str());
        // avformat_open_input has already freed its context on failure, so there is nothing else
        // to close.
        delete m;
        return nullptr;
    }
    /* Text files open as pictures of their characters: no programme. */
    if (!strcmp(m->format->iformat->name, "tty")) {
        say(why, why_len, "not a media file that can be read (%s)", "text");
        ingest_media_close(m);
        return nullptr;
    }
    // Reads some packets ahead to learn parameters that the header may lack; describe depends on
    // them.
    err = avformat_find_stream_info(m->format, nullptr);
    if (err < 0) {
        say(why, why_len, "not a media file that can be read (%s)", error_text(err).c_str());
        ingest_media_close(m);
        return nullptr;
    }
    m->video_index = av_find_best_stream(m->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    /* A still image attached as cover art is no programme. */
    if (m->video_index >= 0 && (m->format->streams[m->video_index]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        m->video_index = -1;
    if (m->video_index < 0) {
        say(why, why_len, "%s", "no video stream");
        ingest_media_close(m);
        return nullptr;
    }
    // Naming the video stream as the related one prefers sound from the same programme in a file
    // that carries several.
    m->audio_index = av_find_best_stream(m->format, AVMEDIA_TYPE_AUDIO, -1, m->video_index, nullptr, 0);
    // "Not found" is a negative error code of another value; the rest of the code tests against
    // one marker.
    if (m->audio_index < 0)
        m->audio_index = -1;
    describe(m);

    // Discarded streams are dropped by the demuxer, which saves reading and parsing them. Without
    // `pictures` the video stream is among them.
    for (unsigned i = 0; i < m->format->nb_streams; i++)
        m->format->streams[i]->discard =
            ((int)i == m->video_index && pictures) || (int)i == m->audio_index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    if (pictures) {
        m->video_dec = open_decoder(m->format->streams[m->video_index], 0);
        if (!m->video_dec) {
            say(why, why_len, "no decoder for its video (%s)", m->info.video_codec);
            ingest_media_close(m);
            return nullptr;
        }
    }
    if (m->audio_index >= 0) {
        m->audio_dec = open_decoder(m->format->streams[m->audio_index], 1);
        if (!m->audio_dec) { /* the picture still converts, silent */
            m->audio_index = -1;
            m->info.has_audio = 0;
        }
    }
    // One packet and one frame serve the whole clip; they are unreferenced after each use.
    m->packet = av_packet_alloc();
    m->frame = av_frame_alloc();
    if (!m->packet || !m->frame) {
        say(why, why_len, "%s", "out of memory");
        ingest_media_close(m);
        return nullptr;
    }
    return m;
}

void ingest_media_close(ingest_media* m)
{
    if (!m)
        return;
    // These calls accept a null object, so this works at whatever point ingest_media_open gave up.
    avfilter_graph_free(&m->graph);
    swr_free(&m->swr);
    av_channel_layout_uninit(&m->swr_layout);
    avcodec_free_context(&m->video_dec);
    avcodec_free_context(&m->audio_dec);
    av_packet_free(&m->packet);
    av_frame_free(&m->frame);
    avformat_close_input(&m->format);
    delete m;
}

const ingest_media_info* ingest_media_describe(const ingest_media* m)
{
    // Points into `m`, so it is valid until ingest_media_close.
    return &m->info;
}

/* ---- Pictures ---------------------------------------------------------- */

/* The pixel aspect of the picture `f`: the container's where it gives
 * one (many codecs carry none in their pictures, and a container's
 * overrides a codec's, as players show it), else the picture's, else
 * square. */
static AVRational picture_sar(const ingest_media* m, const AVFrame* f)
{
    AVRational sar = av_guess_sample_aspect_ratio(m->format, m->format->streams[m->video_index], (AVFrame*)f);
    return sar.num > 0 && sar.den > 0 ? sar : AVRational{1, 1};
}

/* The filter chain for a source whose first picture is `f`. */
static std::string picture_chain(const ingest_media* m, const AVFrame* f)
{
    AVStream* v = m->format->streams[m->video_index];
    AVRational sar = picture_sar(m, f);
    double dar = source_dar(v->codecpar, sar);
    // The decoded size takes precedence over the one in the stream parameters.
    if (f->width > 0 && f->height > 0)
        dar = (double)f->width * sar.num / sar.den / f->height;
    int wide = m->info.aspect == INGEST_ASPECT_16_9;
    double target = wide ? 16.0 / 9.0 : 4.0 / 3.0;
    /* The picture fills the frame one way and is centred the other; field
     * lines stay paired (even heights and offsets). */
    int w = OUT_WIDTH, h = OUT_HEIGHT;
    // Within 1% of the target the picture is stretched to the full frame instead of getting thin
    // bars. A 16:9 source in a 4:3 frame: 576 * 1.333 / 1.778 = 432 lines. A 4:3 source in a 16:9
    // frame: 720 * 0.75 = 540 columns.
    if (dar > target * 1.01)
        h = (int)lround(OUT_HEIGHT * target / dar / 4) * 4;
    else if (dar < target / 1.01)
        w = (int)lround(OUT_WIDTH * dar / target / 4) * 4;
    // A very long or very tall picture could round to 0, which the scale filter reads as "keep the
    // input size".
    w = w < 16 ? 16 : w;
    h = h < 16 ? 16 : h;
    int x = (OUT_WIDTH - w) / 4 * 2, y = (OUT_HEIGHT - h) / 4 * 2;
    // The first picture's flag or the codec's declared field order is enough, as a stream may
    // carry just one of them.
    int interlaced = f->interlaced_frame || m->video_dec->field_order == AV_FIELD_TT ||
                     m->video_dec->field_order == AV_FIELD_BB || m->video_dec->field_order == AV_FIELD_TB ||
                     m->video_dec->field_order == AV_FIELD_BT;
    // 25 pictures a second keep their own fields; rates such as 23.976, 29.97 or 50 take the other
    // path, where new fields are made.
    int keep = fabs(m->info.frame_rate - 25.0) < 0.05;
    // Field-wise scaling is asked for only when the source's fields are kept. On the other path
    // bwdif has already turned them into whole pictures.
    char pad[96], scale[96];
    /* The scaler cuts the picture into slices on every core: each output
     * line depends on input lines only, so the result is the same. */
    snprintf(scale, sizeof scale, "scale=%d:%d:interl=%d:flags=bicubic:threads=0", w, h, keep && interlaced ? 1 : 0);
    snprintf(pad, sizeof pad, "pad=%d:%d:%d:%d:black", OUT_WIDTH, OUT_HEIGHT, x, y);
    std::string chain;
    if (keep) {
        // fps comes first to even out the timing by repeating or dropping pictures. fieldorder
        // then changes a top-field-first picture to bottom first.
        chain = "fps=25," + std::string(scale) + "," + pad;
        if (interlaced)
            chain += ",fieldorder=bff";
    } else {
        if (interlaced)
            chain = "bwdif=mode=send_field:parity=auto:deint=all,";
        // bwdif gives one picture per field, so 29.97 interlaced becomes 59.94 a second; fps
        // brings that to 50, and tinterlace weaves pairs into 25 frames, the earlier picture
        // giving the bottom lines. Scaling must precede the weave, or lines from two moments would
        // blend. cvlpf softens vertically against flicker.
        chain += std::string(scale) + "," + pad + ",fps=50,tinterlace=mode=interleave_bottom:flags=cvlpf";
    }
    // Pixel aspect of the full padded frame: 720/576 * 64/45 = 16/9, and 720/576 * 16/15 = 4/3.
    chain += wide ? ",setsar=64/45" : ",setsar=16/15";
    chain += ",format=yuv420p";
    return chain;
}

static int build_graph(ingest_media* m, const AVFrame* f)
{
    // Returns 0 on failure and leaves the partly built graph for picture_decoded to free.
    m->graph = avfilter_graph_alloc();
    if (!m->graph)
        return 0;
    /* Slice threads on every core for the filters that have them (the
     * deinterlacer); slices give the same pictures as one thread. */
    m->graph->nb_threads = 0;
    AVStream* v = m->format->streams[m->video_index];
    AVRational sar = picture_sar(m, f);
    char args[256];
    // The source is described by the first decoded picture. Its time base is the stream's, so
    // picture timestamps and end_pts go in without conversion.
    snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", f->width, f->height,
             f->format, v->time_base.num, v->time_base.den, sar.num, sar.den);
    if (avfilter_graph_create_filter(&m->src, avfilter_get_by_name("buffer"), "in", args, nullptr, m->graph) < 0 ||
        avfilter_graph_create_filter(&m->sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                     m->graph) < 0)
        return 0;
    // The names are seen from outside the chain: the source's output "in" feeds the chain's open
    // input, and the chain's open output feeds the sink's input "out".
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    int ok = outputs && inputs;
    if (ok) {
        outputs->name = av_strdup("in");
        outputs->filter_ctx = m->src;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = m->sink;
        std::string chain = picture_chain(m, f);
        ok = avfilter_graph_parse_ptr(m->graph, chain.c_str(), &inputs, &outputs, nullptr) >= 0 &&
             avfilter_graph_config(m->graph, nullptr) >= 0;
    }
    // Parsing updates both lists to what is still unlinked, so they are freed on success and
    // failure alike.
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    return ok;
}

static void picture_decoded(ingest_media* m, AVFrame* f)
{
    // Noted before the graph is looked at, so a damaged picture counts even when there is no
    // graph.
    if (f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT))
        m->decode_errors.push_back(m->pictures_out);
    // One attempt per clip: after a failure the pictures are dropped while the sound goes on.
    if (!m->graph && !m->graph_failed && !build_graph(m, f)) {
        m->graph_failed = 1;
        avfilter_graph_free(&m->graph);
    }
    if (!m->graph)
        return;
    // The graph times pictures by `pts`; the decoder's best estimate also covers pictures whose
    // container gave none.
    f->pts = f->best_effort_timestamp;
    if (f->pts != AV_NOPTS_VALUE) {
        AVStream* v = m->format->streams[m->video_index];
        // Without a stated duration, one period of the frame rate is used: at 25 a second in a
        // 1/90000 time base, 3600. The rate goes through thousandths to keep fractions such as
        // 29.97.
        int64_t length = f->pkt_duration > 0 ? f->pkt_duration
                                             : av_rescale_q(1, av_inv_q(AVRational{(int)lround(m->info.frame_rate * 1000), 1000}),
                                                            v->time_base);
        m->end_pts = f->pts + length;
    }
    // The graph takes its own reference, so the frame stays with drain, which releases it.
    if (av_buffersrc_add_frame_flags(m->src, f, AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
        m->decode_errors.push_back(m->pictures_out);
}

AVFrame* ingest_media_picture(ingest_media* m)
{
    // Null means nothing is ready now: before the end of the input, further steps may bring more.
    // A returned frame belongs to the caller. Pull until null after a step, since one packet can
    // release several pictures.
    if (!m->graph)
        return nullptr;
    AVFrame* out = av_frame_alloc();
    if (!out)
        return nullptr;
    if (av_buffersink_get_frame(m->sink, out) < 0) {
        av_frame_free(&out);
        return nullptr;
    }
    m->pictures_out++;
    return out;
}

/* ---- Sound ------------------------------------------------------------- */

static int setup_resampler(ingest_media* m, const AVFrame* f)
{
    swr_free(&m->swr);
    AVChannelLayout in_layout;
    // A frame without a usable layout gets the default one for its channel count, or stereo when
    // it has no count.
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&f->ch_layout) == 0)
        av_channel_layout_default(&in_layout, f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : 2);
    else if (av_channel_layout_copy(&in_layout, &f->ch_layout) < 0)
        return 0;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    int err = swr_alloc_set_opts2(&m->swr, &stereo, AV_SAMPLE_FMT_FLT, OUT_RATE, &in_layout,
                                  (AVSampleFormat)f->format, f->sample_rate, 0, nullptr);
    if (err >= 0) {
        /* ITU-R BS.775 fold-down: centre and surrounds at -3 dB, no LFE. */
        av_opt_set_double(m->swr, "center_mix_level", M_SQRT1_2, 0);
        // The mix levels take effect in swr_init, so they have to be set between allocation and
        // that call.
        av_opt_set_double(m->swr, "surround_mix_level", M_SQRT1_2, 0);
        av_opt_set_double(m->swr, "lfe_mix_level", 0.0, 0);
        err = swr_init(m->swr);
    }
    av_channel_layout_uninit(&m->swr_layout);
    // Keeps the frame's own layout, not the default put in its place. sound_decoded compares
    // frames with this one, and a substitute would differ every time and rebuild the resampler for
    // each frame.
    av_channel_layout_copy(&m->swr_layout, &f->ch_layout);
    av_channel_layout_uninit(&in_layout);
    m->swr_rate = f->sample_rate;
    m->swr_format = f->format;
    // A null `swr` makes the next sound frame try the setup again.
    if (err < 0)
        swr_free(&m->swr);
    return m->swr != nullptr;
}

/* Append converted samples, dropping what lies before the first picture. */
static void sound_append(ingest_media* m, const float* s, int count)
{
    // Counts are sample frames, hence the factor 2 on the pointer. With 1500 to skip and blocks of
    // 1024, the first block goes entirely, the second loses 476 and 548 are kept.
    if (m->skip_samples > 0) {
        int drop = m->skip_samples < count ? (int)m->skip_samples : count;
        m->skip_samples -= drop;
        s += 2 * drop;
        count -= drop;
    }
    m->sound.insert(m->sound.end(), s, s + 2 * (size_t)count);
}

/* The first sound's place against the first picture: silence before
 * sound that starts later, a cut of sound that starts earlier. */
static void sound_start(ingest_media* m, const AVFrame* f)
{
    // Set before the timestamp is looked at, so placement happens once. Sound without a timestamp
    // starts together with the picture.
    m->sound_started = 1;
    AVStream* a = m->format->streams[m->audio_index];
    int64_t pts = f->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE)
        return;
    int64_t at = av_rescale_q(pts, a->time_base, AV_TIME_BASE_Q) - m->video_start;
    // Sound 0.5 s late gives 24000 sample frames of silence; sound 20 ms early gives -960, so 960
    // are skipped.
    int64_t samples = av_rescale(at, OUT_RATE, AV_TIME_BASE);
    if (samples > 0)
        m->sound.insert(m->sound.end(), 2 * (size_t)samples, 0.0f);
    else
        m->skip_samples = -samples;
}

static void sound_decoded(ingest_media* m, AVFrame* f)
{
    if (f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT))
        m->decode_errors.push_back(m->pictures_out);
    if (!m->sound_started)
        sound_start(m, f);
    if (!m->swr || f->sample_rate != m->swr_rate || f->format != m->swr_format ||
        av_channel_layout_compare(&f->ch_layout, &m->swr_layout) != 0) {
        if (!setup_resampler(m, f))
            return;
    }
    // An upper bound that includes what the resampler still holds; the count really written is
    // `got`.
    int room = swr_get_out_samples(m->swr, f->nb_samples);
    if (room <= 0)
        return;
    m->convert_buf.resize(2 * (size_t)room);
    uint8_t* out[1] = {(uint8_t*)m->convert_buf.data()};
    int got = swr_convert(m->swr, out, room, (const uint8_t**)f->extended_data, f->nb_samples);
    if (got > 0)
        sound_append(m, m->convert_buf.data(), got);
}

static void sound_flush(ingest_media* m)
{
    // No resampler means no sound was ever converted, so there is no tail.
    if (!m->swr)
        return;
    int room = swr_get_out_samples(m->swr, 0);
    if (room <= 0)
        return;
    m->convert_buf.resize(2 * (size_t)room);
    uint8_t* out[1] = {(uint8_t*)m->convert_buf.data()};
    // Null input drains the samples held back by the resampling filter. It belongs after the sound
    // decoder's last frame.
    int got = swr_convert(m->swr, out, room, nullptr, 0);
    if (got > 0)
        sound_append(m, m->convert_buf.data(), got);
}

const std::vector<float>& ingest_media_sound(const ingest_media* m)
{
    // A view of the live buffer: a later step or consume may move its contents, so pointers into
    // it should not be kept.
    return m->sound;
}

void ingest_media_sound_consume(ingest_media* m, size_t sample_frames)
{
    // Asking for more than is there empties the buffer. What remains moves to the front, so large
    // bites cost less than many small ones.
    size_t n = 2 * sample_frames < m->sound.size() ? 2 * sample_frames : m->sound.size();
    m->sound.erase(m->sound.begin(), m->sound.begin() + (ptrdiff_t)n);
}

/* ---- Decoding ---------------------------------------------------------- */

/* Everything the decoder `c` has ready. */
static void drain(ingest_media* m, AVCodecContext* c)
{
    // Runs until the decoder wants another packet or has ended. Another error is noted and stops
    // this round, but the next packet is still sent.
    for (;;) {
        int err = avcodec_receive_frame(c, m->frame);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return;
        if (err < 0) {
            m->decode_errors.push_back(m->pictures_out);
            return;
        }
        if (c == m->video_dec)
            picture_decoded(m, m->frame);
        else
            sound_decoded(m, m->frame);
        av_frame_unref(m->frame);
    }
}

static void send(ingest_media* m, AVCodecContext* c, const AVPacket* p)
{
    int err = avcodec_send_packet(c, p);
    // The decoder takes no packet while its output is full, so that is emptied and the same packet
    // offered again; otherwise it would be lost.
    if (err == AVERROR(EAGAIN)) {
        drain(m, c);
        err = avcodec_send_packet(c, p);
    }
    // A null packet starts the decoder's flush; its failure is not counted as a decode error.
    if (err < 0 && err != AVERROR_EOF && p)
        m->decode_errors.push_back(m->pictures_out);
    drain(m, c);
}

static void finish(ingest_media* m)
{
    // The decoders are flushed first because their last pictures and sound must enter the graph
    // and the resampler before those are ended.
    if (m->video_dec)
        send(m, m->video_dec, nullptr);
    if (m->audio_dec)
        send(m, m->audio_dec, nullptr);
    sound_flush(m);
    /* End of stream at the end of the last picture (not at its start), so
     * the frame rate conversion gives it its full time; then the graph
     * hands out what it still holds. */
    if (m->graph && av_buffersrc_close(m->src, m->end_pts, AV_BUFFERSRC_FLAG_PUSH) < 0)
        m->decode_errors.push_back(m->pictures_out);
    m->ended = 1;
}

// Returns 1 after progress, 0 once the input is used up and -1 on a read error, with the reason in
// `why`.
int ingest_media_step(ingest_media* m, char* why, size_t why_len)
{
    if (m->ended)
        return 0;
    int err = av_read_frame(m->format, m->packet);
    if (err == AVERROR_EOF) {
        // This step still returns 1, since flushing may have released pictures and sound for the
        // caller to collect; the next call returns 0.
        finish(m);
        return 1;
    }
    if (err < 0) {
        say(why, why_len, "read error (%s)", error_text(err).c_str());
        return -1;
    }
    int s = m->packet->stream_index;
    AVStream* st = m->format->streams[s];
    if (m->packet->pts != AV_NOPTS_VALUE)
        m->last_pts_us = av_rescale_q(m->packet->pts, st->time_base, AV_TIME_BASE_Q) - m->video_start;
    if (s == m->video_index && m->video_dec)
        send(m, m->video_dec, m->packet);
    else if (s == m->audio_index && m->audio_dec)
        send(m, m->audio_dec, m->packet);
    // The packet is reused by the next read, and a decoder that needs the data longer holds its
    // own reference.
    av_packet_unref(m->packet);
    return 1;
}

const std::vector<uint32_t>& ingest_media_decode_errors(const ingest_media* m)
{
    return m->decode_errors;
}

double ingest_media_progress(const ingest_media* m)
{
    if (m->ended)
        return 1.0;
    // -1 stands for unknown: the duration is missing, or no packet time at or after the first
    // picture has been seen.
    if (m->info.duration <= 0 || m->last_pts_us < 0)
        return -1.0;
    // 30 s into a clip of 120 s gives 0.25. The clamp covers timestamps that run past the stated
    // duration.
    double p = (double)m->last_pts_us / AV_TIME_BASE / m->info.duration;
    return p < 0 ? 0 : p > 1 ? 1 : p;
}
