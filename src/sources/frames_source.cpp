/*
 * frames_source.cpp -- the base of every frame source and the factory that
 * turns a schedule event's identifier into a ready source.
 *
 * Runs in the cache manager thread (cue, fill passes, de-cue) with the frame
 * cache's lock_sources held.  Reads and writes no shared field: the clip
 * directory is the caller's argument.
 */
#include "frames_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dvframe.h"
#include "frames_source_avi.h"
#include "frames_source_raw.h"

/* The extensions the factory tries, in order; the position in this table
 * chooses the class (see make_candidate). */
static const char* open_frame_source_exts[] = {".avi", ".raw", nullptr};

/* Open a clip for reading, only when it is a regular file.  The open does
 * not block, so a FIFO or a device named like a clip can never hold up the
 * cache manager: it is refused like a missing file. */
static FILE* open_clip_file(const char* path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* file = fdopen(fd, "rb");
    if (!file)
        close(fd);
    return file;
}

frames_source::frames_source(const char* name)
    : clip_file(nullptr), file_name(nullptr), frame_count(0), refusal_reason(nullptr)
{
    refusal_text[0] = '\0';
    if (!name)
        return;
    file_name = strdup(name);
    if (file_name)
        clip_file = open_clip_file(file_name);
}

frames_source::~frames_source()
{
    free(file_name);
    if (clip_file)
        fclose(clip_file);
}

int frames_source::ready()
{
    return frame_count > 0 ? 1 : 0;
}

int frames_source::frames()
{
    return frame_count;
}

int frames_source::accept_frames(const unsigned char* start, size_t size)
{
    refusal_reason = dvframe_refusal(start, size, refusal_text, sizeof refusal_text);
    return refusal_reason == nullptr;
}

/* An identifier names a file inside the clip directory only: no directory
 * separator, and not one of the two directory entries. */
static int clip_name_safe(const char* name)
{
    if (!name)
        return 0;
    if (strchr(name, '/'))
        return 0;
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return 0;
    return 1;
}

static frames_source* make_candidate(int position, const char* path)
{
    switch (position) {
    case 0:
        return new frames_source_avi(path);
    case 1:
        return new frames_source_raw(path);
    }
    return nullptr;
}

frames_source* open_frame_source(const char* dir, const char* name, char* why, size_t why_len)
{
    if (why && why_len > 0)
        why[0] = '\0';
    if (!dir || !clip_name_safe(name))
        return nullptr;

    /* Running out of descriptors on any candidate is what the caller is
     * told (errno), not the absence of the next candidate's file. */
    int out_of_files = 0;
    for (int i = 0; open_frame_source_exts[i]; i++) {
        char path[1024];
        int n = snprintf(path, sizeof path, "%s/%s%s", dir, name, open_frame_source_exts[i]);
        /* A path that does not fit would name another file: refuse it. */
        if (n < 0 || n >= (int)sizeof path)
            return nullptr;

        errno = 0;
        frames_source* candidate = make_candidate(i, path);
        if (candidate && candidate->ready())
            return candidate;
        if (errno == EMFILE || errno == ENFILE)
            out_of_files = errno;
        /* The first refused clip gives the reason. */
        if (candidate && candidate->refusal() && why && why_len > 0 && !why[0])
            snprintf(why, why_len, "%s", candidate->refusal());
        delete candidate;
    }
    if (out_of_files)
        errno = out_of_files;
    return nullptr;
}
