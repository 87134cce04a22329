/*
 * frames_source_raw.cpp -- raw DV files: frame k is the 144000 bytes at
 * k * 144000, when frame 0 is a PAL DV25 frame (else the clip is refused).
 * The last frame read is kept, so a repeated load (the ring filled up with a
 * block's last frame) costs one copy and no file access.
 *
 * Runs in the cache manager thread; writes no shared field.
 */
#include "frames_source_raw.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "readall.h"

frames_source_raw::frames_source_raw(const char* name)
    : frames_source(name), frame_buffer(nullptr), cached_frame(-1)
{
    if (!clip_file)
        return;
    frame_buffer = (unsigned char*)malloc(DV_FRAME_SIZE);
    if (!frame_buffer)
        return; /* not ready: nowhere to read into */

    struct stat st;
    /* Only a regular file has a size that counts frames. */
    if (fstat(fileno(clip_file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < DV_FRAME_SIZE)
        return;
    /* The first frame decides whether the clip is PAL DV25 at all (a 525/60
     * clip would be read in slices that are no frames). */
    if (!pread_all(fileno(clip_file), frame_buffer, DV_FRAME_SIZE, 0) || !accept_frames(frame_buffer, DV_FRAME_SIZE))
        return;
    cached_frame = 0;
    off_t count = st.st_size / DV_FRAME_SIZE;
    frame_count = count > INT_MAX ? INT_MAX : (int)count;
}

frames_source_raw::~frames_source_raw()
{
    free(frame_buffer);
}

int frames_source_raw::load(void* dest, int frame_no)
{
    if (frame_no < 0 || frame_count <= 0 || frame_no >= frame_count)
        return 0;
    if (frame_no != cached_frame) {
        /* The frame is read whole into our own buffer first: a short read
         * (the file shrank) leaves the destination untouched. */
        if (!pread_all(fileno(clip_file), frame_buffer, DV_FRAME_SIZE, (off_t)frame_no * DV_FRAME_SIZE)) {
            cached_frame = -1;
            return 0;
        }
        cached_frame = frame_no;
    }
    memcpy(dest, frame_buffer, DV_FRAME_SIZE);
    return 1;
}

const char* frames_source_raw::whoami()
{
    return "frames_source_raw";
}
