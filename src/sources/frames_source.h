/*
 * frames_source.h -- a clip file opened for reading 144000-byte PAL DV
 * frames by frame number, and the factory that opens one from a schedule
 * event's identifier.  Sources are opened, read and deleted by the cache
 * manager thread only (under the frame cache's lock_sources); they hold no
 * lock of their own and write no shared field.
 */
#ifndef KORVANE_FRAMES_SOURCE_H
#define KORVANE_FRAMES_SOURCE_H

#include <cstddef>
#include <cstdio>

#include "pal.h"

class frames_source {
public:
    /* Copies the name and opens the file "rb"; a failed open leaves the
     * source not ready (frame_count stays 0). */
    explicit frames_source(const char* name);
    virtual ~frames_source();

    /* 1 when the source can deliver frames (frame_count > 0). */
    int ready();
    /* Number of frames the source can deliver. */
    int frames();
    /* Copy frame `frame_no` (from 0) into the 144000-byte `dest`: 1 on
     * success; 0 on failure, and then `dest` is left exactly as it was, so
     * no partial frame ever reaches the ring. */
    virtual int load(void* dest, int frame_no) = 0;
    virtual const char* whoami() = 0;
    /* Why a clip that was opened is not ready: its frames are not PAL DV25
     * ("not PAL DV: 525/60 frames", "frame size 288000, not DV25", ...);
     * nullptr when it is ready, or when it could not be read at all. */
    const char* refusal() const { return refusal_reason; }

protected:
    /* Refuse the clip unless `size`-byte frames starting with `start` are
     * PAL DV25 (dvframe_refusal); 1 when they are. */
    int accept_frames(const unsigned char* start, size_t size);

    FILE* clip_file;
    char* file_name;
    int frame_count;
    const char* refusal_reason;
    char refusal_text[64];
};

/* A ready source for the clip `name` (an event id) from the clip directory
 * `dir` (the instance's cfg_video_path in the program): dir/name.avi first,
 * then dir/name.raw; nullptr when neither is playable, `dir` is null or
 * the name could lead outside the directory (it contains '/', is "." or
 * "..", or the composed path would not fit 1023 characters).  When a candidate
 * failed for want of file descriptors, errno is EMFILE or ENFILE.  When
 * `why` is given and a clip file was found but refused, the reason is
 * copied there. */
frames_source* open_frame_source(const char* dir, const char* name, char* why = nullptr, size_t why_len = 0);

#endif
