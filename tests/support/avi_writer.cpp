/*
 * avi_writer.cpp -- see avi_writer.h.  Builds the whole file in memory; sizes
 * of lists are patched once their content is written.
 */
#include "avi_writer.h"

#include <cstring>

// Shared by all builds: avi_build overwrites it, and avi_last_marks hands out a reference to it,
// so marks needed after another build must be copied first.
static avi_marks marks;

const avi_marks& avi_last_marks()
{
    return marks;
}

// Overwrites four bytes in place and does not grow b, so at + 4 must not pass its end.
void avi_put32(avi_bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (unsigned char)(v >> (8 * i));
}

uint32_t avi_get32(const avi_bytes& b, size_t at)
{
    // Each byte is widened to unsigned before the shift; as a plain int, a byte of 0x80 or more
    // shifted by 24 would reach the sign bit.
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

namespace {

// Appends to b, which starts at file offset 0, so b.size() is also the file offset of the next
// byte. That is why offsets can be taken from it directly.
struct out {
    avi_bytes b;
    // Copies exactly four characters without a terminator, so s must hold at least four.
    void fcc(const char* s) { b.insert(b.end(), s, s + 4); }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            b.push_back((unsigned char)(v >> (8 * i)));
    }
    void u16(uint16_t v)
    {
        b.push_back((unsigned char)v);
        b.push_back((unsigned char)(v >> 8));
    }
    void u64(uint64_t v)
    {
        u32((uint32_t)v);
        u32((uint32_t)(v >> 32));
    }
    void zeros(size_t n) { b.insert(b.end(), n, 0); }
    void bytes(const avi_bytes& d) { b.insert(b.end(), d.begin(), d.end()); }
    /* Open a chunk or list; returns where its size goes. */
    size_t open(const char* id, const char* list_type = nullptr)
    {
        fcc(id);
        size_t at = b.size();
        u32(0);
        if (list_type)
            fcc(list_type);
        return at;
    }
    // Takes the value open returned. Lists must be closed innermost first, so that the outer size
    // covers everything inside, pad bytes included.
    void close(size_t at)
    {
        // The size counts from just after the size field, so a list's type is included. The pad
        // byte is added after the patch and stays uncounted: 7 bytes of data give a size of 7 but
        // take up 8.
        uint32_t size = (uint32_t)(b.size() - at - 4);
        avi_put32(b, at, size);
        if (size & 1)
            b.push_back(0);
    }
    void chunk(const char* id, const avi_bytes& d)
    {
        size_t at = open(id);
        bytes(d);
        close(at);
    }
};

// The id keeps its terminator, so it can be compared with strcmp.
struct media_ref {
    char id[5];
    size_t header; /* file offset of the chunk header */
    uint32_t length;
};

}  // namespace

// Room for the super index is reserved in the header before the number of RIFF forms is known, so
// it has a fixed capacity; forms past it get no standard index.
static const int kSuperEntries = 32;

static void write_strh(out& o, const char* type, const char* handler, uint32_t scale, uint32_t rate, uint32_t length,
                       uint32_t sample_size)
{
    size_t at = o.open("strh");
    o.fcc(type);
    char h[4] = {0, 0, 0, 0};
    // A handler shorter than four characters is filled up with zeros; the audio stream passes an
    // empty one and gets four zeros.
    memcpy(h, handler, strnlen(handler, 4));
    o.b.insert(o.b.end(), h, h + 4);
    o.u32(0);           /* flags */
    o.u32(0);           /* priority, language */
    o.u32(0);           /* initial frames */
    o.u32(scale);
    o.u32(rate);
    o.u32(0);           /* start */
    o.u32(length);
    o.u32(0);           /* suggested buffer size */
    o.u32(0xffffffff);  /* quality */
    o.u32(sample_size);
    o.zeros(8);         /* frame rectangle */
    o.close(at);
}

/* Reserve an OpenDML super index; returns the offset of its data. */
static size_t write_indx(out& o, const char* chunk_id)
{
    // The entries start 24 bytes into the data (2 + 1 + 1 + 4 + 4 + 12) and the count in use sits
    // at byte 4. write_std_index patches both by these offsets, so the layout here must match it.
    size_t at = o.open("indx");
    size_t data = o.b.size();
    o.u16(4);
    o.b.push_back(0); /* sub type */
    o.b.push_back(0); /* AVI_INDEX_OF_INDEXES */
    o.u32(0);         /* entries in use, patched */
    o.fcc(chunk_id);
    o.zeros(12);
    o.zeros(16 * kSuperEntries);
    o.close(at);
    return data;
}

