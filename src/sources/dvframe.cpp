/*
 * dvframe.cpp -- the structure check of a PAL DV25 frame and the silencing
 * of its sound.
 *
 * A 625/50 DV25 frame is 12 DIF sequences of 150 blocks of 80 bytes; each
 * sequence is a header block, two subcode blocks, three VAUX blocks and nine
 * groups of one audio block and fifteen video blocks.  The first three bytes
 * of a block are its id: section type (top three bits of byte 0), sequence
 * number (top four bits of byte 1), channel (bit 3 of byte 1, 0 for DV25)
 * and the block's number within its section (byte 2).  The remaining id bits
 * are left to the writer and not looked at.  Byte 3 of a header block
 * carries the 50-line flag in its top bit.
 *
 * The check compares the id of every block with a table of the ids a DV25
 * frame has there, built once: one 32-bit load, mask and compare per block.
 *
 * Used by the frame sources (cache manager thread), the output thread (to
 * silence) and korvane-check.  No shared state beyond the table, which is
 * built before first use under the language's guarantee for statics.
 */
#include "dvframe.h"

#include <cstdint>
#include <cstdio>
#include <cstring>


#define DIF_BLOCK 80
#define DIF_SEQUENCES 12
#define DIF_BLOCKS_PER_SEQUENCE 150
#define DIF_BLOCKS (DIF_SEQUENCES * DIF_BLOCKS_PER_SEQUENCE)

/* Section types of the id's top three bits. */
enum { SCT_HEADER = 0, SCT_SUBCODE = 1, SCT_VAUX = 2, SCT_AUDIO = 3, SCT_VIDEO = 4 };

/* Why a block is wrong, by the section that should be there. */
static const char* const misplaced_txt[] = {
    "damaged DV frame: no header block where one belongs",
    "damaged DV frame: no subcode block where one belongs",
    "damaged DV frame: no VAUX block where one belongs",
    "damaged DV frame: no audio block where one belongs",
    "damaged DV frame: no video block where one belongs",
};

/* The id bits compared, as a little-endian word of bytes 0..2: section
 * type, sequence number and channel, block number. */
static const uint32_t ID_MASK = 0xE0u | 0xF8u << 8 | 0xFFu << 16;

struct id_table {
    uint32_t id[DIF_BLOCKS];
    unsigned char section[DIF_BLOCKS];
};

/* Section and number of block `b` (0..149) of a sequence. */
static void block_place(int b, int* section, int* number)
{
    if (b == 0) {
        *section = SCT_HEADER;
        *number = 0;
    } else if (b < 3) {
        *section = SCT_SUBCODE;
        *number = b - 1;
    } else if (b < 6) {
        *section = SCT_VAUX;
        *number = b - 3;
    } else if ((b - 6) % 16 == 0) {
        *section = SCT_AUDIO;
        *number = (b - 6) / 16;
    } else {
        *section = SCT_VIDEO;
        *number = (b - 6) / 16 * 15 + (b - 6) % 16 - 1;
    }
}

static id_table build_id_table()
{
    id_table t;
    for (int s = 0; s < DIF_SEQUENCES; s++)
        for (int b = 0; b < DIF_BLOCKS_PER_SEQUENCE; b++) {
            int section, number;
            block_place(b, &section, &number);
            int i = s * DIF_BLOCKS_PER_SEQUENCE + b;
            t.id[i] = (uint32_t)(section << 5) | (uint32_t)(s << 4) << 8 | (uint32_t)number << 16;
            t.section[i] = (unsigned char)section;
        }
    return t;
}

static const id_table& ids()
{
    static const id_table table = build_id_table();
    return table;
}

static uint32_t block_id(const unsigned char* block)
{
    return (uint32_t)block[0] | (uint32_t)block[1] << 8 | (uint32_t)block[2] << 16;
}

static int is_50_line(const unsigned char* header_block)
{
    return (header_block[3] & 0x80) != 0;
}

/* A 525/60 frame starts with a header block of sequence 0 whose 50-line
 * flag is clear, followed by the first subcode block (so a run of zeros is
 * no 525/60 frame but a damaged one). */
static int is_525_line(const unsigned char* start)
{
    return (block_id(start) & ID_MASK) == 0 && !is_50_line(start) &&
           (block_id(start + DIF_BLOCK) & ID_MASK) == (uint32_t)SCT_SUBCODE << 5;
}

const char* dvframe_check(const unsigned char* frame)
{
    if (is_525_line(frame))
        return "not PAL DV: 525/60 frames";
    const id_table& t = ids();
    for (int i = 0; i < DIF_BLOCKS; i++) {
        uint32_t id;
        memcpy(&id, frame + (size_t)i * DIF_BLOCK, sizeof id);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
        id = __builtin_bswap32(id);
#endif
        if ((id & ID_MASK) != t.id[i])
            return misplaced_txt[t.section[i]];
    }
    for (int s = 0; s < DIF_SEQUENCES; s++)
        if (!is_50_line(frame + (size_t)s * DIF_BLOCKS_PER_SEQUENCE * DIF_BLOCK))
            return "damaged DV frame: header block without the 50-line flag";
    return nullptr;
}

const char* dvframe_refusal(const unsigned char* start, size_t size, char* text, size_t text_len)
{
    if (size >= 2 * DIF_BLOCK && is_525_line(start))
        return "not PAL DV: 525/60 frames";
    if (size != DV_FRAME_SIZE) {
        snprintf(text, text_len, "frame size %zu, not DV25", size);
        return text;
    }
    return dvframe_check(start);
}

void dvframe_audio_48k(dv_enc_audio_info_t* info)
{
    memset(info, 0, sizeof *info);
    info->channels = 2;
    info->frequency = 48000;
    info->bitspersample = 16;
    info->bytespersecond = 192000;
    info->bytealignment = 4;
    info->bytesperframe = 7680;
}

/* The record libdv writes silence from.  One per thread, since libdv takes
 * it by a pointer it does not promise to leave alone. */
static dv_enc_audio_info_t* silence_record()
{
    static thread_local dv_enc_audio_info_t record;
    static thread_local int ready;
    if (!ready) {
        dvframe_audio_48k(&record);
        ready = 1;
    }
    return &record;
}

void dvframe_silence(unsigned char* frame)
{
    _dv_raw_insert_audio(frame, silence_record(), 1);
}
