/*
 * test_avifile.cpp -- the AVI reader on files from our own writer: index
 * rebasing, stream numbers, stream classification, members it must skip,
 * and a table of damaged files that must never crash it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "avi_writer.h"
#include "avifile.h"
#include "frames_source_avi.h"
#include "testkit.h"

/* Small chunks with recognisable bytes: chunk n of a stream is filled with
 * (tag + n). */
static avi_bytes filled(size_t len, int value)
{
    return avi_bytes(len, (unsigned char)value);
}

// Both streams get one chunk per frame. Video chunk i has 16 + i bytes of value 0x10 + i, so four
// frames give lengths 16, 17, 18 and 19, and the odd ones also exercise RIFF padding. Audio chunks
// are 8 bytes from 0x80 up, so a chunk taken from the wrong stream or position compares unequal.
static avi_layout small_layout(int frames = 4)
{
    avi_layout L;
    for (int i = 0; i < frames; i++) {
        L.video.push_back(filled(16 + i, 0x10 + i));
        L.audio.push_back(filled(8, 0x80 + i));
    }
    return L;
}

// Puts the bytes on disk and holds the reader for one test. avi stays null when the reader refuses
// the file, so tests check it before use, and some expect exactly that. The destructor body closes
// the reader before dir is destroyed, so the directory outlives the open file.
struct opened {
    temp_dir dir;
    avifile_object* avi = nullptr;
    std::string path;
    explicit opened(const avi_bytes& b)
    {
        path = dir.file("clip.avi");
        write_file(path, b.data(), b.size());
        avi = avifile_load(path.c_str());
    }
    ~opened() { avifile_close(avi); }
};

/* Every chunk of a stream as loaded, in order. */
static std::vector<avi_bytes> chunks_of(avifile_object* avi, int stream)
{
    std::vector<avi_bytes> out;
    for (int n = 0; n < avi->stream_index_count[stream]; n++) {
        unsigned char* d = avifile_chunk_load(avi, stream, n);
        uint32_t len = avifile_chunk_length(avi, stream, n);
        // A failed load becomes an empty vector, which a comparison can't tell from a chunk of
        // length 0. ChunkEdges therefore checks the pointer itself for that case.
        out.push_back(d ? avi_bytes(d, d + len) : avi_bytes());
        avifile_chunk_free(d);
    }
    return out;
}