avi_bytes avi_build(const avi_layout& L)
{
    // Cleared first, so a build without an idx1 or avih leaves that mark at 0 and not at the
    // previous file's offset.
    marks = avi_marks();
    out o;
    // Separate audio chunks are ignored for type 1, which has a single stream.
    bool audio = !L.type1 && !L.audio.empty();
    bool odml = L.riff_limit > 0;
    uint32_t frames = (uint32_t)L.video.size();
    // Chunk ids carry the stream number, which follows the order of the stream lists: with audio
    // first, video chunks are "01dc" and audio chunks "00wb".
    int vs = (audio && L.audio_first) ? 1 : 0;
    int as = 1 - vs;
    char vid[5], aid[5];
    snprintf(vid, sizeof vid, "%02d%s", vs, L.type1 ? "__" : "dc");
    snprintf(aid, sizeof aid, "%02dwb", as);

    marks.riffs.push_back(0);
    size_t riff = o.open("RIFF", "AVI ");
    size_t hdrl = o.open("LIST", "hdrl");
    // Stays 0 when the main header is dropped, which tells the patch at the end that there is
    // nothing to change.
    size_t avih_total = 0;
    if (!L.drop_avih) {
        marks.avih = o.b.size();
        size_t avih = o.open("avih");
        o.u32(L.usec_per_frame);
        o.u32(0);
        o.u32(0);
        o.u32(0x10);
        avih_total = o.b.size();
        o.u32(L.total_frames ? L.total_frames : frames);
        o.u32(0);
        o.u32(audio ? 2 : 1);
        o.u32(0);
        o.u32(720);
        o.u32(576);
        o.zeros(16);
        o.close(avih);
    }

    // Data offsets of the super indexes, by stream number; filled in while the stream lists are
    // written.
    size_t super[2] = {0, 0};
    auto video_list = [&] {
        size_t strl = o.open("LIST", "strl");
        write_strh(o, L.type1 ? "iavs" : "vids", L.type1 ? "dvsd" : L.handler.c_str(), 1, 25, frames, 0);
        size_t strf = o.open("strf");
        if (L.type1) {
            o.u32(0);  /* DVINFO: 32 bytes */
            o.zeros(28);
        } else {
            o.u32(40);
            o.u32(720);
            o.u32(576);
            o.u16(1);
            o.u16(24);
            o.fcc("dvsd");
            o.u32(144000);
            o.zeros(16);
        }
        o.close(strf);
        if (odml && L.odml_indexes)
            super[vs] = write_indx(o, vid);
        if (L.extras) {
            size_t vprp = o.open("vprp");
            o.zeros(68);
            o.close(vprp);
            avi_bytes odd(7, 'x');
            o.chunk("strn", odd); /* odd-sized: a pad byte follows */
        }
        o.close(strl);
    };
    auto audio_list = [&] {
        size_t strl = o.open("LIST", "strl");
        uint64_t total = 0;
        for (auto& c : L.audio)
            total += c.size();
        // The stream length is in sample blocks, not bytes: 7680 bytes with a block_align of 4
        // give 1920. A block_align of 0 divides by 1, so a damaged format can still be built.
        write_strh(o, "auds", "", 1, L.rate, (uint32_t)(total / (L.block_align ? L.block_align : 1)), L.block_align);
        if (L.audio_format) {
            size_t strf = o.open("strf");
            o.u16(L.format_tag);
            o.u16(L.channels);
            o.u32(L.rate);
            o.u32(L.byte_rate);
            o.u16(L.block_align);
            o.u16(L.bits);
            o.close(strf);
        }
        if (odml && L.odml_indexes)
            super[as] = write_indx(o, aid);
        if (L.extras) {
            size_t junk = o.open("JUNK");
            o.zeros(33);
            o.close(junk);
        }
        o.close(strl);
    };
    auto other_list = [&](const char* type) {
        size_t strl = o.open("LIST", "strl");
        write_strh(o, type, "", 1, 25, 0, 0);
        o.close(strl);
    };

    if (L.third_video_only) {
        other_list("txts");
        other_list("mids");
        video_list();
    } else if (audio && L.audio_first) {
        audio_list();
        video_list();
    } else {
        video_list();
        if (audio)
            audio_list();
    }
    size_t dmlh_total = 0;
    if (odml) {
        size_t list = o.open("LIST", "odml");
        size_t dmlh = o.open("dmlh");
        dmlh_total = o.b.size();
        // The frame count of the whole file, while avih is later patched to the first form's
        // count.
        o.u32(frames);
        o.zeros(244);
        o.close(dmlh);
        o.close(list);
    }
    o.close(hdrl);
    if (L.extras) {
        size_t info = o.open("LIST", "INFO");
        o.chunk("ISFT", avi_bytes{'k', 'v', 't', 0});
        o.close(info);
        size_t junk = o.open("JUNK");
        o.zeros(101);
        o.close(junk);
    }

    /* The media, in RIFF forms of at most riff_limit bytes of movi. */
    std::vector<media_ref> all;        /* every chunk in file order */
    // Emptied at each new form, so a standard index lists just the chunks of its own movi.
    std::vector<media_ref> form_refs;  /* chunks of the current form */
    int super_used[2] = {0, 0};
    uint32_t first_form_frames = 0;
    bool first_form = true;

    // Writes one stream's index of the current form at the end of its movi, then enters it in that
    // stream's super index. It needs super[stream] to be set, hence the odml_indexes test in
    // close_movi.
    auto write_std_index = [&](int stream, const char* id) {
        std::vector<media_ref> mine;
        for (auto& r : form_refs)
            if (!strcmp(r.id, id))
                mine.push_back(r);
        if (mine.empty() || super_used[stream] >= kSuperEntries)
            return;
        char ix[5];
        snprintf(ix, sizeof ix, "ix%02d", stream);
        size_t start = o.b.size();
        size_t at = o.open(ix);
        // Entries are relative to the stream's first chunk header in this form, which keeps them
        // within 32 bits.
        uint64_t base = mine[0].header;
        o.u16(2);
        o.b.push_back(0);
        o.b.push_back(1); /* AVI_INDEX_OF_CHUNKS */
        o.u32((uint32_t)mine.size());
        o.fcc(id);
        o.u64(base);
        o.u32(0);
        for (auto& r : mine) {
            // Points at the chunk's data, past its 8-byte header, so the first entry is 8.
            o.u32((uint32_t)(r.header + 8 - base));
            o.u32(r.length);
        }
        o.close(at);
        // Entries are 16 bytes each: the first goes to byte 24 of the super index data, the second
        // to byte 40. The count moves on here, before it is stored below.
        size_t e = super[stream] + 24 + 16 * (size_t)super_used[stream]++;
        avi_put32(o.b, e, (uint32_t)start);
        avi_put32(o.b, e + 4, (uint32_t)(start >> 32));
        avi_put32(o.b, e + 8, (uint32_t)(o.b.size() - start));
        avi_put32(o.b, e + 12, (uint32_t)mine.size());
        avi_put32(o.b, super[stream] + 4, (uint32_t)super_used[stream]);
    };
    // The indexes go in before the list is closed, so that its size includes them.
    auto close_movi = [&](size_t movi) {
        if (odml && L.odml_indexes) {
            write_std_index(vs, vid);
            if (audio)
                write_std_index(as, aid);
        }
        o.close(movi);
    };

    /* idx1 covers the first form only, as OpenDML writers do. */
    auto write_idx1 = [&] {
        if (!L.idx1)
            return;
        marks.idx1 = o.b.size();
        size_t at = o.open("idx1");
        // Relative offsets count from the "movi" type, 8 bytes after the list's start. The first
        // chunk header follows that type, so its offset is 4.
        size_t base = L.idx1_absolute ? 0 : marks.movi_list + 8;
        for (auto& r : all) {
            o.fcc(r.id);
            o.u32(0x10);
            o.u32((uint32_t)(r.header - base));
            o.u32(r.length);
        }
        o.close(at);
    };

    marks.movi_list = o.b.size();
    size_t movi = o.open("LIST", "movi");
    size_t movi_start = movi;
    auto put = [&](const char* id, const avi_bytes& d) {
        // Tested before the chunk is added, so a form can pass the limit by its last chunk.
        // form_refs is empty only before the first chunk; without that test, a limit below 8 would
        // close the first form with no media in it.
        if (odml && o.b.size() - movi_start > L.riff_limit && !form_refs.empty()) {
            /* Close this form, open an AVIX. */
            close_movi(movi);
            // Order matters: the indexes need form_refs before it is cleared, and idx1 must follow
            // the closed movi but come before the RIFF is closed, to lie inside the first form.
            if (first_form) {
                for (auto& r : form_refs)
                    if (!strcmp(r.id, vid))
                        first_form_frames++;
                first_form = false;
                write_idx1();
            }
            o.close(riff);
            marks.riffs.push_back(o.b.size());
            riff = o.open("RIFF", "AVIX");
            movi = o.open("LIST", "movi");
            movi_start = movi;
            form_refs.clear();
        }
        media_ref r;
        memcpy(r.id, id, 5);
        r.header = o.b.size();
        r.length = (uint32_t)d.size();
        o.chunk(id, d);
        form_refs.push_back(r);
        if (first_form)
            all.push_back(r);
    };
    // Runs until the longer of the two lists is used up, so surplus audio chunks follow the last
    // video chunk.
    for (size_t i = 0; i < L.video.size() || (audio && i < L.audio.size()); i++) {
        if (i < L.video.size())
            put(vid, L.video[i]);
        if (audio && i < L.audio.size())
            put(aid, L.audio[i]);
    }
    // True when no split took place; idx1 has then not been written yet and goes in after the only
    // movi.
    bool still_first = first_form;
    close_movi(movi);
    if (still_first)
        write_idx1();
    o.close(riff);
    if (odml && avih_total) {
        // With OpenDML the main header counts the first form alone: 10 frames split after 4 give 4
        // here. A total_frames set by the caller wins over that.
        avi_put32(o.b, avih_total, still_first ? frames : first_form_frames);
        if (L.total_frames)
            avi_put32(o.b, avih_total, L.total_frames);
    }
    (void)dmlh_total;
    return o.b;
}
