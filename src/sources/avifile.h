/*
 * avifile.h -- a small reader of RIFF AVI files, made for DV clips.
 *
 * avifile_load reads the header lists and the indexes of a file (never its
 * media data), classifies the first two streams as video, audio or
 * interleaved DV ("iavs", type-1), and lists the media chunks of streams 0
 * and 1 in order.  The chunks come from the OpenDML indexes when the file
 * has them (files past 1 GiB continue in further "AVIX" RIFF forms), else
 * from the old "idx1" index of the first RIFF plus a walk of the "movi"
 * lists of the AVIX forms, else from a walk of every "movi" list.
 * Afterwards single chunks, or parts of them, are read on request.
 *
 * Every size read from the file is checked against the enclosing list and
 * the file's size before it is used; members the reader does not use are
 * skipped by their size (with the RIFF pad byte after odd sizes).  A file
 * the reader cannot make sense of is refused; a damaged index yields fewer
 * chunks, never a read outside the file.
 *
 * Used by the AVI frame source in the cache manager thread.  An object is
 * used by one thread at a time; it writes no shared field.
 */
#ifndef KORVANE_AVIFILE_H
#define KORVANE_AVIFILE_H

#include <cstddef>
#include <cstdint>

/* The data of one chunk exactly as stored (without its 8-byte header);
 * data is null when no such chunk was read. */
struct avifile_buffer {
    unsigned char* data;
    uint32_t len;
};

/* One list that was read: the RIFF root, "hdrl", "strl", "odml", "movi". */
struct avifile_list_node {
    uint32_t type;        /* list type as FOURCC ("RIFF" for the root) */
    avifile_buffer avih;  /* hdrl: main header */
    avifile_buffer strh;  /* strl: stream header */
    avifile_buffer strf;  /* strl: stream format */
    avifile_buffer strn;  /* strl: stream name */
    avifile_buffer strd;  /* strl: codec data */
    avifile_buffer indx;  /* strl: OpenDML super index */
    avifile_buffer dmlh;  /* odml: extended header */
    avifile_buffer idx1;  /* root: old-style index, 16-byte entries */
    int strl_count;       /* entries in strl */
    avifile_list_node** strl; /* the stream lists in file order; an entry is
                                 null when that list failed to read */
    avifile_list_node* hdrl;
    avifile_list_node* movi;
    avifile_list_node* odml;
    int64_t data_pos;     /* first byte of the list's content */
    int64_t data_end;     /* end of its content, clamped to the file */
};

/* Where a media chunk's data lies in the file. */
struct avifile_chunk_ref {
    int64_t offset;  /* file position of the first data byte */
    uint32_t length; /* bytes of data */
};

/* Where the chunk lists came from. */
enum {
    AVIFILE_INDEX_NONE = 0, /* no chunks found */
    AVIFILE_INDEX_IDX1 = 1, /* idx1 (plus a walk of AVIX movi lists) */
    AVIFILE_INDEX_ODML = 2, /* OpenDML super and standard indexes */
    AVIFILE_INDEX_WALK = 3, /* no index: the movi lists were walked */
};

struct avifile_object {
    avifile_list_node* root;
    avifile_chunk_ref* stream_index[2]; /* chunks of streams 0 and 1, in order */
    int stream_index_count[2];
    int stream_index_cap[2];
    int64_t* stream_pos[2]; /* stream_pos[s][n]: byte position of chunk n
                               within stream s's data; count + 1 entries */
    int index_kind[2];      /* AVIFILE_INDEX_* of each stream */

    int riff_fd;       /* the file, opened read-only by avifile_load */
    int64_t file_size; /* measured at load */
    int riff_count;    /* RIFF forms read: the "AVI " one and its AVIX */
    int64_t* extra_movi; /* data_pos, data_end pairs of the AVIX movi lists */
    int extra_movi_count;

    /* Borrowed from the tree; a stream is present when its strh is set. */
    const avifile_buffer* avih;
    const avifile_buffer* dmlh;
    const avifile_buffer *video_strh, *video_strf;
    int video_stream;
    const avifile_buffer *audio_strh, *audio_strf;
    int audio_stream;
    const avifile_buffer *iavs_strh, *iavs_strf;
    int iavs_stream;
};

/* Open and read `path`.  Returns the object, or null when the file cannot
 * be opened, is not a RIFF "AVI " form, has no main header or no video
 * stream among its first two stream lists, or memory runs out.  The caller
 * ends it with avifile_close. */
avifile_object* avifile_load(const char* path);
/* Close the file and release everything.  Accepts null. */
void avifile_close(avifile_object* avi);

/* Read `len` bytes of chunk `n` (from 0) of `stream` (0 or 1), starting
 * `skip` bytes into its data, into `dst`.  1 when all of them lay inside
 * the chunk and the file and arrived; 0 otherwise (dst may then be partly
 * written).  Costs one positioned read. */
int avifile_chunk_read(avifile_object* avi, int stream, int n, uint32_t skip, void* dst, size_t len);

/* Chunk `n` of `stream` whole, in a new buffer released with
 * avifile_chunk_free (independent of the object); null when there is no
 * such chunk or it cannot be read whole.  A chunk of length 0 gives a
 * valid pointer to no data. */
unsigned char* avifile_chunk_load(avifile_object* avi, int stream, int n);
void avifile_chunk_free(unsigned char* data);
/* Its length as the index gives it, or 0 when there is no such chunk. */
uint32_t avifile_chunk_length(avifile_object* avi, int stream, int n);

/* Locate byte `pos` of the concatenated data of `stream`: the chunk that
 * holds it and the offset within that chunk.  0 when pos lies beyond the
 * stream's data. */
int avifile_stream_locate(avifile_object* avi, int stream, int64_t pos, int* chunk, uint32_t* offset);
/* Total bytes of the stream's data. */
int64_t avifile_stream_bytes(avifile_object* avi, int stream);

/* Frames the headers announce: dmlh's total when the file has one (the
 * whole of an OpenDML file), else the main header's dwTotalFrames; for a
 * multi-RIFF file without dmlh, the number of video chunks. */
uint32_t avifile_total_frames(avifile_object* avi);
/* dwMicroSecPerFrame of the main header. */
uint32_t avifile_usec_per_frame(avifile_object* avi);

/* Little-endian fields of a header buffer; 0 when the field lies outside
 * the buffer, so a short header reads as zeros. */
uint32_t avifile_le32(const avifile_buffer* b, size_t offset);
uint16_t avifile_le16(const avifile_buffer* b, size_t offset);
/* A FOURCC from its four characters, in file order. */
constexpr uint32_t avifile_fourcc(const char s[5])
{
    return (uint32_t)(unsigned char)s[0] | (uint32_t)(unsigned char)s[1] << 8 | (uint32_t)(unsigned char)s[2] << 16 |
           (uint32_t)(unsigned char)s[3] << 24;
}

/* Debug listing of a node tree on standard output. */
void avifile_dump_node(const avifile_list_node* node, long depth);

#endif
