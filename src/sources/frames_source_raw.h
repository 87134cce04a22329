/*
 * frames_source_raw.h -- the frame source for raw DV files: 144000-byte
 * frames back to back, no header; a trailing part shorter than a frame is
 * ignored.  A file whose first frame is not PAL DV25 is refused.  Used by the cache manager thread through frames_source.
 */
#ifndef KORVANE_FRAMES_SOURCE_RAW_H
#define KORVANE_FRAMES_SOURCE_RAW_H

#include "frames_source.h"

class frames_source_raw : public frames_source {
public:
    explicit frames_source_raw(const char* name);
    ~frames_source_raw() override;

    int load(void* dest, int frame_no) override;
    const char* whoami() override;

private:
    unsigned char* frame_buffer; /* the frame last read, whole */
    int cached_frame;            /* its number; -1 none */
};

#endif
