/*
 * The PAL DV25 frame check and the refusal of clips that are not PAL DV25:
 * frames made by ffmpeg and the idle frame pass; a table of damaged frames
 * fails, each with its reason; and the sources refuse clips of the wrong
 * standard or size at open, naming why.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "avi_writer.h"
#include "black_dv_frame.h"
#include "dvframe.h"
#include "frames_source.h"
#include "frames_source_avi.h"
#include "frames_source_raw.h"
#include "testkit.h"

// Good material goes through the checker first, then copies of one good frame are broken one place
// at a time and the exact reason text is compared. A silenced frame must still pass the same
// check, and ffmpeg decodes it beside the untouched frame to compare picture and sound. The last
// test moves up to the clip readers, where the verdict has to be there straight after
// construction, with no frame loaded. Frames are plain byte vectors, and the tests share no state
// beyond the generated fixture clips.
static const size_t F = DV_FRAME_SIZE;
static const size_t BLOCK = 80;

static std::vector<unsigned char> fixture_frames()
{
    return read_file(fixture_raw_dv());
}

/* Block b (0..149) of sequence s of a frame. */
static unsigned char* block_at(std::vector<unsigned char>& frame, int s, int b)
{
    // A sequence is 150 blocks of 80 bytes: header at 0, subcode at 1 and 2, VAUX at 3 to 5, then
    // nine groups of one audio block and 15 video blocks. So 6 + 16 * 8 = 134 is the last audio
    // block, and sequence 11, block 149 starts at byte 1799 * 80 = 143920, the last block of the
    // frame.
    return &frame[((size_t)s * 150 + b) * BLOCK];
}

TEST(DvFrame, WholeFramesPass)
{
    std::vector<unsigned char> raw = fixture_frames();
    ASSERT_GE(raw.size(), 50 * F);
    // The size assertion above keeps this loop from passing on an empty clip.
    for (size_t k = 0; k < raw.size() / F; k++)
        EXPECT_EQ(dvframe_check(&raw[k * F]), nullptr) << "ffmpeg frame " << k;
    EXPECT_EQ(dvframe_check(black_dv_frame()), nullptr);
}

/* Each damage on its own, on a good frame: the reason names what is wrong. */
TEST(DvFrame, DamagedFramesFailWithTheirReason)
{
    std::vector<unsigned char> good = fixture_frames();
    // One frame is enough, since each case damages its own copy. A block's first byte has its type
    // in the top three bits, and zero there means header, so an all-zero frame gets past the first
    // block and is expected to fail at the subcode block, not as 525/60, although its 50-line flag
    // is clear too.
    good.resize(F);
    typedef void (*damage_fn)(std::vector<unsigned char>&);
    struct {
        const char* name;
        damage_fn damage;
        const char* reason;
    } cases[] = {
        {"all zeros", [](std::vector<unsigned char>& f) { memset(f.data(), 0, F); },
         "damaged DV frame: no subcode block where one belongs"},
        {"525/60 header", [](std::vector<unsigned char>& f) { f[3] &= 0x7f; }, "not PAL DV: 525/60 frames"},
        {"50-line flag lost in sequence 7", [](std::vector<unsigned char>& f) { block_at(f, 7, 0)[3] &= 0x7f; },
         "damaged DV frame: header block without the 50-line flag"},
        {"header block turned video", [](std::vector<unsigned char>& f) { block_at(f, 4, 0)[0] = 0x90; },
         "damaged DV frame: no header block where one belongs"},
        {"second subcode block numbered 0", [](std::vector<unsigned char>& f) { block_at(f, 11, 2)[2] = 0; },
         "damaged DV frame: no subcode block where one belongs"},
        {"VAUX block of another sequence", [](std::vector<unsigned char>& f) { block_at(f, 2, 4)[1] ^= 0x30; },
         "damaged DV frame: no VAUX block where one belongs"},
        {"audio block on channel 1", [](std::vector<unsigned char>& f) { block_at(f, 5, 6 + 16 * 8)[1] |= 0x08; },
         "damaged DV frame: no audio block where one belongs"},
        {"last video block renumbered", [](std::vector<unsigned char>& f) { block_at(f, 11, 149)[2] = 7; },
         "damaged DV frame: no video block where one belongs"},
        {"frame shifted by one block",
         [](std::vector<unsigned char>& f) { memmove(f.data(), f.data() + BLOCK, F - BLOCK); },
         "damaged DV frame: no header block where one belongs"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so damages never add up and the reason belongs to this one
        // alone.
        std::vector<unsigned char> f = good;
        c.damage(f);
        const char* why = dvframe_check(f.data());
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, c.reason);
    }
    /* Bits the writer may choose are not looked at. */
    std::vector<unsigned char> f = good;
    // Flipping the low five bits in all 1800 blocks leaves the type in the top three bits as it
    // was.
    for (size_t b = 0; b < F / BLOCK; b++)
        f[b * BLOCK] ^= 0x1f;
    EXPECT_EQ(dvframe_check(f.data()), nullptr);
}