TEST(AvifileLayout, ReadsWhatTheWriterWrote)
{
    struct {
        const char* name;
        void (*tweak)(avi_layout&);
        // Expected stream numbers. They follow the order of the stream lists, so putting audio
        // first swaps them to 1 and 0.
        int video_stream, audio_stream;
    } cases[] = {
        {"offsets from movi", [](avi_layout&) {}, 0, 1},
        {"absolute offsets", [](avi_layout& L) { L.idx1_absolute = true; }, 0, 1},
        {"audio list first", [](avi_layout& L) { L.audio_first = true; }, 1, 0},
        {"vprp, odd chunk, INFO, JUNK", [](avi_layout& L) { L.extras = true; }, 0, 1},
        {"no idx1: movi walked", [](avi_layout& L) { L.idx1 = false; }, 0, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        avi_layout L = small_layout();
        c.tweak(L);
        opened f(avi_build(L));
        ASSERT_NE(f.avi, nullptr);
        ASSERT_NE(f.avi->audio_strh, nullptr);
        EXPECT_EQ(f.avi->video_stream, c.video_stream);
        EXPECT_EQ(f.avi->audio_stream, c.audio_stream);
        EXPECT_EQ(chunks_of(f.avi, c.video_stream), L.video);
        EXPECT_EQ(chunks_of(f.avi, c.audio_stream), L.audio);
        EXPECT_EQ(avifile_total_frames(f.avi), 4u);
        // 40000 microseconds per frame is 25 frames per second.
        EXPECT_EQ(avifile_usec_per_frame(f.avi), 40000u);
    }
}

TEST(AvifileLayout, StreamNumbersComeFromTheSecondCharacterOfTheId)
{
    avi_layout L = small_layout();
    // Without audio the index holds video entries only, so entry k is frame k.
    L.audio.clear();
    avi_bytes b = avi_build(L);
    // The marks describe the latest avi_build, so they must be read before another file is built.
    size_t idx1 = avi_last_marks().idx1;
    ASSERT_NE(idx1, 0u);
    const char* ids[] = {"00dc", "01wb", "02wb", "10dc"};
    // The idx1 header takes 8 bytes and each entry 16, with the id first: entry 2 starts at idx1 +
    // 40. The second characters give streams 0, 1, 2 and 0, so stream 0 gets frames 0 and 3,
    // stream 1 gets frame 1, and the entry for stream 2 is in neither.
    for (int k = 0; k < 4; k++)
        memcpy(&b[idx1 + 8 + 16 * k], ids[k], 4);
    opened f(b);
    ASSERT_NE(f.avi, nullptr);
    EXPECT_EQ(f.avi->stream_index_count[0], 2);
    EXPECT_EQ(f.avi->stream_index_count[1], 1);
    EXPECT_EQ(chunks_of(f.avi, 0), (std::vector<avi_bytes>{L.video[0], L.video[3]}));
    EXPECT_EQ(chunks_of(f.avi, 1), (std::vector<avi_bytes>{L.video[1]}));
}

TEST(AvifileLayout, StreamClassification)
{
    avi_layout t1 = small_layout();
    t1.type1 = true;
    opened f1(avi_build(t1));
    ASSERT_NE(f1.avi, nullptr);
    EXPECT_NE(f1.avi->iavs_strh, nullptr);
    // With type1 set, one stream header serves as both the iavs and the video header, so the two
    // pointers must be equal, and there is no separate audio header.
    EXPECT_EQ(f1.avi->video_strh, f1.avi->iavs_strh);
    EXPECT_EQ(f1.avi->iavs_stream, 0);
    EXPECT_EQ(f1.avi->audio_strh, nullptr);

    /* Only the first two stream lists count. */
    avi_layout third = small_layout();
    third.audio.clear();
    third.third_video_only = true;
    opened f3(avi_build(third));
    EXPECT_EQ(f3.avi, nullptr);

    /* The stream list keeps strh, strf and indx each in its own field. */
    avi_layout odml = small_layout();
    // Setting riff_limit is what makes this file carry the index that the reader reports as
    // AVIFILE_INDEX_ODML.
    odml.riff_limit = 1 << 20;
    opened fo(avi_build(odml));
    ASSERT_NE(fo.avi, nullptr);
    avifile_list_node* strl = fo.avi->root->hdrl->strl[0];
    // The three expected sizes differ, so a chunk stored in the wrong field would show up here.
    EXPECT_EQ(strl->strh.len, 56u);
    EXPECT_EQ(strl->strf.len, 40u);
    EXPECT_GT(strl->indx.len, 24u);
    EXPECT_EQ(fo.avi->index_kind[0], AVIFILE_INDEX_ODML);
}

TEST(AvifileLayout, ChunkEdges)
{
    avi_layout L = small_layout();
    L.video[1].clear(); /* a chunk of length 0 */
    opened f(avi_build(L));
    ASSERT_NE(f.avi, nullptr);
    // Empty is not failure: a chunk of length 0 loads as a non-null pointer that still has to be
    // freed, while a bad chunk or stream number gives null. The length is 0 in both cases, so only
    // the pointer tells them apart.
    unsigned char* empty = avifile_chunk_load(f.avi, 0, 1);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(avifile_chunk_length(f.avi, 0, 1), 0u);
    avifile_chunk_free(empty);
    EXPECT_EQ(avifile_chunk_load(f.avi, 0, 4), nullptr);
    EXPECT_EQ(avifile_chunk_load(f.avi, 0, -1), nullptr);
    EXPECT_EQ(avifile_chunk_load(f.avi, 2, 0), nullptr);
    EXPECT_EQ(avifile_chunk_length(f.avi, 0, 4), 0u);

    /* Partial reads stay inside their chunk. */
    unsigned char buf[32];
    // Video chunk 2 is 18 bytes of 0x12. Offset 10 plus 8 ends exactly at 18 and succeeds, while
    // 10 plus 9 is one byte too far. Offset 19 already lies past the end, so even a read of 0
    // bytes is refused.
    EXPECT_EQ(avifile_chunk_read(f.avi, 0, 2, 10, buf, 8), 1);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(avifile_chunk_read(f.avi, 0, 2, 10, buf, 9), 0);
    EXPECT_EQ(avifile_chunk_read(f.avi, 0, 2, 19, buf, 0), 0);
}

TEST(AvifileLayout, StreamBytesAcrossChunks)
{
    avi_layout L = small_layout(3);
    // Lengths 3, 0 and 5 make 8 stream bytes. Position 2 is the last byte of chunk 0, position 3
    // skips the empty chunk and lands at offset 0 of chunk 2, and position 7 is offset 4 there.
    // Position 8, the end itself, is refused, as is -1.
    L.audio = {filled(3, 1), filled(0, 2), filled(5, 3)};
    opened f(avi_build(L));
    ASSERT_NE(f.avi, nullptr);
    struct {
        int64_t pos;
        int ok, chunk;
        uint32_t offset;
    } cases[] = {{0, 1, 0, 0}, {2, 1, 0, 2}, {3, 1, 2, 0}, {7, 1, 2, 4}, {8, 0, 0, 0}, {-1, 0, 0, 0}};
    EXPECT_EQ(avifile_stream_bytes(f.avi, 1), 8);
    for (auto& c : cases) {
        SCOPED_TRACE(c.pos);
        // Start values that no successful case expects, so a locate that returns 1 without filling
        // its outputs fails the checks.
        int chunk = -1;
        uint32_t offset = 99;
        ASSERT_EQ(avifile_stream_locate(f.avi, 1, c.pos, &chunk, &offset), c.ok);
        if (c.ok) {
            EXPECT_EQ(chunk, c.chunk);
            EXPECT_EQ(offset, c.offset);
        }
    }
}

TEST(AvifileLayout, RefusesWhatIsNotAnAviForm)
{
    avi_bytes b = avi_build(small_layout());
    // Bytes 8 to 11 hold the form type, after the RIFF id and size. The rest of the file stays
    // valid, so the form type alone causes the refusal.
    memcpy(&b[8], "AVIX", 4);
    opened avix(b);
    EXPECT_EQ(avix.avi, nullptr);

    avi_layout no_avih = small_layout();
    no_avih.drop_avih = true;
    opened f(avi_build(no_avih));
    EXPECT_EQ(f.avi, nullptr);

    temp_dir dir;
    EXPECT_EQ(avifile_load(dir.file("missing.avi").c_str()), nullptr);
    EXPECT_EQ(avifile_load(dir.path.c_str()), nullptr); /* a directory */
    EXPECT_EQ(avifile_load(nullptr), nullptr);
}

/* Open a damaged file with the reader and with the source and read
 * everything they offer; the sanitizers judge the rest. */
static void read_everything(const std::string& path)
{
    avifile_object* avi = avifile_load(path.c_str());
    if (avi) {
        for (int s = 0; s < 2; s++)
            for (int n = 0; n < avi->stream_index_count[s]; n++) {
                unsigned char* d = avifile_chunk_load(avi, s, n);
                avifile_chunk_free(d);
            }
        avifile_close(avi);
    }
    // The source is built even when the reader refused the file, so its constructor, frames() and
    // load() must cope with such files too. Results are ignored, since a failed read is an
    // acceptable outcome here.
    frames_source_avi src(path.c_str());
    std::vector<unsigned char> frame(DV_FRAME_SIZE);
    for (int k = 0; k < src.frames(); k++)
        src.load(frame.data(), k);
}

TEST(AvifileDamage, CutAtEveryOffsetNeverCrashes)
{
    for (bool odml : {false, true}) {
        avi_layout L = small_layout(6);
        L.extras = true;
        if (odml)
            L.riff_limit = 64;
        avi_bytes whole = avi_build(L);
        temp_dir dir;
        std::string path = dir.file("cut.avi");
        // Cuts go 0, 3, 6 and so on, staying below the full size, so the first file is empty and
        // the intact one is never written.
        for (size_t cut = 0; cut < whole.size(); cut += 3) {
            write_file(path, whole.data(), cut);
            avifile_object* avi = avifile_load(path.c_str());
            if (avi) {
                /* What the index still lists must read back as written, or
                 * fail: never bytes from outside. */
                for (int n = 0; n < avi->stream_index_count[0] && n < 6; n++) {
                    // Both a refused file and a null chunk are accepted; only wrong bytes fail.
                    // The bound of 6 in the loop keeps n inside L.video whatever the damaged index
                    // claims.
                    unsigned char* d = avifile_chunk_load(avi, 0, n);
                    if (d) {
                        EXPECT_EQ(avi_bytes(d, d + avifile_chunk_length(avi, 0, n)), L.video[n]) << cut;
                    }
                    avifile_chunk_free(d);
                }
                avifile_close(avi);
            }
            read_everything(path);
        }
    }
}

TEST(AvifileDamage, LyingSizesAndIndexes)
{
    struct {
        const char* name;
        void (*damage)(avi_bytes&);
        // 1 when avifile_load must still return an object, 0 when it must return null. Only the
        // avih case expects a refusal.
        int loads; /* the reader keeps the file */
    } cases[] = {
        {"RIFF size 0xffffffff", [](avi_bytes& b) { avi_put32(b, 4, 0xffffffff); }, 1},
        {"hdrl size 0xfffffff0", [](avi_bytes& b) { avi_put32(b, 16, 0xfffffff0); }, 1},
        {"avih size 0xffffffff", [](avi_bytes& b) { avi_put32(b, avi_last_marks().avih + 4, 0xffffffff); }, 0},
        {"movi size 0xffffffff", [](avi_bytes& b) { avi_put32(b, avi_last_marks().movi_list + 4, 0xffffffff); }, 1},
        {"idx1 size 0xfffffff0", [](avi_bytes& b) { avi_put32(b, avi_last_marks().idx1 + 4, 0xfffffff0); }, 1},
        {"idx1 size 0", [](avi_bytes& b) { avi_put32(b, avi_last_marks().idx1 + 4, 0); }, 1},
        {"index past the end",
         [](avi_bytes& b) {
             /* entries 2 and 4: video chunks 1 and 2 */
             avi_put32(b, avi_last_marks().idx1 + 8 + 2 * 16 + 8, 0x7ffffff0);
             // Entries alternate video and audio, and the offset sits 8 bytes into an entry.
             // Adding a base of 16 or more to 0xfffffff0 wraps to a small number in 32 bits, which
             // could pass a bounds check; 0x7ffffff0 is merely far past the end.
             avi_put32(b, avi_last_marks().idx1 + 8 + 4 * 16 + 8, 0xfffffff0);
         },
         1},
        {"chunk length 0xffffffff", [](avi_bytes& b) { avi_put32(b, avi_last_marks().idx1 + 8 + 12, 0xffffffff); }, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        avi_layout L = small_layout();
        avi_bytes b = avi_build(L);
        // Must follow avi_build directly, because most of the damage functions find their target
        // through avi_last_marks.
        c.damage(b);
        temp_dir dir;
        std::string path = dir.file("bad.avi");
        write_file(path, b.data(), b.size());
        avifile_object* avi = avifile_load(path.c_str());
        EXPECT_EQ(avi != nullptr, c.loads == 1);
        if (avi) {
            for (int n = 0; n < avi->stream_index_count[0]; n++) {
                unsigned char* d = avifile_chunk_load(avi, 0, n);
                if (d) { /* whatever reads, reads what was written */
                    // Chunk n is compared with frame n, so a bad entry may fail to load but must
                    // not shift later ones: if entries for frames 1 and 2 were dropped, frame 3
                    // would turn up as chunk 1 and fail here.
                    EXPECT_EQ(avi_bytes(d, d + avifile_chunk_length(avi, 0, n)), L.video[n]);
                }
                avifile_chunk_free(d);
            }
            avifile_close(avi);
        }
        read_everything(path);
    }
}
