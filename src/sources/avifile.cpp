/*
 * avifile.cpp -- the RIFF AVI reader of the frame sources (see avifile.h).
 *
 * Runs in the cache manager thread, called by the AVI frame source; writes
 * no shared field.
 *
 * Damage policy: a member whose size runs past its list or the file is cut
 * to what is there (a file cut short keeps the chunks it still holds); a
 * header chunk that is cut, or larger than any real header, is ignored; an
 * index entry that points outside the file is kept in its stream's list so
 * that the numbering stays right, and reads of it fail.  Nothing is read or
 * allocated on a size that has not been checked against the file.
 */
#include "avifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readall.h"

/* No real header chunk (avih, strh, strf, indx, dmlh ...) comes near this;
 * a larger one is damage, not worth an allocation. */
#define AVIFILE_MAX_HEADER (1u << 20)
/* An OpenDML standard index chunk holds at most this many bytes. */
#define AVIFILE_MAX_STD_INDEX (64u << 20)

static const uint32_t FCC_RIFF = avifile_fourcc("RIFF");
static const uint32_t FCC_LIST = avifile_fourcc("LIST");
static const uint32_t FCC_AVI = avifile_fourcc("AVI ");
static const uint32_t FCC_AVIX = avifile_fourcc("AVIX");
static const uint32_t FCC_hdrl = avifile_fourcc("hdrl");
static const uint32_t FCC_strl = avifile_fourcc("strl");
static const uint32_t FCC_odml = avifile_fourcc("odml");
static const uint32_t FCC_movi = avifile_fourcc("movi");
static const uint32_t FCC_rec = avifile_fourcc("rec ");
static const uint32_t FCC_avih = avifile_fourcc("avih");
static const uint32_t FCC_strh = avifile_fourcc("strh");
static const uint32_t FCC_strf = avifile_fourcc("strf");
static const uint32_t FCC_strn = avifile_fourcc("strn");
static const uint32_t FCC_strd = avifile_fourcc("strd");
static const uint32_t FCC_indx = avifile_fourcc("indx");
static const uint32_t FCC_dmlh = avifile_fourcc("dmlh");
static const uint32_t FCC_idx1 = avifile_fourcc("idx1");
static const uint32_t FCC_vids = avifile_fourcc("vids");
static const uint32_t FCC_auds = avifile_fourcc("auds");
static const uint32_t FCC_iavs = avifile_fourcc("iavs");

/* One member of a list, as read from its header. */
struct riff_member {
    uint32_t id;
    uint32_t size;      /* as stored */
    uint32_t list_type; /* for "LIST"/"RIFF" with room for it, else 0 */
    int64_t data_pos;
    int64_t data_end;   /* clamped to the enclosing end */
    int64_t next;       /* where the following member begins */
    int cut;            /* 1 when the size ran past the enclosing end */
};

