/*
 * frames_source_avi.cpp -- DV AVI clips.  Frame k is the k-th video chunk
 * of the file, exactly one 144000-byte PAL DV25 frame; for a type-2 file with PCM audio,
 * frame k also gets bytes k * bytesperframe .. (k + 1) * bytesperframe - 1
 * of the audio stream, taken across chunk boundaries, written into it with
 * libdv.
 *
 * frames() counts only frames the file can deliver: at most the frames the
 * headers announce, and no more than the video chunks, from the first on,
 * that lie wholly in the file and are 144000 bytes long.  A clip whose first
 * chunk is not a PAL DV25 frame is refused (not ready), with the reason.
 *
 * Audio policy: frames past the end of the audio, and parts of the audio
 * that cannot be read, are silence.  An audio stream that libdv cannot
 * take (not 16-bit stereo PCM at 32, 44.1 or 48 kHz, or a frame time or
 * byte rate that gives no whole number of sample frames per frame, or more
 * or fewer than a PAL DV frame carries) makes every frame silent: the
 * picture plays, the sound is never noise.  That is logged once when the
 * clip is opened.
 *
 * Runs in the cache manager thread; writes no shared field.
 */
#include "frames_source_avi.h"

#include <cstdlib>
#include <cstring>

#include "avifile.h"
#include "dvframe.h"
#include "log.h"

static const uint32_t FCC_dvsd = avifile_fourcc("dvsd");

/* Fill `info` from the audio stream's format and the frame time; 1 when
 * libdv can write that audio into PAL DV frames. */
static int audio_info_from_avi(dv_enc_audio_info_t* info, avifile_object* avi)
{
    const avifile_buffer* strf = avi->audio_strf;
    uint32_t usec = avifile_usec_per_frame(avi);
    if (!strf || strf->len < 16 || usec == 0 || usec > 1000000)
        return 0;
    memset(info, 0, sizeof *info);
    info->channels = (int16_t)avifile_le16(strf, 2);
    info->frequency = (int)avifile_le32(strf, 4);
    info->bytespersecond = (int)avifile_le32(strf, 8);
    info->bytealignment = (int16_t)avifile_le16(strf, 12);
    info->bitspersample = (int16_t)avifile_le16(strf, 14);
    info->bytesperframe = info->bytespersecond / (int)(1000000 / usec);

    int pcm = avifile_le16(strf, 0) == 1;
    int rate_ok = info->frequency == 32000 || info->frequency == 44100 || info->frequency == 48000;
    int layout_ok = info->channels == 2 && info->bitspersample == 16 && info->bytealignment == 4 &&
                    (int64_t)info->bytespersecond == (int64_t)info->frequency * 4;
    if (!pcm || !rate_ok || !layout_ok)
        return 0;
    /* Whole sample frames, as many as a PAL DV frame carries at that rate
     * (IEC 61834 allows 1896..1944 at 48 kHz, 1742..1786 at 44.1 kHz,
     * 1264..1296 at 32 kHz): a frame time far from 40 ms gives none. */
    if (info->bytesperframe <= 0 || info->bytesperframe > DV_AUDIO_SAMPLE_BYTES ||
        info->bytesperframe % info->bytealignment != 0)
        return 0;
    int samples = info->bytesperframe / info->bytealignment;
    int nominal = info->frequency / PAL_FPS;
    return samples >= nominal - nominal / 80 && samples <= nominal + nominal / 80;
}

frames_source_avi::frames_source_avi(const char* name)
    : frames_source(name), avi_object(nullptr), audio_info(nullptr), dv_type(0), audio_mode(AVI_AUDIO_AS_STORED),
      video_chunk(nullptr), cached_frame(-1)
{
    if (!clip_file)
        return;
    avi_object = avifile_load(file_name);
    /* The reader keeps a descriptor of its own: one open file per clip. */
    fclose(clip_file);
    clip_file = nullptr;
    if (!avi_object)
        return;
    if (avi_object->iavs_strh)
        dv_type = 1;
    else if (avi_object->video_strh && avifile_le32(avi_object->video_strh, 4) == FCC_dvsd)
        dv_type = 2;
    else
        return;

    video_chunk = (unsigned char*)malloc(DV_FRAME_SIZE);
    if (!video_chunk) {
        dv_type = 0;
        return;
    }
    if (dv_type == 2 && avi_object->audio_strh) {
        audio_info = (dv_enc_audio_info_t*)malloc(sizeof *audio_info);
        if (!audio_info) {
            dv_type = 0;
            return;
        }
        audio_setup();
    }

    int stream = avi_object->video_stream;
    if (!first_chunk_is_dv25(stream))
        return;
    /* Only frames the file can deliver: the announced count, cut to the
     * leading video chunks that are whole in the file and hold one DV25
     * frame exactly. */
    int chunks = avi_object->stream_index_count[stream];
    int deliverable = 0;
    for (; deliverable < chunks; deliverable++) {
        const avifile_chunk_ref& c = avi_object->stream_index[stream][deliverable];
        if (c.length != DV_FRAME_SIZE || c.offset > avi_object->file_size - (int64_t)c.length)
            break;
    }
    uint32_t total = avifile_total_frames(avi_object);
    frame_count = total < (uint32_t)deliverable ? (int)total : deliverable;
}

