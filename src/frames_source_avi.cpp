/*
 * frames_source_avi.cpp -- DV AVI clips (reader pending).
 */
#include "frames_source_avi.h"

frames_source_avi::frames_source_avi(const char* name)
    : frames_source(name), avi_object(nullptr), audio_info(nullptr), dv_type(0), audio_ok(0), cached_frame(-1)
{
}

frames_source_avi::~frames_source_avi() {}

int frames_source_avi::load(void*, int)
{
    return 0;
}

const char* frames_source_avi::whoami()
{
    return "frame_source_avi";
}

void convert_le16(unsigned char* dst, const unsigned char* src, int count)
{
    // With count 5, i takes 0 and 2, so dst[4] is not written; a count of 0 or 1 writes nothing.
    for (int i = 0; i + 1 < count; i += 2) {
        dst[i] = src[i + 1];
        dst[i + 1] = src[i];
    }
}

void convert_le16(unsigned char* buf, int count)
{
    for (int i = 0; i + 1 < count; i += 2) {
        // Held because the next line overwrites buf[i]; bytes 1, 2 become 2, 1, and a second call
        // restores them.
        unsigned char t = buf[i];
        buf[i] = buf[i + 1];
        buf[i + 1] = t;
    }
}
