/*
 * ingest_avi.cpp -- the type-2 DV AVI writer of korvane-ingest (see
 * ingest_avi.h).
 *
 * Layout of a file:
 *
 *   RIFF "AVI "
 *     LIST hdrl: avih, LIST strl (strh vids/dvsd, strf, indx),
 *                LIST strl (strh auds, strf, indx), LIST odml (dmlh)
 *     JUNK           room for LIST INFO, filled by ingest_avi_finish
 *     LIST movi:     00dc 01wb 00dc 01wb ... ix00 ix01
 *     idx1
 *   RIFF "AVIX"      (only past the RIFF limit)
 *     LIST movi:     00dc 01wb ... ix00 ix01
 *   ...
 *
 * Each frame's picture and sound go out one after the other; what is
 * known only at the end (sizes, counts, index places) is written with
 * pwrite into places kept for it.  The frames are written on
 * korvane-ingest's writer thread (ingest_writer); the file is opened and
 * finished on its main thread, before that thread starts and after it has
 * ended.
 */
#include "ingest_avi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "readall.h"

#define DV_BYTES 144000u
#define PCM_BYTES 7680u /* 1920 sample frames of 16-bit stereo */
/* Standard index forms a super index can list: 1024 forms of 1 GiB are
 * some 34 hours of DV, far past any clip. */
#define SUPER_ENTRIES 1024u
#define SUPER_BYTES (24u + 16u * SUPER_ENTRIES)

typedef std::vector<unsigned char> bytes;

/* One RIFF form being written. */
struct avi_form {
    int64_t riff_pos;         /* its "RIFF" header */
    int64_t movi_pos;         /* its "LIST" movi header */
    std::vector<uint32_t> video; /* data positions of its chunks, from movi_pos */
    std::vector<uint32_t> audio;
};

/* Fields patched at the end, as file positions. */
struct avi_marks {
    int64_t avih_frames;
    int64_t strh_length[2];
    int64_t indx[2];
    int64_t dmlh_frames;
    int64_t junk; /* the room kept for LIST INFO */
};

struct ingest_avi {
    int fd;
    int error;          /* first error, sticky */
    uint32_t riff_limit;
    int64_t pos;        /* end of what is written */
    avi_form form;
    int forms;          /* forms begun */
    uint32_t frames;    /* frames written */
    uint32_t first_form_frames;
    avi_marks marks;
    bytes super[2];     /* super index entries so far, 16 bytes each */
};

static const char FCC_VIDEO[] = "00dc";
static const char FCC_AUDIO[] = "01wb";

/* ---- Little-endian building ------------------------------------------- */

static void put16(bytes& b, uint32_t v)
{
    b.push_back((unsigned char)v);
    b.push_back((unsigned char)(v >> 8));
}

static void put32(bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((unsigned char)(v >> (8 * i)));
}

static void put64(bytes& b, uint64_t v)
{
    put32(b, (uint32_t)v);
    put32(b, (uint32_t)(v >> 32));
}

static void put_fcc(bytes& b, const char* fcc)
{
    b.insert(b.end(), fcc, fcc + 4);
}

static void store32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

static uint32_t le32(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Open a chunk or list in `b`: its header with a size filled by close_chunk. */
static size_t open_chunk(bytes& b, const char* fcc, const char* list_type = nullptr)
{
    size_t at = b.size();
    put_fcc(b, fcc);
    put32(b, 0);
    if (list_type)
        put_fcc(b, list_type);
    return at;
}

static void close_chunk(bytes& b, size_t at)
{
    store32(&b[at + 4], (uint32_t)(b.size() - at - 8));
    if (b.size() & 1)
        b.push_back(0);
}

/* ---- File I/O ---------------------------------------------------------- */

/* Write all `len` bytes at `offset`, retrying after signals and short
 * writes.  1 when every byte went out; 0 with errno set otherwise (ENOSPC
 * when a short write leaves the disk full). */
static int pwrite_all(int fd, const void* buf, size_t len, off_t offset)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, (const char*)buf + done, len - done, offset + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        if (n == 0) {
            errno = ENOSPC;
            return 0;
        }
        done += (size_t)n;
    }
    return 1;
}

