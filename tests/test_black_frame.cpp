/*
 * The idle frame decodes, with two independent decoders, as a black PAL
 * picture with silent 48 kHz stereo audio, and carries the packs of the
 * frame layout table.
 */
#include <gtest/gtest.h>
#include <libdv/dv.h>

#include <cstring>
#include <string>
#include <vector>

#include "black_dv_frame.h"
#include "testkit.h"

static const int kFrameSize = 144000;

/* Byte offset of block `index` (0..149) of DIF sequence `seq`. */
static size_t block_at(int seq, int index)
{
    return (size_t)(seq * 150 + index) * 80;
}

/* Index within its sequence of audio block `n` (0..8) and video block `n` (0..134). */
static int audio_index(int n)
{
    return 6 + n * 16;
}
static int video_index(int n)
{
    return 6 + (n / 15) * 16 + 1 + n % 15;
}

static std::string hex(const unsigned char* p, int n)
{
    std::string s;
    char b[4];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

/* The three ID bytes of a block: type byte, sequence byte, block number. */
static std::string id_hex(int type_byte, int seq, int number)
{
    char b[16];
    snprintf(b, sizeof b, "%02x %02x %02x", type_byte, seq * 16 + 7, number);
    return b;
}

TEST(BlackFrame, BlocksCarryTheirIdsAndPacks)
{
    const unsigned char* f = black_dv_frame();
    ASSERT_EQ(f, black_dv_frame()) << "one frame, built once";
    for (int s = 0; s < 12; s++) {
        SCOPED_TRACE("sequence " + std::to_string(s));
        bool even = s % 2 == 0;
        const unsigned char* header = f + block_at(s, 0);
        EXPECT_EQ(hex(header, 8), id_hex(0x1f, s, 0) + " bf f8 78 78 78");
        for (int i = 8; i < 80; i++)
            ASSERT_EQ(header[i], 0xff) << "header byte " << i;

        for (int n = 0; n < 2; n++) {
            const unsigned char* sub = f + block_at(s, 1 + n);
            EXPECT_EQ(sub[1], s * 16 + 7);
            EXPECT_EQ(sub[2], n);
            for (int i = 3; i < 80; i++)
                ASSERT_EQ(sub[i], 0) << "subcode byte " << i;
        }

        /* VAUX: everything ff except the two packs. */
        int pack_block = even ? 2 : 0, pack_place = even ? 9 : 0;
        for (int n = 0; n < 3; n++) {
            const unsigned char* v = f + block_at(s, 3 + n);
            EXPECT_EQ(v[2], n);
            for (int place = 0; place < 15; place++) {
                std::string pack = hex(v + 3 + place * 5, 5);
                if (n == pack_block && place == pack_place)
                    EXPECT_EQ(pack, "60 ff cf e0 7f");
                else if (n == pack_block && place == pack_place + 1)
                    EXPECT_EQ(pack, "61 3f c8 fc ff");
                else
                    EXPECT_EQ(pack, "ff ff ff ff ff") << "VAUX block " << n << " place " << place;
            }
            EXPECT_EQ(hex(v + 78, 2), "ff ff");
        }

        /* Audio: one pack then 72 zero bytes. */
        int first = even ? 3 : 0;
        const char* source = s < 6 ? "50 d8 00 e0 c0" : "50 d8 01 e0 c0";
        const char* expected[9];
        for (int n = 0; n < 9; n++)
            expected[n] = "ff ff ff ff ff";
        expected[first] = source;
        expected[first + 1] = "51 33 cf a0 ff";
        expected[first + 2] = "52 ff ff ff ff";
        expected[first + 3] = "53 ff ff ff ff";
        for (int n = 0; n < 9; n++) {
            const unsigned char* a = f + block_at(s, audio_index(n));
            EXPECT_EQ(hex(a, 3), id_hex(0x7f, s, n));
            EXPECT_EQ(hex(a + 3, 5), expected[n]) << "audio block " << n;
            for (int i = 8; i < 80; i++)
                ASSERT_EQ(a[i], 0) << "audio block " << n << " byte " << i;
        }

        for (int n = 0; n < 135; n++) {
            const unsigned char* v = f + block_at(s, video_index(n));
            ASSERT_EQ(v[0] >> 5, 4) << "video block " << n;
            ASSERT_EQ(v[2], n);
        }
    }
}

/* Decoding with ffmpeg: 720x576 black picture, 48 kHz stereo of silence. */
TEST(BlackFrame, FfmpegDecodesBlackAndSilence)
{
    temp_dir dir;
    std::string path = dir.file("black.dv");
    /* Three frames back to back, so the demuxer sees a stream. */
    std::vector<unsigned char> stream;
    for (int i = 0; i < 3; i++)
        stream.insert(stream.end(), black_dv_frame(), black_dv_frame() + kFrameSize);
    ASSERT_TRUE(write_file(path, stream.data(), stream.size()));

    std::string probe = run_capture("ffprobe -v error -f dv -show_entries "
                                    "stream=codec_type,width,height,sample_rate,channels -of default=nw=1 '" +
                                    path + "'");
    EXPECT_NE(probe.find("width=720"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=576"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;

    int status = -1;
    std::string yuv = run_capture("ffmpeg -nostdin -v error -f dv -i '" + path +
                                  "' -map 0:v -frames:v 1 -f rawvideo -pix_fmt yuv420p -", &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(yuv.size(), 720u * 576 * 3 / 2);
    size_t luma = 720 * 576;
    for (size_t i = 0; i < yuv.size(); i++) {
        int want = i < luma ? 16 : 128;
        ASSERT_LE(std::abs((unsigned char)yuv[i] - want), 1) << "sample " << i;
    }

    std::string pcm =
        run_capture("ffmpeg -nostdin -v error -f dv -i '" + path + "' -map 0:a -f s16le -c:a pcm_s16le -", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(pcm.size(), 3u * 1920 * 2 * 2) << "1920 stereo 16-bit samples per frame";
    EXPECT_EQ(pcm.find_first_not_of('\0'), std::string::npos) << "the audio is silent";
}

/* Decoding with libdv: PAL, 720x576, 48 kHz stereo, 1920 zero samples, black. */
TEST(BlackFrame, LibdvDecodesBlackAndSilence)
{
    dv_decoder_t* dv = dv_decoder_new(0, 0, 0);
    ASSERT_NE(dv, nullptr);
    dv->quality = DV_QUALITY_BEST;
    ASSERT_GE(dv_parse_header(dv, black_dv_frame()), 0);
    EXPECT_EQ(dv->system, e_dv_system_625_50);
    EXPECT_EQ(dv->width, 720);
    EXPECT_EQ(dv->height, 576);
    EXPECT_EQ(dv->audio->frequency, 48000);
    EXPECT_EQ(dv->audio->num_channels, 2);
    EXPECT_EQ(dv->audio->samples_this_frame, 1920);
    EXPECT_EQ(dv->audio->quantization, 16);

    std::vector<int16_t> left(4 * 1944, 0x5555), right(4 * 1944, 0x5555);
    int16_t* out[4] = {left.data(), right.data(), nullptr, nullptr};
    std::vector<int16_t> spare0(4 * 1944), spare1(4 * 1944);
    out[2] = spare0.data();
    out[3] = spare1.data();
    ASSERT_TRUE(dv_decode_full_audio(dv, black_dv_frame(), out));
    for (int i = 0; i < 1920; i++) {
        ASSERT_EQ(left[i], 0) << "left sample " << i;
        ASSERT_EQ(right[i], 0) << "right sample " << i;
    }

    std::vector<uint8_t> yuy2(720 * 576 * 2);
    uint8_t* pixels[3] = {yuy2.data(), nullptr, nullptr};
    int pitches[3] = {720 * 2, 0, 0};
    dv_decode_full_frame(dv, black_dv_frame(), e_dv_color_yuv, pixels, pitches);
    for (size_t i = 0; i < yuy2.size(); i += 2) {
        ASSERT_LE(std::abs(yuy2[i] - 16), 1) << "luma at " << i / 2;
        ASSERT_LE(std::abs(yuy2[i + 1] - 128), 1) << "chroma at " << i / 2;
    }
    dv_decoder_free(dv);
}
