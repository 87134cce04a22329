/*
 * black_dv_frame.cpp -- builds the idle frame of the frame ring.
 *
 * The frame is laid out block by block as IEC 61834 prescribes for the
 * 625/50 system: 12 DIF sequences of 150 DIF blocks of 80 bytes, each
 * sequence a header block, 2 subcode blocks, 3 VAUX blocks and 9 groups of
 * one audio block followed by 15 video blocks.  Every video block codes a
 * flat black macroblock (DC terms only), every audio sample is zero.
 *
 * Thread: whichever calls black_dv_frame() first (the cache manager's start);
 * the frame is read-only afterwards.  Writes no field of the instance record.
 */
#include "black_dv_frame.h"

#include <cstring>

#include "frames_source.h"

enum {
    DIF_BLOCK_SIZE = 80,
    DIF_BLOCKS_PER_SEQUENCE = 150,
    DIF_SEQUENCES_PAL = 12,
    PACK_SIZE = 5,
};

/* Section types, the top three bits of a block's first ID byte. */
enum { SCT_HEADER = 0, SCT_SUBCODE = 1, SCT_VAUX = 2, SCT_AUDIO = 3, SCT_VIDEO = 4 };

static_assert(DIF_SEQUENCES_PAL * DIF_BLOCKS_PER_SEQUENCE * DIF_BLOCK_SIZE == DV_FRAME_SIZE,
              "a PAL DV frame is 12 sequences of 150 blocks of 80 bytes");

/* Header block after its ID: 625/50 system, application IDs 0. */
static const unsigned char header_data[] = {0xbf, 0xf8, 0x78, 0x78, 0x78};

/* VAUX source (4:3, colour, PAL) and VAUX source control. */
static const unsigned char vaux_source[PACK_SIZE] = {0x60, 0xff, 0xcf, 0xe0, 0x7f};
static const unsigned char vaux_source_control[PACK_SIZE] = {0x61, 0x3f, 0xc8, 0xfc, 0xff};

/* AAUX source: unlocked, 1920 samples per frame, stereo (channel pair 0 in
 * the first half of the frame, 1 in the second), PAL, 48 kHz, 16 bits. */
static const unsigned char aaux_source_first[PACK_SIZE] = {0x50, 0xd8, 0x00, 0xe0, 0xc0};
static const unsigned char aaux_source_second[PACK_SIZE] = {0x50, 0xd8, 0x01, 0xe0, 0xc0};
static const unsigned char aaux_source_control[PACK_SIZE] = {0x51, 0x33, 0xcf, 0xa0, 0xff};
static const unsigned char aaux_rec_date[PACK_SIZE] = {0x52, 0xff, 0xff, 0xff, 0xff};
static const unsigned char aaux_rec_time[PACK_SIZE] = {0x53, 0xff, 0xff, 0xff, 0xff};
static const unsigned char no_pack[PACK_SIZE] = {0xff, 0xff, 0xff, 0xff, 0xff};

/*
 * A video block holds one macroblock: a status/quantiser byte, four 14-byte
 * luma DCT blocks and two 10-byte chroma DCT blocks.  A flat block is coded
 * as its 16-bit first word alone: the 9-bit two's complement DC term, the
 * 8x8 mode bit (0), class 0 and the end-of-block code 0110; the rest of the
 * block stays zero.  The DC term of a flat block at 8-bit level L is
 * 2 x (L - 128): black luma (16) gives -224, neutral chroma (128) gives 0.
 */
enum { VIDEO_STA_QNO = 0x0f, LUMA_BLACK = 16, CHROMA_NEUTRAL = 128, EOB_CODE = 0x6 };

static unsigned flat_dct_word(int level)
{
    unsigned dc = (unsigned)(2 * (level - 128)) & 0x1ff;
    return dc << 7 | EOB_CODE;
}

static void put_word(unsigned char* p, unsigned word)
{
    p[0] = (unsigned char)(word >> 8);
    p[1] = (unsigned char)word;
}

static void put_id(unsigned char* block, int section, int sequence, int number)
{
    block[0] = (unsigned char)(section << 5 | 0x1f);
    block[1] = (unsigned char)(sequence << 4 | 0x07);
    block[2] = (unsigned char)number;
}

