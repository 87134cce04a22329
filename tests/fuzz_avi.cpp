/*
 * fuzz_avi.cpp -- libFuzzer target for the AVI reader and the AVI frame
 * source.  The input is the file.  An input of odd length is followed by
 * zeros up to 4 MiB (a sparse file), so that index entries can point at
 * whole 144000-byte frames and the source's load path, audio included, is
 * reached; an input of even length is the whole file, so cut files and
 * their bounds are reached too.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "avifile.h"
#include "frames_source_avi.h"

static void read_reader(const char* path)
{
    avifile_object* avi = avifile_load(path);
    if (!avi)
        return;
    for (int s = 0; s < 2; s++) {
        for (int n = 0; n < avi->stream_index_count[s] && n < 64; n++) {
            unsigned char* d = avifile_chunk_load(avi, s, n);
            avifile_chunk_free(d);
        }
        int chunk;
        uint32_t offset;
        avifile_stream_locate(avi, s, avifile_stream_bytes(avi, s) / 2, &chunk, &offset);
    }
    avifile_total_frames(avi);
    avifile_close(avi);
}

static void read_source(const char* path)
{
    static std::vector<unsigned char> frame(DV_FRAME_SIZE);
    frames_source_avi src(path);
    int frames = src.frames();
    for (int k = 0; k < frames && k < 16; k++)
        src.load(frame.data(), k);
    if (frames > 0)
        src.load(frame.data(), frames - 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int fd = -1;
    static char path[64];
    if (fd < 0) {
        fd = memfd_create("fuzz_avi", 0);
        if (fd < 0)
            abort();
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size)
        abort();
    if ((size & 1) && ftruncate(fd, 4 << 20) != 0)
        abort();
    read_reader(path);
    read_source(path);
    return 0;
}