static int fail(ingest_avi* w, int err)
{
    if (!w->error)
        w->error = err ? err : EIO;
    return w->error;
}

static int append(ingest_avi* w, const bytes& b)
{
    if (w->error)
        return w->error;
    if (!pwrite_all(w->fd, b.data(), b.size(), (off_t)w->pos))
        return fail(w, errno);
    w->pos += (int64_t)b.size();
    return 0;
}

static int patch(ingest_avi* w, int64_t at, const void* data, size_t len)
{
    if (w->error)
        return w->error;
    if (!pwrite_all(w->fd, data, len, (off_t)at))
        return fail(w, errno);
    return 0;
}

static int patch32(ingest_avi* w, int64_t at, uint32_t v)
{
    unsigned char b[4];
    store32(b, v);
    return patch(w, at, b, 4);
}

/* ---- Headers ----------------------------------------------------------- */

static void avih_chunk(bytes& b, avi_marks& m, int64_t base)
{
    size_t at = open_chunk(b, "avih");
    put32(b, 40000);                          /* dwMicroSecPerFrame */
    put32(b, (DV_BYTES + PCM_BYTES) * 25);    /* dwMaxBytesPerSec */
    put32(b, 0);                              /* dwPaddingGranularity */
    put32(b, 0x10 | 0x100);                   /* AVIF_HASINDEX | AVIF_ISINTERLEAVED */
    m.avih_frames = base + (int64_t)b.size();
    put32(b, 0);                              /* dwTotalFrames: of the first form */
    put32(b, 0);                              /* dwInitialFrames */
    put32(b, 2);                              /* dwStreams */
    put32(b, DV_BYTES + 8);                   /* dwSuggestedBufferSize */
    put32(b, 720);
    put32(b, 576);
    for (int i = 0; i < 4; i++)
        put32(b, 0);
    close_chunk(b, at);
}

static void strh_chunk(bytes& b, avi_marks& m, int64_t base, int s)
{
    size_t at = open_chunk(b, "strh");
    put_fcc(b, s == 0 ? "vids" : "auds");
    if (s == 0)
        put_fcc(b, "dvsd");
    else
        put32(b, 0);
    put32(b, 0);                              /* dwFlags */
    put16(b, 0);                              /* wPriority */
    put16(b, 0);                              /* wLanguage */
    put32(b, 0);                              /* dwInitialFrames */
    put32(b, s == 0 ? 1 : 4);                 /* dwScale */
    put32(b, s == 0 ? 25 : 192000);           /* dwRate: frames, or bytes a second */
    put32(b, 0);                              /* dwStart */
    m.strh_length[s] = base + (int64_t)b.size();
    put32(b, 0);                              /* dwLength: frames, or sample frames */
    put32(b, s == 0 ? DV_BYTES : PCM_BYTES);  /* dwSuggestedBufferSize */
    put32(b, 0xffffffffu);                    /* dwQuality */
    put32(b, s == 0 ? 0 : 4);                 /* dwSampleSize */
    put16(b, 0);
    put16(b, 0);
    put16(b, s == 0 ? 720 : 0);
    put16(b, s == 0 ? 576 : 0);
    close_chunk(b, at);
}

static void strf_chunk(bytes& b, int s)
{
    size_t at = open_chunk(b, "strf");
    if (s == 0) { /* BITMAPINFOHEADER */
        put32(b, 40);
        put32(b, 720);
        put32(b, 576);
        put16(b, 1);
        put16(b, 24);
        put_fcc(b, "dvsd");
        put32(b, DV_BYTES);
        for (int i = 0; i < 4; i++)
            put32(b, 0);
    } else { /* WAVEFORMATEX: PCM, 2 channels, 48 kHz, 16 bits */
        put16(b, 1);
        put16(b, 2);
        put32(b, 48000);
        put32(b, 192000);
        put16(b, 4);
        put16(b, 16);
        put16(b, 0);
    }
    close_chunk(b, at);
}

