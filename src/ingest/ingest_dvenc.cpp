/*
 * ingest_dvenc.cpp -- the DV25 encoder of korvane-ingest (see
 * ingest_dvenc.h).  Runs in korvane-ingest's writer thread
 * (ingest_writer).
 *
 * The aspect and the field order live in the VAUX "video source control"
 * pack (0x61) that every DIF sequence repeats six times: the low three bits
 * of its third byte are the display mode (0 for 4:3, 2 for 16:9), bit 6 of
 * its fourth byte says field 1 (the bottom field in 625/50) comes first.
 * libavcodec writes both from the context's sample aspect ratio and the
 * picture's field flag; after encoding, ingest_dvenc_mark checks every pack
 * and sets what disagrees, so a clip is marked right whatever the library
 * version does (a decoder and korvane's own monitor read the flag from the
 * pack, and a wrong one shows every picture squeezed or stretched).
 */
#include "ingest_dvenc.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdio>
#include <cstring>

#define DV_FRAME_BYTES 144000
#define DIF_SEQUENCES 12
#define DIF_BLOCK 80
#define DIF_SEQUENCE_BYTES (150 * DIF_BLOCK)
#define VSC_PACK 0x61

struct ingest_dvenc {
    AVCodecContext* codec;
    AVPacket* packet;
    int wide;
};

ingest_dvenc* ingest_dvenc_open(int wide, char* why, size_t why_len)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_DVVIDEO);
    ingest_dvenc* e = new ingest_dvenc();
    e->wide = wide;
    e->codec = codec ? avcodec_alloc_context3(codec) : nullptr;
    e->packet = av_packet_alloc();
    if (e->codec && e->packet) {
        AVCodecContext* c = e->codec;
        c->width = 720;
        c->height = 576;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = AVRational{1, 25};
        c->framerate = AVRational{25, 1};
        c->sample_aspect_ratio = wide ? AVRational{64, 45} : AVRational{16, 15};
        c->field_order = AV_FIELD_BB;
        /* Per block, frame or field DCT, whichever codes the motion
         * between the fields better. */
        c->flags |= AV_CODEC_FLAG_INTERLACED_DCT;
        /* Slices on two threads; frame threads would hold frames back. */
        c->thread_count = 2;
        c->thread_type = FF_THREAD_SLICE;
        if (avcodec_open2(c, codec, nullptr) >= 0)
            return e;
    }
    snprintf(why, why_len, "the DV encoder cannot be opened");
    ingest_dvenc_close(e);
    return nullptr;
}

void ingest_dvenc_close(ingest_dvenc* e)
{
    if (!e)
        return;
    avcodec_free_context(&e->codec);
    av_packet_free(&e->packet);
    delete e;
}

int ingest_dvenc_mark(unsigned char* dv, int wide)
{
    int changed = 0;
    for (int seq = 0; seq < DIF_SEQUENCES; seq++) {
        /* Blocks 3, 4 and 5 of a sequence are VAUX: 15 packs of 5 bytes
         * after the 3-byte block id. */
        for (int block = 3; block <= 5; block++) {
            unsigned char* b = dv + seq * DIF_SEQUENCE_BYTES + block * DIF_BLOCK;
            for (int pack = 0; pack < 15; pack++) {
                unsigned char* p = b + 3 + 5 * pack;
                if (p[0] != VSC_PACK)
                    continue;
                unsigned char disp = (unsigned char)((p[2] & ~0x07) | (wide ? 0x02 : 0x00));
                unsigned char fields = (unsigned char)(p[3] | 0x40);
                changed += (disp != p[2]) + (fields != p[3]);
                p[2] = disp;
                p[3] = fields;
            }
        }
    }
    return changed;
}

int ingest_dvenc_frame(ingest_dvenc* e, AVFrame* picture, unsigned char* dv)
{
    picture->interlaced_frame = 1;
    picture->top_field_first = 0;
    picture->pict_type = AV_PICTURE_TYPE_NONE;
    picture->sample_aspect_ratio = e->codec->sample_aspect_ratio;
    if (avcodec_send_frame(e->codec, picture) < 0)
        return 0;
    if (avcodec_receive_packet(e->codec, e->packet) < 0)
        return 0;
    int ok = e->packet->size == DV_FRAME_BYTES;
    if (ok) {
        memcpy(dv, e->packet->data, DV_FRAME_BYTES);
        ingest_dvenc_mark(dv, e->wide);
    }
    av_packet_unref(e->packet);
    return ok;
}