/* The first video chunk decides whether the clip is PAL DV25 at all: a
 * 525/60 clip, or a DV50 one (288000-byte frames, tagged like DV25), is
 * refused with the reason. */
int frames_source_avi::first_chunk_is_dv25(int stream)
{
    uint32_t length = avifile_chunk_length(avi_object, stream, 0);
    size_t head = length < DV_FRAME_SIZE ? length : DV_FRAME_SIZE;
    if (length == 0 || !avifile_chunk_read(avi_object, stream, 0, 0, video_chunk, head))
        return 0;
    if (!accept_frames(video_chunk, length))
        return 0;
    cached_frame = 0;
    return 1;
}

void frames_source_avi::audio_setup()
{
    if (audio_info_from_avi(audio_info, avi_object)) {
        audio_mode = AVI_AUDIO_PCM;
        return;
    }
    audio_mode = AVI_AUDIO_SILENCE;
    log_msg(LOG_NOTICE, "frames_source_avi: '%s': audio is not 16-bit stereo PCM of a DV rate, frames get silence",
            file_name);
}

frames_source_avi::~frames_source_avi()
{
    free(audio_info);
    avifile_close(avi_object);
    free(video_chunk);
}

/* The record's samples for frame `frame_no`: its share of the audio
 * stream, byte-swapped; silence where the stream has no readable data. */
void frames_source_avi::audio_fill(int frame_no)
{
    int bpf = audio_info->bytesperframe;
    memset(audio_info->data, 0, (size_t)bpf);
    int stream = avi_object->audio_stream;
    int64_t start = (int64_t)frame_no * bpf;
    int got = 0;
    while (got < bpf) {
        int chunk;
        uint32_t offset;
        if (!avifile_stream_locate(avi_object, stream, start + got, &chunk, &offset))
            break; /* past the end of the audio */
        uint32_t left = avifile_chunk_length(avi_object, stream, chunk) - offset;
        int take = left < (uint32_t)(bpf - got) ? (int)left : bpf - got;
        if (!avifile_chunk_read(avi_object, stream, chunk, offset, audio_info->data + got, (size_t)take))
            memset(audio_info->data + got, 0, (size_t)take);
        got += take;
    }
    /* AVI PCM is little-endian; libdv takes big-endian samples. */
    convert_le16(audio_info->data, bpf);
}

int frames_source_avi::load(void* dest, int frame_no)
{
    if (frame_no < 0 || frame_count <= 0 || frame_no >= frame_count)
        return 0;
    if (frame_no != cached_frame) {
        /* Read into our own buffer: a failed read leaves dest as it was. */
        if (!avifile_chunk_read(avi_object, avi_object->video_stream, frame_no, 0, video_chunk, DV_FRAME_SIZE)) {
            cached_frame = -1;
            return 0;
        }
        cached_frame = frame_no;
    }
    memcpy(dest, video_chunk, DV_FRAME_SIZE);
    if (audio_mode == AVI_AUDIO_PCM) {
        audio_fill(frame_no);
        _dv_raw_insert_audio((unsigned char*)dest, audio_info, 1);
    } else if (audio_mode == AVI_AUDIO_SILENCE) {
        dvframe_silence((unsigned char*)dest);
    }
    return 1;
}

const char* frames_source_avi::whoami()
{
    return "frame_source_avi";
}

void convert_le16(unsigned char* dst, const unsigned char* src, int count)
{
    for (int i = 0; i + 1 < count; i += 2) {
        dst[i] = src[i + 1];
        dst[i + 1] = src[i];
    }
}

void convert_le16(unsigned char* buf, int count)
{
    for (int i = 0; i + 1 < count; i += 2) {
        unsigned char t = buf[i];
        buf[i] = buf[i + 1];
        buf[i + 1] = t;
    }
}