/* A super index with room for SUPER_ENTRIES forms, none used yet. */
static void indx_chunk(bytes& b, avi_marks& m, int64_t base, int s)
{
    m.indx[s] = base + (int64_t)b.size();
    size_t at = open_chunk(b, "indx");
    put16(b, 4);    /* wLongsPerEntry */
    b.push_back(0); /* bIndexSubType */
    b.push_back(0); /* bIndexType: AVI_INDEX_OF_INDEXES */
    put32(b, 0);    /* nEntriesInUse */
    put_fcc(b, s == 0 ? FCC_VIDEO : FCC_AUDIO);
    for (int i = 0; i < 3; i++)
        put32(b, 0);
    b.resize(b.size() + 16 * SUPER_ENTRIES, 0);
    close_chunk(b, at);
}

static bytes file_head(avi_marks& m)
{
    bytes b;
    open_chunk(b, "RIFF", "AVI ");
    size_t hdrl = open_chunk(b, "LIST", "hdrl");
    avih_chunk(b, m, 0);
    for (int s = 0; s < 2; s++) {
        size_t strl = open_chunk(b, "LIST", "strl");
        strh_chunk(b, m, 0, s);
        strf_chunk(b, s);
        indx_chunk(b, m, 0, s);
        close_chunk(b, strl);
    }
    size_t odml = open_chunk(b, "LIST", "odml");
    size_t dmlh = open_chunk(b, "dmlh");
    m.dmlh_frames = (int64_t)b.size();
    b.resize(b.size() + 248, 0);
    close_chunk(b, dmlh);
    close_chunk(b, odml);
    close_chunk(b, hdrl);
    m.junk = (int64_t)b.size();
    size_t junk = open_chunk(b, "JUNK");
    b.resize(b.size() + INGEST_AVI_INFO_ROOM, 0);
    close_chunk(b, junk);
    return b;
}

/* ---- Forms ------------------------------------------------------------- */

/* Begin a RIFF form (the first is begun by the file head) and its movi. */
static int form_begin(ingest_avi* w)
{
    bytes b;
    if (w->forms > 0) {
        w->form.riff_pos = w->pos;
        open_chunk(b, "RIFF", "AVIX");
    }
    w->form.movi_pos = w->pos + (int64_t)b.size();
    open_chunk(b, "LIST", "movi");
    w->form.video.clear();
    w->form.audio.clear();
    w->forms++;
    return append(w, b);
}

/* A standard index of one stream's chunks in the current form. */
static bytes std_index(const ingest_avi* w, int s)
{
    const std::vector<uint32_t>& chunks = s == 0 ? w->form.video : w->form.audio;
    bytes b;
    size_t at = open_chunk(b, s == 0 ? "ix00" : "ix01");
    put16(b, 2);    /* wLongsPerEntry */
    b.push_back(0); /* bIndexSubType */
    b.push_back(1); /* bIndexType: AVI_INDEX_OF_CHUNKS */
    put32(b, (uint32_t)chunks.size());
    put_fcc(b, s == 0 ? FCC_VIDEO : FCC_AUDIO);
    put64(b, (uint64_t)w->form.movi_pos); /* qwBaseOffset */
    put32(b, 0);
    for (uint32_t offset : chunks) {
        put32(b, offset);
        put32(b, s == 0 ? DV_BYTES : PCM_BYTES); /* every chunk is a key frame */
    }
    close_chunk(b, at);
    return b;
}

/* The first form's idx1: every chunk, from the "movi" type, at its header. */
static bytes idx1_chunk(const ingest_avi* w)
{
    bytes b;
    size_t at = open_chunk(b, "idx1");
    int64_t movi_type = w->form.movi_pos + 8;
    for (size_t k = 0; k < w->form.video.size(); k++) {
        for (int s = 0; s < 2; s++) {
            const std::vector<uint32_t>& chunks = s == 0 ? w->form.video : w->form.audio;
            if (k >= chunks.size())
                continue;
            put_fcc(b, s == 0 ? FCC_VIDEO : FCC_AUDIO);
            put32(b, 0x10); /* AVIIF_KEYFRAME */
            put32(b, (uint32_t)(w->form.movi_pos + chunks[k] - 8 - movi_type));
            put32(b, s == 0 ? DV_BYTES : PCM_BYTES);
        }
    }
    close_chunk(b, at);
    return b;
}

