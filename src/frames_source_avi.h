/*
 * frames_source_avi.h -- the frame source for DV AVI files: type-1 (one
 * interleaved "iavs" stream) and type-2 ("vids"/"dvsd" video with an
 * optional PCM audio stream, which is written into every frame with
 * libdv).  Used by the cache manager thread through frames_source.
 */
#ifndef KORVANE_FRAMES_SOURCE_AVI_H
#define KORVANE_FRAMES_SOURCE_AVI_H

#include "frames_source.h"

struct avifile_object;

class frames_source_avi : public frames_source {
public:
    explicit frames_source_avi(const char* name);
    ~frames_source_avi() override;

    int load(void* dest, int frame_no) override;
    const char* whoami() override;

    /* 0 not playable, 1 type-1, 2 type-2 (for tests and logs). */
    int type() const { return dv_type; }
    /* 1 when the frames get the AVI's own PCM audio written into them. */
    int has_audio() const { return audio_ok; }

private:
    avifile_object* avi_object;
    void* audio_info;  /* dv_enc_audio_info_t, see libdv_audio.h */
    int dv_type;
    int audio_ok;
    int cached_frame;
};

/* Swap the two bytes of every 16-bit word while copying `count` bytes
 * (an odd last byte is left alone); the areas must not overlap. */
void convert_le16(unsigned char* dst, const unsigned char* src, int count);
/* The same in place. */
void convert_le16(unsigned char* buf, int count);

#endif
