/*
 * test_frames_source_odml.cpp -- long clips: AVI files that continue in
 * RIFF "AVIX" forms with OpenDML indexes.  One file of more than 1 GiB is
 * made by ffmpeg at test time (and removed afterwards, whatever the
 * outcome); small multi-RIFF files from our writer cover the index paths
 * and their damage.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "avi_writer.h"
#include "avifile.h"
#include "frames_source_avi.h"
#include "testkit.h"

static std::vector<avi_bytes> raw_frames(size_t count)
{
    std::vector<unsigned char> raw = read_file(fixture_raw_dv());
    std::vector<avi_bytes> frames;
    for (size_t at = 0; at + DV_FRAME_SIZE <= raw.size() && frames.size() < count; at += DV_FRAME_SIZE)
        frames.emplace_back(raw.begin() + at, raw.begin() + at + DV_FRAME_SIZE);
    return frames;
}

/* The frames `numbers` of a source, back to back, into `path`. */
static void deliver(frames_source* src, const std::vector<int>& numbers, const std::string& path)
{
    std::vector<unsigned char> all, frame(DV_FRAME_SIZE);
    for (int k : numbers) {
        ASSERT_EQ(src->load(frame.data(), k), 1) << k;
        all.insert(all.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(write_file(path, all.data(), all.size()));
}

static std::string dv_pcm(const std::string& path)
{
    return run_capture("ffmpeg -nostdin -hide_banner -loglevel error -f dv -i '" + path +
                       "' -map 0:a -f s16le -c:a pcm_s16le - 2>/dev/null");
}

/* ---- a real long clip ---- */

class LongClip : public ::testing::Test {
protected:
    static std::string path;

    static void SetUpTestSuite()
    {
        /* One name per fixture directory: a run that died leaves at most
         * this file, and the next run replaces it. */
        path = fixture_dir() + "/long-odml.avi";
        unlink(path.c_str());
        /* 161 times the 2-second clip: about 1.2 GB, past the first RIFF. */
        std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -stream_loop 160 -i '" +
                          fixture_type2_avi() + "' -c copy -f avi '" + path + "'";
        if (system(cmd.c_str()) != 0)
            unlink(path.c_str());
    }
    static void TearDownTestSuite() { unlink(path.c_str()); }
};
std::string LongClip::path;

TEST_F(LongClip, PlaysWholeAcrossTheRiffForms)
{
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << "ffmpeg could not make the long clip";
    fseeko(f, 0, SEEK_END);
    EXPECT_GT(ftello(f), 1LL << 30);
    fclose(f);

    /* The true frame count, by an independent reader that reads it all. */
    int truth = atoi(run_capture("ffprobe -v error -select_streams v -count_packets -show_entries "
                                 "stream=nb_read_packets -of csv=p=0 '" + path + "'")
                         .c_str());
    ASSERT_GT(truth, 7500);

    avifile_object* avi = avifile_load(path.c_str());
    ASSERT_NE(avi, nullptr);
    EXPECT_GT(avi->riff_count, 1);
    EXPECT_EQ(avi->index_kind[avi->video_stream], AVIFILE_INDEX_ODML);
    /* The main header covers the first RIFF only; the clip is longer. */
    EXPECT_LT(avifile_le32(avi->avih, 16), (uint32_t)truth);
    /* The first frame that lies in an AVIX form. */
    int boundary = 0;
    ASSERT_GT(avi->extra_movi_count, 0);
    while (avi->stream_index[avi->video_stream][boundary].offset < avi->extra_movi[0])
        boundary++;
    avifile_close(avi);

    frames_source_avi src(path.c_str());
    ASSERT_EQ(src.frames(), truth);
    ASSERT_EQ(src.audio(), AVI_AUDIO_PCM);

    std::vector<int> picks = {0, 1, boundary - 1, boundary, boundary + 1, truth - 2, truth - 1};
    temp_dir dir;
    deliver(&src, picks, dir.file("picks.dv"));
    std::vector<std::string> all = ffmpeg_video_md5s(path);
    ASSERT_EQ((int)all.size(), truth);
    std::vector<std::string> want;
    for (int k : picks)
        want.push_back(all[k]);
    EXPECT_EQ(ffmpeg_video_md5s(dir.file("picks.dv"), "-f dv"), want);

    /* The audio of five frames around the boundary equals the clip's PCM
     * at the same place of the stream. */
    std::string clip_pcm = dir.file("clip.pcm");
    ASSERT_EQ(system(("ffmpeg -nostdin -hide_banner -loglevel error -i '" + path +
                      "' -map 0:a -f s16le -c:a pcm_s16le '" + clip_pcm + "'")
                         .c_str()),
              0);
    std::vector<int> around = {boundary - 2, boundary - 1, boundary, boundary + 1, boundary + 2};
    deliver(&src, around, dir.file("around.dv"));
    std::string got = dv_pcm(dir.file("around.dv"));
    std::string want_pcm(5 * 7680, '\0');
    FILE* p = fopen(clip_pcm.c_str(), "rb");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(fseeko(p, (off_t)(boundary - 2) * 7680, SEEK_SET), 0);
    ASSERT_EQ(fread(&want_pcm[0], 1, want_pcm.size(), p), want_pcm.size());
    fclose(p);
    EXPECT_TRUE(got == want_pcm) << "decoded " << got.size() << " bytes";
}

/* ---- small multi-RIFF files from our writer ---- */

TEST(OdmlSmall, EveryIndexPathDeliversEveryFrame)
{
    std::vector<avi_bytes> frames = raw_frames(9);
    ASSERT_EQ(frames.size(), 9u);
    struct {
        const char* name;
        bool indexes;
        bool type1;
        int kind;
    } cases[] = {
        {"OpenDML indexes", true, false, AVIFILE_INDEX_ODML},
        {"idx1 and walked AVIX forms", false, false, AVIFILE_INDEX_IDX1},
        {"type-1 with OpenDML indexes", true, true, AVIFILE_INDEX_ODML},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        avi_layout L;
        L.video = frames;
        L.type1 = c.type1;
        L.odml_indexes = c.indexes;
        if (!c.type1)
            for (int i = 0; i < 9; i++)
                L.audio.push_back(avi_bytes(7680, (unsigned char)i));
        L.riff_limit = 3 * DV_FRAME_SIZE;
        avi_bytes b = avi_build(L);
        int forms = (int)avi_last_marks().riffs.size();
        ASSERT_GE(forms, 3);
        temp_dir dir;
        std::string path = dir.file("m.avi");
        write_file(path, b.data(), b.size());

        avifile_object* avi = avifile_load(path.c_str());
        ASSERT_NE(avi, nullptr);
        EXPECT_EQ(avi->riff_count, forms);
        EXPECT_EQ(avi->index_kind[0], c.kind);
        EXPECT_EQ(avifile_total_frames(avi), 9u);
        if (!c.type1) {
            EXPECT_EQ(avifile_stream_bytes(avi, 1), 9 * 7680);
        }
        avifile_close(avi);

        frames_source_avi src(path.c_str());
        ASSERT_EQ(src.frames(), 9);
        std::vector<unsigned char> frame(DV_FRAME_SIZE);
        for (int k = 0; k < 9; k++) {
            ASSERT_EQ(src.load(frame.data(), k), 1);
            if (c.type1) { /* untouched: type-1 frames go out as stored */
                EXPECT_TRUE(frame == frames[k]) << k;
            }
        }
    }
}

TEST(OdmlSmall, DamagedIndexesGiveFewerFramesNeverOthers)
{
    std::vector<avi_bytes> frames = raw_frames(9);
    avi_layout L;
    L.video = frames;
    L.riff_limit = 3 * DV_FRAME_SIZE;
    L.idx1 = false;
    avi_bytes whole = avi_build(L);
    /* The video super index lies in the first strl: find its entries. */
    size_t indx = 0;
    for (size_t i = 0; i + 4 < whole.size(); i++)
        if (!memcmp(&whole[i], "indx", 4)) {
            indx = i + 8;
            break;
        }
    ASSERT_NE(indx, 0u);
    struct {
        const char* name;
        void (*damage)(avi_bytes&, size_t);
    } cases[] = {
        {"super entry past the end", [](avi_bytes& b, size_t x) { avi_put32(b, x + 24 + 16 + 4, 0x40000000); }},
        {"super entry count huge", [](avi_bytes& b, size_t x) { avi_put32(b, x + 4, 0xffffffff); }},
        {"standard index count huge",
         [](avi_bytes& b, size_t x) { avi_put32(b, (size_t)avi_get32(b, x + 24) + 8 + 4, 0x7fffffff); }},
        {"standard index base past the end",
         [](avi_bytes& b, size_t x) { avi_put32(b, (size_t)avi_get32(b, x + 24 + 16) + 8 + 16, 0xffffffff); }},
        {"super index of another stream",
         [](avi_bytes& b, size_t x) { memcpy(&b[(size_t)avi_get32(b, x + 24) + 8 + 8], "01wb", 4); }},
        {"dmlh says 1000", [](avi_bytes& b, size_t) {
             for (size_t i = 0; i + 4 < b.size(); i++)
                 if (!memcmp(&b[i], "dmlh", 4)) {
                     avi_put32(b, i + 8, 1000);
                     break;
                 }
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        avi_bytes b = whole;
        c.damage(b, indx);
        temp_dir dir;
        std::string path = dir.file("d.avi");
        write_file(path, b.data(), b.size());
        frames_source_avi src(path.c_str());
        EXPECT_LE(src.frames(), 9);
        std::vector<unsigned char> frame(DV_FRAME_SIZE);
        /* Whatever loads is the right frame. */
        for (int k = 0; k < src.frames(); k++)
            if (src.load(frame.data(), k)) {
                EXPECT_TRUE(frame == frames[k]) << k;
            }
    }
}
