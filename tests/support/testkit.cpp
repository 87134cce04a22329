/*
 * testkit.cpp -- shared helpers of the unit tests (see testkit.h).
 */
#include "testkit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <libdv/dv.h>

#include "log.h"

// Makes and caches ffmpeg clips, runs shell commands for their output, and records log messages
// for tests to examine. The clip functions hand a file name and a command to fixture(), which
// returns the cached path or makes the file under a lock shared by all processes using that
// directory. Log messages pass through capture_sink into file-level vectors guarded by one mutex.
// Every log_capture reads those same vectors, so two that overlap would clear each other's
// messages.
std::string fixture_dir()
{
    const char* env = getenv("KV_FIXTURE_DIR");
    // An empty KV_FIXTURE_DIR counts as unset. The user id keeps the default directories of
    // different users apart.
    std::string dir = env && *env ? env : "/tmp/korvane-fixtures-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0755);
    return dir;
}

static bool file_exists(const std::string& path)
{
    struct stat st;
    // A file of zero bytes counts as absent, so it is made again.
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string fixture(const std::string& name, const std::string& make_cmd)
{
    std::string dir = fixture_dir();
    std::string path = dir + "/" + name;
    // This check needs no lock, because a clip gets its final name only by the rename below, once
    // its command has succeeded.
    if (file_exists(path))
        return path;
    int lock = open((dir + "/.lock").c_str(), O_CREAT | O_RDWR, 0644);
    flock(lock, LOCK_EX);
    // Looked at again under the lock: another process may have made the file while this one
    // waited.
    if (!file_exists(path)) {
        // The partial file lies in the same directory, so the rename stays within one filesystem
        // and replaces the name in one step.
        std::string tmp = path + ".part";
        std::string cmd = make_cmd;
        // The search restarts at the beginning after each replacement, so the path itself must not
        // contain {} or the loop would not end.
        for (size_t at; (at = cmd.find("{}")) != std::string::npos;)
            cmd.replace(at, 2, "'" + tmp + "'");
        int status = system(cmd.c_str());
        if (status == 0)
            rename(tmp.c_str(), path.c_str());
        else
            unlink(tmp.c_str());
    }
    flock(lock, LOCK_UN);
    close(lock);
    return path;
}

/* Both inputs end by themselves after 2 s, so the clip has exactly 50
 * frames and 96000 sample frames of audio (a frame or output limit would cut
 * the audio short of the last video frames). */
static const char* kSources =
    "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=720x576:rate=25:duration=2 "
    "-f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=2,aeval=val(0)|0.5*val(0):c=stereo' ";

std::string fixture_type2_avi()
{
    return fixture("type2-2s.avi", std::string(kSources) + "-c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ar 48000 -f avi {}");
}

std::string fixture_type2_noaudio_avi()
{
    return fixture("type2-noaudio-2s.avi", std::string(kSources) + "-c:v dvvideo -pix_fmt yuv420p -an -f avi {}");
}

std::string fixture_raw_dv()
{
    return fixture("clip-2s.raw", std::string(kSources) + "-c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ar 48000 -f dv {}");
}

std::string fixture_type2_pcm()
{
    // Made before the call below takes the lock. A fixture() call nested under the lock would open
    // the lock file anew and wait for its own caller.
    std::string avi = fixture_type2_avi();
    return fixture("type2-2s.pcm", "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + avi +
                                    "' -map 0:a -f s16le -c:a pcm_s16le {}");
}

std::string run_capture(const std::string& cmd, int* status)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    // WEXITSTATUS means something only after a normal exit; an end by a signal gives -1.
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::vector<std::string> ffmpeg_video_md5s(const std::string& path, const std::string& input_opts)
{
    std::string out = run_capture("ffmpeg -nostdin -hide_banner -loglevel error " + input_opts + " -i '" + path +
                                  "' -map 0:v -f framemd5 - 2>/dev/null");
    std::vector<std::string> md5s;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        // A last line without a newline runs to the end of the text; pos then passes the end and
        // the loop stops.
        if (eol == std::string::npos)
            eol = out.size();
        std::string line = out.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.empty() || line[0] == '#')
            continue;
        // The checksum is the last field: "0, 0, 0, 1, 622080, ab12" yields "ab12" once the
        // leading space is removed.
        size_t comma = line.rfind(',');
        if (comma == std::string::npos)
            continue;
        std::string md5 = line.substr(comma + 1);
        while (!md5.empty() && md5[0] == ' ')
            md5.erase(0, 1);
        md5s.push_back(md5);
    }
    return md5s;
}

