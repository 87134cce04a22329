/*
 * testkit.h -- shared helpers of the unit tests: clip fixtures made with
 * ffmpeg at test time (cached, safe for tests running in parallel), running
 * a command and reading its output, frame checksums by ffmpeg, a temporary
 * directory, and a capture of the program's log.
 */
#ifndef KORVANE_TESTKIT_H
#define KORVANE_TESTKIT_H

#include <ctime>
#include <functional>
#include <string>
#include <vector>

/* Directory where generated fixtures are cached (KV_FIXTURE_DIR, or a
 * per-user directory under /tmp). */
std::string fixture_dir();

/* `name` in the fixture directory, made by running `make_cmd` (a shell
 * command in which {} stands for the output path) unless it already exists.
 * Creation is serialised across processes with a lock file. */
std::string fixture(const std::string& name, const std::string& make_cmd);

/* Standard clips: 50 frames (2 s) of ffmpeg's testsrc picture, PAL DV,
 * with a 48 kHz 16-bit stereo sine where audio is present. */
std::string fixture_type2_avi();         /* DV type-2 AVI, PCM audio */
std::string fixture_type2_noaudio_avi(); /* DV type-2 AVI, no audio */
std::string fixture_raw_dv();            /* raw DV frames */
/* The PCM of fixture_type2_avi as raw s16le stereo, for comparisons. */
std::string fixture_type2_pcm();

/* Run a shell command; returns its standard output, stores the exit status
 * (or -1) in *status when given. */
std::string run_capture(const std::string& cmd, int* status = nullptr);

/* Per-frame MD5 of the decoded video of a file (ffmpeg framemd5), in order.
 * `input_opts` go before -i (for example "-f dv"). */
std::vector<std::string> ffmpeg_video_md5s(const std::string& path, const std::string& input_opts = "");

/* Poll `done` every few milliseconds for up to `ms`; its last answer. */
bool wait_until(const std::function<bool()>& done, int ms);

/* `t` as a schedule file writes a time: "YYYY-MM-DD HH:MM:SS:00", local. */
std::string schedule_time(time_t t);

/* The timecode libdv reads back from a DV frame, in frames; -1 when the
 * frame carries none. */
long dv_frame_timecode(const unsigned char* frame);

/* Write `size` bytes to `path`; returns true on success. */
bool write_file(const std::string& path, const void* data, size_t size);
std::vector<unsigned char> read_file(const std::string& path);

/* A fresh directory removed (with its contents) at destruction. */
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

/* Collects every message logged while it lives (one capture at a time). */
struct log_capture {
    log_capture();
    ~log_capture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    /* Messages containing `text`; with a priority, only those logged at it. */
    int count(const std::string& text, int priority = -1) const;
    /* Wait up to `ms` milliseconds for a message containing `text`. */
    bool wait_for(const std::string& text, int ms) const;
    /* Wait up to `ms` milliseconds for `n` messages containing `text`. */
    bool wait_for_count(const std::string& text, int n, int ms) const;
    void clear();
};

#endif