/* End the current form: its standard indexes close the movi list, listed
 * in the super indexes; the first form gets its idx1; then its size. */
static int form_end(ingest_avi* w)
{
    uint32_t frames = (uint32_t)w->form.video.size();
    for (int s = 0; s < 2; s++) {
        if (w->super[s].size() / 16 >= SUPER_ENTRIES)
            return fail(w, EFBIG);
        bytes ix = std_index(w, s);
        bytes& e = w->super[s];
        put64(e, (uint64_t)w->pos);
        put32(e, (uint32_t)ix.size());
        put32(e, s == 0 ? frames : frames * 1920u); /* dwDuration in stream ticks */
        if (append(w, ix))
            return w->error;
    }
    if (patch32(w, w->form.movi_pos + 4, (uint32_t)(w->pos - w->form.movi_pos - 8)))
        return w->error;
    if (w->forms == 1) {
        w->first_form_frames = frames;
        if (append(w, idx1_chunk(w)))
            return w->error;
    }
    return patch32(w, w->form.riff_pos + 4, (uint32_t)(w->pos - w->form.riff_pos - 8));
}

/* What ending the current form after one more frame would bring it to. */
static uint64_t form_size_with_next(const ingest_avi* w)
{
    uint64_t n = w->form.video.size() + 1;
    uint64_t size = (uint64_t)(w->pos - w->form.riff_pos) + DV_BYTES + PCM_BYTES + 16;
    size += 2 * (32 + 8 * n);      /* ix00 and ix01 */
    if (w->forms == 1)
        size += 8 + 32 * n;        /* idx1 */
    return size;
}

/* ---- Interface --------------------------------------------------------- */

ingest_avi* ingest_avi_open(int fd, uint32_t riff_limit, int* err)
{
    ingest_avi* w = new (std::nothrow) ingest_avi();
    if (!w) {
        *err = ENOMEM;
        return nullptr;
    }
    w->fd = fd;
    w->riff_limit = riff_limit;
    w->form.riff_pos = 0;
    bytes head = file_head(w->marks);
    if (append(w, head) || form_begin(w)) {
        *err = w->error;
        delete w;
        return nullptr;
    }
    return w;
}

int ingest_avi_frame(ingest_avi* w, const unsigned char* dv, const unsigned char* pcm)
{
    if (w->error)
        return w->error;
    if (!w->form.video.empty() && form_size_with_next(w) > w->riff_limit) {
        if (form_end(w) || form_begin(w))
            return w->error;
    }
    unsigned char vh[8], ah[8];
    memcpy(vh, FCC_VIDEO, 4);
    store32(vh + 4, DV_BYTES);
    memcpy(ah, FCC_AUDIO, 4);
    store32(ah + 4, PCM_BYTES);
    const struct {
        const void* data;
        size_t len;
    } parts[4] = {{vh, 8}, {dv, DV_BYTES}, {ah, 8}, {pcm, PCM_BYTES}};
    size_t total = 0;
    for (const auto& part : parts) {
        if (!pwrite_all(w->fd, part.data, part.len, (off_t)(w->pos + (int64_t)total)))
            return fail(w, errno);
        total += part.len;
    }
    w->form.video.push_back((uint32_t)(w->pos + 8 - w->form.movi_pos));
    w->form.audio.push_back((uint32_t)(w->pos + 16 + DV_BYTES - w->form.movi_pos));
    w->pos += (int64_t)total;
    w->frames++;
    return 0;
}