bool wait_until(const std::function<bool()>& done, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition met during the final sleep still counts,
    // and `done` runs even when ms is 0.
    return done();
}

std::string schedule_time(time_t t)
{
    tm parts;
    localtime_r(&t, &parts);
    char text[64];
    // The final ":00" is literal text for the frame field, since a time_t has no fraction of a
    // second.
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S:00", &parts);
    return text;
}

long dv_frame_timecode(const unsigned char* frame)
{
    dv_decoder_t* dec = dv_decoder_new(0, 0, 0);
    if (!dec)
        return -1;
    long frames = -1;
    int tc[4] = {0, 0, 0, 0};
    if (dv_parse_header(dec, frame) >= 0) {
        dv_parse_packs(dec, frame);
        // Counted at 25 frames a second: 01:00:00:05 is 3600 * 25 + 5 = 90005.
        if (dv_get_timestamp_int(dec, tc))
            frames = ((tc[0] * 60L + tc[1]) * 60 + tc[2]) * 25 + tc[3];
    }
    dv_decoder_free(dec);
    return frames;
}

bool write_file(const std::string& path, const void* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    // fclose comes first in the expression so the file is closed even after a short write. Its
    // result matters too, as buffered data may fail to reach the file only then.
    return fclose(f) == 0 && ok;
}

std::vector<unsigned char> read_file(const std::string& path)
{
    std::vector<unsigned char> data;
    FILE* f = fopen(path.c_str(), "rb");
    // A file that cannot be opened gives the same empty result as an empty one.
    if (!f)
        return data;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

temp_dir::temp_dir()
{
    char templ[] = "/tmp/korvane-test-XXXXXX";
    char* made = mkdtemp(templ);
    // If no directory could be made, the path falls back to /tmp itself, which the destructor must
    // then leave alone.
    path = made ? made : "/tmp";
}

temp_dir::~temp_dir()
{
    if (path != "/tmp")
        run_capture("rm -rf '" + path + "'");
}

static std::mutex capture_mutex;
static std::vector<std::string> captured;
// Entry i belongs to captured[i]; both vectors change together under the mutex.
static std::vector<int> captured_priority;

static void capture_sink(int priority, const char* text)
{
    std::lock_guard<std::mutex> lock(capture_mutex);
    captured.emplace_back(text);
    captured_priority.push_back(priority);
}

log_capture::log_capture()
{
    // Cleared before the sink is installed, so the new capture starts without an earlier one's
    // messages and loses none of its own.
    clear();
    log_set_sink(capture_sink);
}

log_capture::~log_capture()
{
    log_set_sink(nullptr);
}

std::vector<std::string> log_capture::lines() const
{
    std::lock_guard<std::mutex> lock(capture_mutex);
    // Returns a copy, so the caller can walk it while other threads go on logging.
    return captured;
}

bool log_capture::contains(const std::string& text) const
{
    return count(text) > 0;
}

int log_capture::count(const std::string& text, int priority) const
{
    std::lock_guard<std::mutex> lock(capture_mutex);
    int n = 0;
    // A message counts once however often it contains the text; a negative priority matches all.
    for (size_t i = 0; i < captured.size(); i++)
        if (captured[i].find(text) != std::string::npos && (priority < 0 || captured_priority[i] == priority))
            n++;
    return n;
}

bool log_capture::wait_for(const std::string& text, int ms) const
{
    return wait_for_count(text, 1, ms);
}

bool log_capture::wait_for_count(const std::string& text, int n, int ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // count() holds the mutex only while it scans, so other threads can log during the sleep.
        // Messages captured before the wait began count too.
        if (count(text) >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count(text) >= n;
}

void log_capture::clear()
{
    std::lock_guard<std::mutex> lock(capture_mutex);
    captured.clear();
    captured_priority.clear();
}
