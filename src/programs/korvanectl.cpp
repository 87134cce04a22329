/*
 * korvanectl.cpp -- korvanectl, the client of korvane's control socket.
 *
 *   korvanectl [--json] [-i N | -s PATH] COMMAND
 *   korvanectl [--run-dir DIR] --all
 *
 * Sends one command to one instance and prints its reply; "watch" prints
 * every line until the instance closes the connection or korvanectl is
 * stopped.  --all asks every socket in the run directory for its status and
 * prints one table.
 *
 * Exit status: 0 on OK, 1 on ERR (with --all: some instance answered ERR or
 * nothing), 2 when no instance answers or the command line is wrong.
 */
#include <dirent.h>
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ctlproto.h"
#include "mono.h"

#define KORVANECTL_RUN_DIR "/run/korvane"
/* How long an instance has to answer, ms. */
#define KORVANECTL_REPLY_MS 5000

enum { EXIT_OK = 0, EXIT_ERR = 1, EXIT_NO_ANSWER = 2 };

static void usage(FILE* to)
{
    fprintf(to,
            "usage: korvanectl [--json] [-i N | -s PATH] [--run-dir DIR] COMMAND\n"
            "       korvanectl [--run-dir DIR] --all\n"
            "commands: status, play, stop, abort, cue-now, reload, watch, help\n"
            "  -i, --instance N      the instance's socket in the run directory (N.sock; default 0)\n"
            "  -s, --socket PATH     the socket at PATH\n"
            "  -a, --all             the status of every instance in the run directory, as a table\n"
            "  -d, --run-dir DIR     the run directory (default " KORVANECTL_RUN_DIR ")\n"
            "  -j, --json            the reply as JSON\n"
            "exit status: 0 OK, 1 ERR, 2 no instance answers\n");
}

/* A connected socket to `path`, or -1 with the reason in `*why`. */
static int connect_to(const std::string& path, std::string* why)
{
    sockaddr_un addr = {};
    if (path.size() >= sizeof addr.sun_path) {
        *why = "socket path too long";
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, (const sockaddr*)&addr, sizeof addr) != 0) {
        *why = strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

static int send_all(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        sent += (size_t)n;
    }
    return 1;
}

/* Read one line (without its line feed) into `*line`, waiting at most
 * until the monotonic `deadline_ms` (-1: for ever); `pending` keeps bytes
 * read past it.  Returns 0 on end of file, a fault or the time-out. */
static int read_line(int fd, std::string* pending, std::string* line, int64_t deadline_ms)
{
    for (;;) {
        size_t end = pending->find('\n');
        if (end != std::string::npos) {
            *line = pending->substr(0, end);
            pending->erase(0, end + 1);
            return 1;
        }
        int timeout = -1;
        if (deadline_ms >= 0) {
            int64_t left = deadline_ms - mono_now_ms();
            if (left <= 0)
                return 0;
            timeout = (int)left;
        }
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return 0;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        pending->append(buf, (size_t)n);
    }
}

static bool reply_is_ok(const std::string& line, bool json)
{
    return json ? line.rfind("{\"ok\":true", 0) == 0 : line.rfind("OK", 0) == 0;
}