/* LIST INFO with its chunks, then JUNK over the rest of the room. */
static bytes info_list(const char* software, const char* qc)
{
    bytes b;
    size_t list = open_chunk(b, "LIST", "INFO");
    const char* ids[2] = {"ISFT", "IKQC"};
    const char* texts[2] = {software, qc};
    for (int i = 0; i < 2; i++) {
        if (!texts[i])
            continue;
        /* Room for both headers, the padding and the JUNK header after. */
        size_t room = INGEST_AVI_INFO_ROOM - b.size() - 8 - 2 - 8;
        std::string text(texts[i], strnlen(texts[i], room > 1 ? room - 1 : 0));
        size_t at = open_chunk(b, ids[i]);
        b.insert(b.end(), text.begin(), text.end());
        b.push_back(0);
        close_chunk(b, at);
    }
    close_chunk(b, list);
    size_t left = INGEST_AVI_INFO_ROOM + 8 - b.size();
    size_t junk = open_chunk(b, "JUNK");
    b.resize(b.size() + left - 8, 0);
    close_chunk(b, junk);
    return b;
}

int ingest_avi_finish(ingest_avi* w, const char* software, const char* qc)
{
    if (w->error)
        return w->error;
    if (form_end(w))
        return w->error;
    for (int s = 0; s < 2; s++) {
        unsigned char used[4];
        store32(used, (uint32_t)(w->super[s].size() / 16));
        if (patch(w, w->marks.indx[s] + 12, used, 4) ||
            patch(w, w->marks.indx[s] + 32, w->super[s].data(), w->super[s].size()))
            return w->error;
    }
    bytes info = info_list(software, qc);
    if (patch32(w, w->marks.avih_frames, w->first_form_frames) ||
        patch32(w, w->marks.strh_length[0], w->frames) ||
        patch32(w, w->marks.strh_length[1], w->frames * 1920u) ||
        patch32(w, w->marks.dmlh_frames, w->frames) || patch(w, w->marks.junk, info.data(), info.size()))
        return w->error;
    if (fsync(w->fd) != 0)
        return fail(w, errno);
    return 0;
}

uint32_t ingest_avi_frames(const ingest_avi* w)
{
    return w->frames;
}

void ingest_avi_close(ingest_avi* w)
{
    delete w;
}

/* ---- Reading the QC text back ----------------------------------------- */

/* The bytes at `pos`, all of them inside the file. */
static int read_exact(int fd, int64_t size, int64_t pos, void* buf, size_t len)
{
    if (pos < 0 || pos > size || (uint64_t)(size - pos) < len)
        return 0;
    return pread_all(fd, buf, len, (off_t)pos);
}

/* Find chunk `id` among the members between `pos` and `end`; its data
 * place and size. */
static int find_member(int fd, int64_t size, int64_t pos, int64_t end, const char* id, const char* list_type,
                       int64_t* data, uint32_t* len)
{
    unsigned char h[12];
    while (end - pos >= 8 && read_exact(fd, size, pos, h, 8)) {
        uint32_t n = le32(h + 4);
        if ((int64_t)n > end - pos - 8)
            return 0;
        int match = !memcmp(h, id, 4);
        if (match && list_type)
            match = n >= 4 && read_exact(fd, size, pos + 8, h + 8, 4) && !memcmp(h + 8, list_type, 4);
        if (match) {
            *data = pos + 8;
            *len = n;
            return 1;
        }
        pos += 8 + (int64_t)n + (n & 1);
    }
    return 0;
}

int ingest_avi_read_qc(const char* path, char* out, size_t len)
{
    if (len == 0)
        return 0;
    out[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    struct stat st;
    unsigned char h[12];
    int found = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_exact(fd, st.st_size, 0, h, 12) &&
        !memcmp(h, "RIFF", 4) && !memcmp(h + 8, "AVI ", 4)) {
        int64_t size = st.st_size;
        int64_t end = 8 + (int64_t)le32(h + 4);
        end = end < size ? end : size;
        int64_t info, qc;
        uint32_t info_len, qc_len;
        if (find_member(fd, size, 12, end, "LIST", "INFO", &info, &info_len) &&
            find_member(fd, size, info + 4, info + info_len, "IKQC", nullptr, &qc, &qc_len)) {
            size_t take = qc_len < len - 1 ? qc_len : len - 1;
            if (read_exact(fd, size, qc, out, take)) {
                out[take] = '\0';
                found = 1;
            }
        }
    }
    close(fd);
    return found;
}
