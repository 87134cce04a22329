/*
 * frames_source_avi.h -- the frame source for DV AVI files: type-1 (one
 * interleaved "iavs" stream) and type-2 ("vids"/"dvsd" video with an
 * optional PCM audio stream, which is written into every frame with
 * libdv).  Used by the cache manager thread through frames_source.
 */
#ifndef KORVANE_FRAMES_SOURCE_AVI_H
#define KORVANE_FRAMES_SOURCE_AVI_H

#include <cstdint>

#include "frames_source.h"
#include "libdv_audio.h"

struct avifile_object;

/* What a type-2 source does with the frames' audio. */
enum {
    AVI_AUDIO_AS_STORED = 0, /* type-1, or no audio stream: frames untouched */
    AVI_AUDIO_PCM = 1,       /* the AVI's PCM is written into every frame */
    AVI_AUDIO_SILENCE = 2,   /* the audio stream cannot be written into DV
                                frames: every frame gets silence */
};

class frames_source_avi : public frames_source {
public:
    explicit frames_source_avi(const char* name);
    ~frames_source_avi() override;

    int load(void* dest, int frame_no) override;
    const char* whoami() override;

    /* 0 not playable, 1 type-1, 2 type-2. */
    int type() const { return dv_type; }
    /* AVI_AUDIO_*. */
    int audio() const { return audio_mode; }

private:
    int first_chunk_is_dv25(int stream);
    void audio_setup();
    void audio_fill(int frame_no);

    avifile_object* avi_object;
    dv_enc_audio_info_t* audio_info; /* the PCM written into the frame (AVI_AUDIO_PCM) */
    int dv_type;
    int audio_mode;
    unsigned char* video_chunk; /* the first 144000 bytes of the video chunk last read */
    int cached_frame;           /* its frame number; -1 none */
};

/* Swap the two bytes of every 16-bit word while copying `count` bytes
 * (an odd last byte is not copied); the areas must not overlap. */
void convert_le16(unsigned char* dst, const unsigned char* src, int count);
/* The same in place. */
void convert_le16(unsigned char* buf, int count);

#endif