TEST(DvFrame, SilenceKeepsThePictureAndTheStructure)
{
    std::string avi = fixture_type2_avi();
    frames_source_avi src(avi.c_str());
    ASSERT_TRUE(src.ready());
    std::vector<unsigned char> f(F);
    ASSERT_EQ(src.load(f.data(), 10), 1);
    std::vector<unsigned char> silenced = f;
    dvframe_silence(silenced.data());
    EXPECT_EQ(dvframe_check(silenced.data()), nullptr);
    temp_dir dir;
    ASSERT_TRUE(write_file(dir.file("a.dv"), f.data(), F));
    ASSERT_TRUE(write_file(dir.file("b.dv"), silenced.data(), F));
    // Equal picture checksums show that silencing touched only the sound.
    EXPECT_EQ(ffmpeg_video_md5s(dir.file("a.dv"), "-f dv"), ffmpeg_video_md5s(dir.file("b.dv"), "-f dv"));
    std::string sound = run_capture("ffmpeg -nostdin -loglevel error -f dv -i '" + dir.file("b.dv") +
                                    "' -map 0:a -f s16le -c:a pcm_s16le - 2>/dev/null");
    std::string loud = run_capture("ffmpeg -nostdin -loglevel error -f dv -i '" + dir.file("a.dv") +
                                   "' -map 0:a -f s16le -c:a pcm_s16le - 2>/dev/null");
    // One PAL frame at 48 kHz decodes to 1920 samples * 2 channels * 2 bytes = 7680 bytes.
    ASSERT_EQ(sound.size(), 7680u);
    EXPECT_EQ(sound.find_first_not_of('\0'), std::string::npos);
    // Without this control, a frame that was silent from the start would pass the test.
    EXPECT_NE(loud.find_first_not_of('\0'), std::string::npos) << "the clip frame had sound to lose";
}

/* Clips that are not PAL DV25 are refused when opened, with the reason the
 * cue and korvane-check report. */
TEST(DvFrame, ClipsOfOtherStandardsAndSizesAreRefused)
{
    temp_dir dir;
    std::string ntsc_avi = fixture(
        "dvframe_ntsc.avi", "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=720x480:rate="
                            "30000/1001 -frames:v 10 -c:v dvvideo -pix_fmt yuv411p -f avi {}");
    // The stream is copied, not encoded again, so the raw and AVI readers meet the same 525/60
    // frames and must give the same reason.
    std::string ntsc_raw = fixture("dvframe_ntsc.raw", "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" +
                                                           ntsc_avi + "' -map 0:v -c:v copy -f rawvideo {}");
    // 4:2:2 at this size makes frames of 288000 bytes, twice DV25's 144000. The dvsd tag labels
    // them as DV25, so the refusal has to come from the frame size.
    std::string dv50_avi = fixture(
        "dvframe_dv50.avi", "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=720x576:rate=25 "
                            "-frames:v 10 -c:v dvvideo -pix_fmt yuv422p -tag:v dvsd -f avi {}");
    // Three whole frames long, so the length gives no ground for refusal and only the content can.
    std::vector<unsigned char> zeros(3 * F, 0);
    ASSERT_TRUE(write_file(dir.file("zeros.raw"), zeros.data(), zeros.size()));

    struct {
        std::string path;
        bool avi;
        const char* reason;
    } cases[] = {
        {ntsc_raw, false, "not PAL DV: 525/60 frames"},
        {ntsc_avi, true, "not PAL DV: 525/60 frames"},
        {dv50_avi, true, "frame size 288000, not DV25"},
        {dir.file("zeros.raw"), false, "damaged DV frame: no subcode block where one belongs"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The casts give both arms of the conditional one common pointer type.
        frames_source* src = c.avi ? (frames_source*)new frames_source_avi(c.path.c_str())
                                   : (frames_source*)new frames_source_raw(c.path.c_str());
        // A refused clip still yields an object: not ready, with no frames, and holding its
        // reason.
        EXPECT_EQ(src->ready(), 0);
        EXPECT_EQ(src->frames(), 0);
        ASSERT_NE(src->refusal(), nullptr);
        EXPECT_STREQ(src->refusal(), c.reason);
        delete src;
    }
}