static uint32_t le32(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint16_t le16(const unsigned char* p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

static uint64_t le64(const unsigned char* p)
{
    return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
}

uint32_t avifile_le32(const avifile_buffer* b, size_t offset)
{
    if (!b || !b->data || b->len < 4 || offset > b->len - 4)
        return 0;
    return le32(b->data + offset);
}

uint16_t avifile_le16(const avifile_buffer* b, size_t offset)
{
    if (!b || !b->data || b->len < 2 || offset > b->len - 2)
        return 0;
    return le16(b->data + offset);
}

/* Read exactly `len` bytes at `pos`; 0 unless all of them lie in the file
 * and arrive. */
static int read_at(const avifile_object* avi, int64_t pos, void* buf, size_t len)
{
    if (pos < 0 || pos > avi->file_size || (uint64_t)(avi->file_size - pos) < len)
        return 0;
    return pread_all(avi->riff_fd, buf, len, (off_t)pos);
}

/* A chunk id is four printable characters; anything else (a run of zeros
 * most often) is damage, and a list ends there rather than be read eight
 * bytes at a time. */
static int fourcc_valid(const unsigned char* id)
{
    for (int i = 0; i < 4; i++)
        if (id[i] < 0x20 || id[i] > 0x7e)
            return 0;
    return 1;
}

/* The member whose header begins at `pos` in a list ending at `end`; 0 when
 * no further member header fits or the list is damaged from here on. */
static int member_at(const avifile_object* avi, int64_t pos, int64_t end, riff_member* m)
{
    unsigned char h[12];
    if (pos < 0 || end - pos < 8 || !read_at(avi, pos, h, 8) || !fourcc_valid(h))
        return 0;
    m->id = le32(h);
    m->size = le32(h + 4);
    m->data_pos = pos + 8;
    int64_t room = end - m->data_pos;
    m->cut = (int64_t)m->size > room;
    m->data_end = m->cut ? end : m->data_pos + m->size;
    m->next = m->data_pos + (int64_t)m->size + (m->size & 1);
    m->list_type = 0;
    if ((m->id == FCC_LIST || m->id == FCC_RIFF) && m->data_end - m->data_pos >= 4 &&
        read_at(avi, m->data_pos, h + 8, 4))
        m->list_type = le32(h + 8);
    return 1;
}

/* Read a header chunk's data into `b` (replacing what it held).  A chunk
 * cut short or beyond reason is ignored; 0 only when memory runs out. */
static int read_header_chunk(const avifile_object* avi, const riff_member* m, avifile_buffer* b)
{
    if (m->cut || m->size > AVIFILE_MAX_HEADER)
        return 1;
    unsigned char* data = (unsigned char*)malloc(m->size ? m->size : 1);
    if (!data)
        return 0;
    if (!read_at(avi, m->data_pos, data, m->size)) {
        free(data);
        return 1;
    }
    free(b->data);
    b->data = data;
    b->len = m->size;
    return 1;
}

static avifile_list_node* node_new(uint32_t type, int64_t data_pos, int64_t data_end)
{
    avifile_list_node* node = (avifile_list_node*)calloc(1, sizeof *node);
    if (node) {
        node->type = type;
        node->data_pos = data_pos;
        node->data_end = data_end;
    }
    return node;
}

static void node_free(avifile_list_node** pnode)
{
    avifile_list_node* node = *pnode;
    if (!node)
        return;
    avifile_buffer* buffers[] = {&node->avih, &node->strh, &node->strf, &node->strn,
                                 &node->strd, &node->indx, &node->dmlh, &node->idx1};
    for (avifile_buffer* b : buffers)
        free(b->data);
    node_free(&node->hdrl);
    node_free(&node->movi);
    node_free(&node->odml);
    for (int i = 0; i < node->strl_count; i++)
        node_free(&node->strl[i]);
    free(node->strl);
    free(node);
    *pnode = nullptr;
}

/* A stream list: its header chunks, by id; other members are skipped. */
static avifile_list_node* strl_load(const avifile_object* avi, const riff_member* list)
{
    avifile_list_node* node = node_new(FCC_strl, list->data_pos + 4, list->data_end);
    if (!node)
        return nullptr;
    riff_member m;
    for (int64_t pos = node->data_pos; member_at(avi, pos, node->data_end, &m); pos = m.next) {
        avifile_buffer* b = m.id == FCC_strh   ? &node->strh
                            : m.id == FCC_strf ? &node->strf
                            : m.id == FCC_strn ? &node->strn
                            : m.id == FCC_strd ? &node->strd
                            : m.id == FCC_indx ? &node->indx
                                               : nullptr;
        if (b && !read_header_chunk(avi, &m, b)) {
            node_free(&node);
            return nullptr;
        }
    }
    return node;
}

/* The OpenDML list: its extended header. */
static avifile_list_node* odml_load(const avifile_object* avi, const riff_member* list)
{
    avifile_list_node* node = node_new(FCC_odml, list->data_pos + 4, list->data_end);
    if (!node)
        return nullptr;
    riff_member m;
    for (int64_t pos = node->data_pos; member_at(avi, pos, node->data_end, &m); pos = m.next)
        if (m.id == FCC_dmlh && !read_header_chunk(avi, &m, &node->dmlh)) {
            node_free(&node);
            return nullptr;
        }
    return node;
}

/* Append a node to a node's strl array; 0 when memory runs out. */
static int strl_append(avifile_list_node* node, avifile_list_node* child)
{
    avifile_list_node** grown =
        (avifile_list_node**)realloc(node->strl, (size_t)(node->strl_count + 1) * sizeof *grown);
    if (!grown)
        return 0;
    node->strl = grown;
    node->strl[node->strl_count++] = child;
    return 1;
}

/* The header list: it must begin with the main header; then the stream
 * lists and the OpenDML list.  Null when it does not begin with "avih" or
 * memory runs out. */
static avifile_list_node* hdrl_load(const avifile_object* avi, const riff_member* list)
{
    avifile_list_node* node = node_new(FCC_hdrl, list->data_pos + 4, list->data_end);
    if (!node)
        return nullptr;
    riff_member m;
    if (!member_at(avi, node->data_pos, node->data_end, &m) || m.id != FCC_avih ||
        !read_header_chunk(avi, &m, &node->avih) || !node->avih.data) {
        node_free(&node);
        return nullptr;
    }
    for (int64_t pos = m.next; member_at(avi, pos, node->data_end, &m); pos = m.next) {
        if (m.id != FCC_LIST)
            continue;
        if (m.list_type == FCC_strl) {
            /* A stream list that fails is kept as null so that positions
             * still count the stream lists of the file. */
            if (!strl_append(node, strl_load(avi, &m))) {
                node_free(&node);
                return nullptr;
            }
        } else if (m.list_type == FCC_odml && !node->odml) {
            node->odml = odml_load(avi, &m);
        }
    }
    return node;
}

static int movi_append(avifile_object* avi, int64_t data_pos, int64_t data_end)
{
    int64_t* grown = (int64_t*)realloc(avi->extra_movi, (size_t)(avi->extra_movi_count + 1) * 2 * sizeof *grown);
    if (!grown)
        return 0;
    avi->extra_movi = grown;
    avi->extra_movi[2 * avi->extra_movi_count] = data_pos;
    avi->extra_movi[2 * avi->extra_movi_count + 1] = data_end;
    avi->extra_movi_count++;
    return 1;
}

/* The first RIFF form: its header list, movi list and idx1, other members
 * skipped.  0 when memory runs out. */
static int root_load(avifile_object* avi, avifile_list_node* root)
{
    riff_member m;
    for (int64_t pos = root->data_pos; member_at(avi, pos, root->data_end, &m); pos = m.next) {
        if (m.id == FCC_LIST && m.list_type == FCC_hdrl && !root->hdrl) {
            root->hdrl = hdrl_load(avi, &m);
        } else if (m.id == FCC_LIST && m.list_type == FCC_movi && !root->movi) {
            root->movi = node_new(FCC_movi, m.data_pos + 4, m.data_end);
            if (!root->movi)
                return 0;
        } else if (m.id == FCC_LIST && m.list_type == FCC_odml && !root->odml) {
            root->odml = odml_load(avi, &m);
        } else if (m.id == FCC_idx1 && !root->idx1.data) {
            /* A cut index keeps its whole entries. */
            uint64_t len = (uint64_t)(m.data_end - m.data_pos) / 16 * 16;
            unsigned char* data = (unsigned char*)malloc(len ? len : 1);
            if (!data)
                return 0;
            if (!read_at(avi, m.data_pos, data, len)) {
                free(data);
                continue;
            }
            root->idx1.data = data;
            root->idx1.len = (uint32_t)len;
        }
    }
    return 1;
}

/* The RIFF "AVIX" forms that follow the first: their movi lists.  0 when
 * memory runs out. */
static int extensions_load(avifile_object* avi, int64_t pos)
{
    riff_member form, m;
    for (; member_at(avi, pos, avi->file_size, &form); pos = form.next) {
        if (form.id != FCC_RIFF || form.list_type != FCC_AVIX)
            break;
        avi->riff_count++;
        for (int64_t at = form.data_pos + 4; member_at(avi, at, form.data_end, &m); at = m.next)
            if (m.id == FCC_LIST && m.list_type == FCC_movi && !movi_append(avi, m.data_pos + 4, m.data_end))
                return 0;
    }
    return 1;
}

/* First two stream lists: video, audio, interleaved DV. */
static void streams_classify(avifile_object* avi)
{
    avifile_list_node* hdrl = avi->root->hdrl;
    if (!hdrl)
        return;
    avi->avih = &hdrl->avih;
    if (hdrl->odml && hdrl->odml->dmlh.data)
        avi->dmlh = &hdrl->odml->dmlh;
    else if (avi->root->odml && avi->root->odml->dmlh.data)
        avi->dmlh = &avi->root->odml->dmlh;
    for (int i = 0; i < 2 && i < hdrl->strl_count; i++) {
        avifile_list_node* strl = hdrl->strl[i];
        if (!strl || !strl->strh.data || strl->strh.len < 8)
            continue;
        uint32_t type = le32(strl->strh.data);
        const avifile_buffer* strf = strl->strf.data ? &strl->strf : nullptr;
        if (type == FCC_vids || type == FCC_iavs) {
            avi->video_strh = &strl->strh;
            avi->video_strf = strf;
            avi->video_stream = i;
        }
        if (type == FCC_iavs) {
            avi->iavs_strh = &strl->strh;
            avi->iavs_strf = strf;
            avi->iavs_stream = i;
        }
        if (type == FCC_auds) {
            avi->audio_strh = &strl->strh;
            avi->audio_strf = strf;
            avi->audio_stream = i;
        }
    }
}

/* Append a chunk to stream s's list; 0 when memory runs out. */
static int chunk_append(avifile_object* avi, int s, int64_t offset, uint32_t length)
{
    if (avi->stream_index_count[s] == INT_MAX - 1)
        return 1; /* more chunks than frame numbers: the rest is unreachable */
    if (avi->stream_index_count[s] == avi->stream_index_cap[s]) {
        int cap = avi->stream_index_cap[s] ? avi->stream_index_cap[s] : 1024;
        cap = cap > INT_MAX / 2 ? INT_MAX - 1 : cap * 2;
        avifile_chunk_ref* grown = (avifile_chunk_ref*)realloc(avi->stream_index[s], (size_t)cap * sizeof *grown);
        if (!grown)
            return 0;
        avi->stream_index[s] = grown;
        avi->stream_index_cap[s] = cap;
    }
    avi->stream_index[s][avi->stream_index_count[s]++] = avifile_chunk_ref{offset, length};
    return 1;
}

static void chunks_clear(avifile_object* avi)
{
    for (int s = 0; s < 2; s++)
        avi->stream_index_count[s] = 0;
}

/* The stream a media chunk id belongs to: the low four bits of its second
 * character ("00dc" and "10dc" stream 0, "01wb" stream 1, "02wb" 2). */
static int stream_of(uint32_t id)
{
    return (int)((id >> 8) & 0x0f);
}

/* The old index: offsets count from the "movi" code when the first one lies
 * before the movi list's data, else from the start of the file. */
static int chunks_from_idx1(avifile_object* avi)
{
    const avifile_buffer* idx1 = &avi->root->idx1;
    uint32_t entries = idx1->len / 16;
    if (!entries)
        return 1;
    int64_t base = 0;
    const avifile_list_node* movi = avi->root->movi;
    /* Unsigned: an absolute offset past 2 GiB is still absolute. */
    if (movi && (int64_t)le32(idx1->data + 8) < movi->data_pos)
        base = movi->data_pos - 4;
    for (uint32_t k = 0; k < entries; k++) {
        const unsigned char* e = idx1->data + 16 * (size_t)k;
        int s = stream_of(le32(e));
        if (s > 1)
            continue;
        /* The entry points at the chunk's 8-byte header. */
        if (!chunk_append(avi, s, base + le32(e + 8) + 8, le32(e + 12)))
            return 0;
    }
    return 1;
}

/* Walk the media chunks of a movi list (and of "rec " lists in it). */
static int chunks_from_walk(avifile_object* avi, int64_t pos, int64_t end, int depth)
{
    riff_member m;
    for (; member_at(avi, pos, end, &m); pos = m.next) {
        if (m.id == FCC_LIST) {
            if (m.list_type == FCC_rec && depth == 0 && !chunks_from_walk(avi, m.data_pos + 4, m.data_end, 1))
                return 0;
            continue;
        }
        int s = stream_of(m.id);
        if (s > 1 || (m.id & 0xff) > '9' || (m.id & 0xff) < '0')
            continue; /* not a media chunk ("ix00", "JUNK" ...) */
        if (!chunk_append(avi, s, m.data_pos, m.size))
            return 0;
        if (m.cut)
            break;
    }
    return 1;
}

/* Results of reading an OpenDML index. */
enum { ODML_NO_MEMORY = -1, ODML_DAMAGED = 0, ODML_FINE = 1 };

/* An OpenDML standard index: `p` holds its data from wLongsPerEntry on. */
static int chunks_from_std_index(avifile_object* avi, int s, const unsigned char* p, size_t len)
{
    if (len < 24)
        return ODML_DAMAGED;
    unsigned longs = le16(p);
    unsigned type = p[3];
    uint32_t used = le32(p + 4);
    uint64_t base = le64(p + 12);
    /* The chunks of another stream are not ours, whatever points here. */
    if (type != 1 || longs < 2 || stream_of(le32(p + 8)) != s || base > (uint64_t)avi->file_size)
        return ODML_DAMAGED;
    size_t stride = 4 * (size_t)longs;
    if (used > (len - 24) / stride)
        return ODML_DAMAGED;
    for (uint32_t k = 0; k < used; k++) {
        const unsigned char* e = p + 24 + stride * k;
        /* Bit 31 of the size marks a frame that is not a key frame. */
        if (!chunk_append(avi, s, (int64_t)(base + le32(e)), le32(e + 4) & 0x7fffffffu))
            return ODML_NO_MEMORY;
    }
    return ODML_FINE;
}

/* An OpenDML super index (the strl's "indx"): the standard index chunks it
 * lists, in order.  Any entry that cannot be read makes the whole index
 * damaged: a gap would shift every frame behind it. */
static int chunks_from_super_index(avifile_object* avi, int s, const avifile_buffer* indx)
{
    if (!indx->data)
        return ODML_FINE; /* none */
    if (indx->len < 24)
        return ODML_DAMAGED;
    const unsigned char* p = indx->data;
    unsigned longs = le16(p);
    unsigned type = p[3];
    uint32_t used = le32(p + 4);
    if (type == 1)
        return chunks_from_std_index(avi, s, p, indx->len);
    if (type != 0 || longs != 4 || used > (indx->len - 24) / 16)
        return ODML_DAMAGED;
    unsigned char* buf = nullptr;
    size_t cap = 0;
    int result = ODML_FINE;
    for (uint32_t k = 0; k < used && result == ODML_FINE; k++) {
        const unsigned char* e = p + 24 + 16 * (size_t)k;
        uint64_t at = le64(e);
        riff_member m;
        if (at > (uint64_t)avi->file_size || !member_at(avi, (int64_t)at, avi->file_size, &m) || m.cut ||
            m.size > AVIFILE_MAX_STD_INDEX || (m.id & 0xffff) != ('i' | 'x' << 8)) {
            result = ODML_DAMAGED;
            break;
        }
        if (m.size > cap) {
            unsigned char* grown = (unsigned char*)realloc(buf, m.size);
            if (!grown) {
                result = ODML_NO_MEMORY;
                break;
            }
            buf = grown;
            cap = m.size;
        }
        result = read_at(avi, m.data_pos, buf, m.size) ? chunks_from_std_index(avi, s, buf, m.size) : ODML_DAMAGED;
    }
    free(buf);
    return result;
}

/* Fill the chunk lists of streams 0 and 1, from the best index the file
 * has: the OpenDML indexes when every one of them reads, else idx1 for the
 * first RIFF (or a walk of its movi list) and a walk of the AVIX movi
 * lists.  0 when memory runs out. */
static int chunks_build(avifile_object* avi)
{
    avifile_list_node* hdrl = avi->root->hdrl;
    int odml = 0, damaged = 0;
    for (int s = 0; s < 2 && hdrl && s < hdrl->strl_count; s++) {
        if (!hdrl->strl[s])
            continue;
        int result = chunks_from_super_index(avi, s, &hdrl->strl[s]->indx);
        if (result == ODML_NO_MEMORY)
            return 0;
        if (result == ODML_DAMAGED)
            damaged = 1;
        if (avi->stream_index_count[s] > 0)
            odml = 1;
    }
    if (odml && !damaged) {
        for (int s = 0; s < 2; s++)
            avi->index_kind[s] = avi->stream_index_count[s] ? AVIFILE_INDEX_ODML : AVIFILE_INDEX_NONE;
        return 1;
    }
    chunks_clear(avi);

    int kind;
    if (avi->root->idx1.len >= 16) {
        kind = AVIFILE_INDEX_IDX1;
        if (!chunks_from_idx1(avi))
            return 0;
    } else {
        kind = AVIFILE_INDEX_WALK;
        const avifile_list_node* movi = avi->root->movi;
        if (movi && !chunks_from_walk(avi, movi->data_pos, movi->data_end, 0))
            return 0;
    }
    for (int i = 0; i < avi->extra_movi_count; i++)
        if (!chunks_from_walk(avi, avi->extra_movi[2 * i], avi->extra_movi[2 * i + 1], 0))
            return 0;
    for (int s = 0; s < 2; s++)
        avi->index_kind[s] = avi->stream_index_count[s] ? kind : AVIFILE_INDEX_NONE;
    return 1;
}

/* Positions of every chunk within its stream's data, for locating audio. */
static int stream_positions_build(avifile_object* avi)
{
    for (int s = 0; s < 2; s++) {
        int count = avi->stream_index_count[s];
        avi->stream_pos[s] = (int64_t*)malloc((size_t)(count + 1) * sizeof(int64_t));
        if (!avi->stream_pos[s])
            return 0;
        int64_t at = 0;
        for (int n = 0; n < count; n++) {
            avi->stream_pos[s][n] = at;
            at += avi->stream_index[s][n].length;
        }
        avi->stream_pos[s][count] = at;
    }
    return 1;
}

avifile_object* avifile_load(const char* path)
{
    if (!path)
        return nullptr;
    avifile_object* avi = (avifile_object*)calloc(1, sizeof *avi);
    if (!avi)
        return nullptr;
    avi->riff_fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (avi->riff_fd < 0 || fstat(avi->riff_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        avifile_close(avi);
        return nullptr;
    }
    avi->file_size = st.st_size;

    riff_member form;
    if (!member_at(avi, 0, avi->file_size, &form) || form.id != FCC_RIFF || form.list_type != FCC_AVI) {
        avifile_close(avi);
        return nullptr;
    }
    avi->riff_count = 1;
    avi->root = node_new(FCC_RIFF, 12, form.data_end);
    int ok = avi->root && root_load(avi, avi->root) && extensions_load(avi, form.next);
    if (ok) {
        streams_classify(avi);
        ok = avi->avih && avi->video_strh && chunks_build(avi) && stream_positions_build(avi);
    }
    if (!ok) {
        avifile_close(avi);
        return nullptr;
    }
    return avi;
}

void avifile_close(avifile_object* avi)
{
    if (!avi)
        return;
    if (avi->riff_fd >= 0)
        close(avi->riff_fd);
    node_free(&avi->root);
    for (int s = 0; s < 2; s++) {
        free(avi->stream_index[s]);
        free(avi->stream_pos[s]);
    }
    free(avi->extra_movi);
    free(avi);
}

static const avifile_chunk_ref* chunk_ref(const avifile_object* avi, int stream, int n)
{
    if (!avi || stream < 0 || stream > 1 || n < 0 || n >= avi->stream_index_count[stream])
        return nullptr;
    return &avi->stream_index[stream][n];
}

int avifile_chunk_read(avifile_object* avi, int stream, int n, uint32_t skip, void* dst, size_t len)
{
    const avifile_chunk_ref* c = chunk_ref(avi, stream, n);
    if (!c || skip > c->length || len > c->length - skip)
        return 0;
    return read_at(avi, c->offset + skip, dst, len);
}

unsigned char* avifile_chunk_load(avifile_object* avi, int stream, int n)
{
    const avifile_chunk_ref* c = chunk_ref(avi, stream, n);
    if (!c || c->offset > avi->file_size - (int64_t)c->length)
        return nullptr; /* not wholly in the file: no allocation for it */
    /* The allocation keeps room for the chunk header in front, as the
     * chunk is stored; the caller gets the data. */
    unsigned char* alloc = (unsigned char*)malloc((size_t)c->length + 8);
    if (!alloc)
        return nullptr;
    if (!read_at(avi, c->offset, alloc + 8, c->length)) {
        free(alloc);
        return nullptr;
    }
    uint32_t id = (uint32_t)('0' | ('0' + stream) << 8);
    memcpy(alloc, &id, 4);
    memcpy(alloc + 4, &c->length, 4);
    return alloc + 8;
}

void avifile_chunk_free(unsigned char* data)
{
    if (data)
        free(data - 8);
}

uint32_t avifile_chunk_length(avifile_object* avi, int stream, int n)
{
    const avifile_chunk_ref* c = chunk_ref(avi, stream, n);
    return c ? c->length : 0;
}

int64_t avifile_stream_bytes(avifile_object* avi, int stream)
{
    if (!avi || stream < 0 || stream > 1 || !avi->stream_pos[stream])
        return 0;
    return avi->stream_pos[stream][avi->stream_index_count[stream]];
}

int avifile_stream_locate(avifile_object* avi, int stream, int64_t pos, int* chunk, uint32_t* offset)
{
    if (pos < 0 || pos >= avifile_stream_bytes(avi, stream))
        return 0;
    const int64_t* at = avi->stream_pos[stream];
    /* The last chunk that begins at or before pos (chunks of length 0 are
     * passed over: the next one begins at the same position). */
    int lo = 0, hi = avi->stream_index_count[stream] - 1;
    while (lo < hi) {
        int mid = lo + (hi - lo + 1) / 2;
        if (at[mid] <= pos)
            lo = mid;
        else
            hi = mid - 1;
    }
    *chunk = lo;
    *offset = (uint32_t)(pos - at[lo]);
    return 1;
}

uint32_t avifile_total_frames(avifile_object* avi)
{
    if (!avi)
        return 0;
    uint32_t dml = avifile_le32(avi->dmlh, 0);
    if (dml)
        return dml;
    if (avi->riff_count > 1 && avi->video_strh)
        return (uint32_t)avi->stream_index_count[avi->video_stream];
    return avifile_le32(avi->avih, 16);
}

uint32_t avifile_usec_per_frame(avifile_object* avi)
{
    return avi ? avifile_le32(avi->avih, 0) : 0;
}

void avifile_dump_node(const avifile_list_node* node, long depth)
{
    if (!node)
        return;
    char indent[120];
    long n = depth < 0 ? 0 : depth > 119 ? 119 : depth;
    memset(indent, '\t', (size_t)n);
    indent[n] = 0;
    uint32_t t = node->type;
    printf("%stype: %.8X [%c%c%c%c]\n", indent, t, (int)(t & 0xff), (int)(t >> 8 & 0xff), (int)(t >> 16 & 0xff),
           (int)(t >> 24));
    printf("%sidx1_len: %.8X\n", indent, node->idx1.len);
    const struct {
        const char* name;
        const avifile_buffer* b;
    } buffers[] = {{"avih", &node->avih}, {"strh", &node->strh}, {"strf", &node->strf},
                   {"strn", &node->strn}, {"strd", &node->strd}, {"indx", &node->indx},
                   {"dmlh", &node->dmlh}, {"idx1", &node->idx1}};
    for (const auto& b : buffers)
        printf("%s%s: %p (%u bytes)\n", indent, b.name, (const void*)b.b->data, b.b->len);
    const struct {
        const char* name;
        const avifile_list_node* child;
    } children[] = {{"hdrl", node->hdrl}, {"movi", node->movi}, {"odml", node->odml}};
    for (const auto& c : children) {
        printf("%s%s: %p\n", indent, c.name, (const void*)c.child);
        avifile_dump_node(c.child, depth + 1);
    }
    for (int i = 0; i < node->strl_count; i++) {
        printf("%sstrl[%3d]: %p\n", indent, i, (const void*)node->strl[i]);
        avifile_dump_node(node->strl[i], depth + 1);
    }
}
