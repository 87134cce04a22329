/*
 * libdv_audio.h -- the part of libdv's audio interface that its installed
 * headers leave out.
 *
 * libdv exports _dv_raw_insert_audio, which writes one frame of PCM audio
 * into a DV frame in place, but installs no declaration of it or of its
 * audio record.  The record is six ints followed by the sample buffer; the
 * function takes big-endian 16-bit samples, reads them at a stride of
 * `bytealignment` bytes per sample frame and writes its own AAUX packs.
 * The tests decode what it writes with independent decoders to prove this
 * declaration right.
 */
#ifndef KORVANE_LIBDV_AUDIO_H
#define KORVANE_LIBDV_AUDIO_H

#include <cstdint>

#define DV_AUDIO_SAMPLE_BYTES 15552

extern "C" {

typedef struct {
    int channels;
    int frequency;
    int bitspersample;
    int bytespersecond;
    int bytealignment;
    int bytesperframe;
    unsigned char data[DV_AUDIO_SAMPLE_BYTES];
} dv_enc_audio_info_t;

int _dv_raw_insert_audio(unsigned char* frame_buf, dv_enc_audio_info_t* audio, int isPAL);
}

#endif