/* Ask one instance `command` and print every line it sends for it. */
static int ask_one(const std::string& path, const std::string& command, bool json)
{
    std::string why;
    int fd = connect_to(path, &why);
    if (fd < 0) {
        fprintf(stderr, "korvanectl: %s: %s\n", path.c_str(), why.c_str());
        return EXIT_NO_ANSWER;
    }
    std::string pending, line;
    /* A send that fails is no verdict yet: an instance that turns a client
     * away says why in a line before it closes. */
    send_all(fd, command + (json ? " --json\n" : "\n"));
    if (!read_line(fd, &pending, &line, mono_now_ms() + KORVANECTL_REPLY_MS)) {
        fprintf(stderr, "korvanectl: %s: no answer\n", path.c_str());
        close(fd);
        return EXIT_NO_ANSWER;
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
    int status = reply_is_ok(line, json) ? EXIT_OK : EXIT_ERR;
    if (command == "watch" && status == EXIT_OK) {
        while (read_line(fd, &pending, &line, -1)) {
            printf("%s\n", line.c_str());
            fflush(stdout);
        }
    }
    close(fd);
    return status;
}

/* ---- --all ---- */

struct status_row {
    std::string instance, state, block, on_air, left, device, lines;
};

static std::string field(const std::vector<std::pair<std::string, std::string>>& fields, const char* name)
{
    for (const auto& f : fields)
        if (f.first == name)
            return f.second;
    return "";
}

/* The sockets of the run directory, by instance number. */
static std::vector<std::pair<int, std::string>> instance_sockets(const std::string& dir)
{
    std::vector<std::pair<int, std::string>> found;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return found;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long no = strtol(e->d_name, &end, 10);
        if (end == e->d_name || strcmp(end, ".sock") != 0 || no < 0)
            continue;
        found.emplace_back((int)no, dir + "/" + e->d_name);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

static int ask_all(const std::string& dir)
{
    std::vector<std::pair<int, std::string>> sockets = instance_sockets(dir);
    std::vector<status_row> rows;
    int answered = 0, failed = 0;
    for (const auto& s : sockets) {
        status_row row;
        row.instance = std::to_string(s.first);
        std::string why, pending, line;
        int fd = connect_to(s.second, &why);
        bool got = false;
        if (fd >= 0) {
            send_all(fd, "status\n"); /* a refusal is read all the same */
            got = read_line(fd, &pending, &line, mono_now_ms() + KORVANECTL_REPLY_MS);
        }
        if (got) {
            answered++;
            if (reply_is_ok(line, false)) {
                auto f = ctlproto_read_fields(line);
                row.state = field(f, "state");
                std::string block = field(f, "block");
                row.block = block.empty() ? "-" : block + " " + field(f, "title");
                std::string clip = field(f, "clip");
                row.on_air = clip.empty() ? "-" : field(f, "event") + " " + clip;
                row.left = field(f, "left").empty() ? "-" : field(f, "left");
                row.device = field(f, "device");
                row.lines = "sw " + field(f, "switcher") + " cmd " + field(f, "detector");
            } else {
                failed++;
                row.state = line;
            }
        } else {
            failed++;
            row.state = "no answer";
        }
        if (fd >= 0)
            close(fd);
        rows.push_back(row);
    }
    printf("%-8s %-9s %-30s %-20s %-12s %-6s %s\n", "INSTANCE", "STATE", "BLOCK", "ON AIR", "LEFT", "DEVICE",
           "LINES");
    for (const status_row& r : rows)
        printf("%-8s %-9s %-30.30s %-20.20s %-12s %-6s %s\n", r.instance.c_str(), r.state.c_str(), r.block.c_str(),
               r.on_air.c_str(), r.left.c_str(), r.device.c_str(), r.lines.c_str());
    if (answered == 0) {
        fprintf(stderr, "korvanectl: no instance answers in %s\n", dir.c_str());
        return EXIT_NO_ANSWER;
    }
    return failed ? EXIT_ERR : EXIT_OK;
}

int main(int argc, char** argv)
{
    static const option options[] = {
        {"instance", required_argument, nullptr, 'i'}, {"socket", required_argument, nullptr, 's'},
        {"all", no_argument, nullptr, 'a'},            {"run-dir", required_argument, nullptr, 'd'},
        {"json", no_argument, nullptr, 'j'},           {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string dir = KORVANECTL_RUN_DIR, path;
    int instance = 0;
    bool all = false, json = false;
    int c;
    while ((c = getopt_long(argc, argv, "i:s:ad:jh", options, nullptr)) != -1) {
        switch (c) {
        case 'i': {
            char* end = nullptr;
            long no = strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || no < 0 || no > 9999) {
                fprintf(stderr, "korvanectl: -i %s: not an instance number\n", optarg);
                return EXIT_NO_ANSWER;
            }
            instance = (int)no;
            break;
        }
        case 's':
            path = optarg;
            break;
        case 'a':
            all = true;
            break;
        case 'd':
            dir = optarg;
            break;
        case 'j':
            json = true;
            break;
        case 'h':
            usage(stdout);
            return EXIT_OK;
        default:
            usage(stderr);
            return EXIT_NO_ANSWER;
        }
    }
    if (all) {
        if (optind != argc && !(optind + 1 == argc && strcmp(argv[optind], "status") == 0)) {
            usage(stderr);
            return EXIT_NO_ANSWER;
        }
        return ask_all(dir);
    }
    if (optind + 1 != argc) {
        usage(stderr);
        return EXIT_NO_ANSWER;
    }
    std::string command = argv[optind];
    if (command.find_first_of(" \t\r\n") != std::string::npos) {
        fprintf(stderr, "korvanectl: one command word, please\n");
        return EXIT_NO_ANSWER;
    }
    if (path.empty())
        path = dir + "/" + std::to_string(instance) + ".sock";
    return ask_one(path, command, json);
}