static void put_pack(unsigned char* block, int place, const unsigned char* pack)
{
    memcpy(block + 3 + place * PACK_SIZE, pack, PACK_SIZE);
}

static void build_header(unsigned char* block, int sequence)
{
    put_id(block, SCT_HEADER, sequence, 0);
    memset(block + 3, 0xff, DIF_BLOCK_SIZE - 3);
    memcpy(block + 3, header_data, sizeof header_data);
}

static void build_subcode(unsigned char* block, int sequence, int number)
{
    put_id(block, SCT_SUBCODE, sequence, number);
    memset(block + 3, 0x00, DIF_BLOCK_SIZE - 3);
}

/* The two VAUX packs sit at places 9 and 10 of the third block in even
 * sequences and at places 0 and 1 of the first block in odd ones. */
static void build_vaux(unsigned char* block, int sequence, int number)
{
    put_id(block, SCT_VAUX, sequence, number);
    memset(block + 3, 0xff, DIF_BLOCK_SIZE - 3);
    int even = sequence % 2 == 0;
    if (even && number == 2) {
        put_pack(block, 9, vaux_source);
        put_pack(block, 10, vaux_source_control);
    } else if (!even && number == 0) {
        put_pack(block, 0, vaux_source);
        put_pack(block, 1, vaux_source_control);
    }
}

/* The four AAUX packs go into audio blocks 3 to 6 of even sequences and 0
 * to 3 of odd ones; the other audio blocks carry an empty pack. */
static const unsigned char* aaux_pack_for(int sequence, int number)
{
    int first = sequence % 2 == 0 ? 3 : 0;
    switch (number - first) {
    case 0: return sequence < DIF_SEQUENCES_PAL / 2 ? aaux_source_first : aaux_source_second;
    case 1: return aaux_source_control;
    case 2: return aaux_rec_date;
    case 3: return aaux_rec_time;
    default: return no_pack;
    }
}

static void build_audio(unsigned char* block, int sequence, int number)
{
    put_id(block, SCT_AUDIO, sequence, number);
    put_pack(block, 0, aaux_pack_for(sequence, number));
    memset(block + 3 + PACK_SIZE, 0x00, DIF_BLOCK_SIZE - 3 - PACK_SIZE);
}

static void build_video(unsigned char* block, int sequence, int number)
{
    static const int luma_at[4] = {4, 18, 32, 46};
    static const int chroma_at[2] = {60, 70};
    put_id(block, SCT_VIDEO, sequence, number);
    memset(block + 3, 0x00, DIF_BLOCK_SIZE - 3);
    block[3] = VIDEO_STA_QNO;
    for (int at : luma_at)
        put_word(block + at, flat_dct_word(LUMA_BLACK));
    for (int at : chroma_at)
        put_word(block + at, flat_dct_word(CHROMA_NEUTRAL));
}

static void build_sequence(unsigned char* seq, int sequence)
{
    unsigned char* block = seq;
    build_header(block, sequence);
    block += DIF_BLOCK_SIZE;
    for (int i = 0; i < 2; i++, block += DIF_BLOCK_SIZE)
        build_subcode(block, sequence, i);
    for (int i = 0; i < 3; i++, block += DIF_BLOCK_SIZE)
        build_vaux(block, sequence, i);
    for (int group = 0; group < 9; group++) {
        build_audio(block, sequence, group);
        block += DIF_BLOCK_SIZE;
        for (int i = 0; i < 15; i++, block += DIF_BLOCK_SIZE)
            build_video(block, sequence, group * 15 + i);
    }
}

static const unsigned char* build_black_frame()
{
    static unsigned char frame[DV_FRAME_SIZE];
    for (int s = 0; s < DIF_SEQUENCES_PAL; s++)
        build_sequence(frame + s * DIF_BLOCKS_PER_SEQUENCE * DIF_BLOCK_SIZE, s);
    return frame;
}

const unsigned char* black_dv_frame()
{
    static const unsigned char* const frame = build_black_frame();
    return frame;
}
