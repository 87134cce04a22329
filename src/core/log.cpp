/*
 * log.cpp -- syslog plus an optional copy of every message on standard error
 * (see log.h).  The decision about standard error is taken once in log_open;
 * writing a message is one formatted buffer and, for standard error, one
 * write(2), so lines from several threads never interleave.
 */
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* Process-wide, as syslog itself is: openlog keeps a pointer to the
 * identity, written once by log_open before any thread starts; whether
 * messages are copied to standard error is decided there too; a test's
 * sink may be set from any thread. */
static char log_ident[64] = "korvane0";
static std::atomic<bool> log_to_stderr{false};
static std::atomic<log_sink_fn> log_sink{nullptr};

/* True when standard error is the systemd journal: JOURNAL_STREAM holds
 * "<device>:<inode>" of the stream the journal handed us. */
static bool stderr_is_journal()
{
    const char* js = getenv("JOURNAL_STREAM");
    if (!js)
        return false;
    unsigned long long dev = 0, ino = 0;
    if (sscanf(js, "%llu:%llu", &dev, &ino) != 2)
        return false;
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0)
        return false;
    return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
}

void log_open(int instance_no, int facility)
{
    snprintf(log_ident, sizeof log_ident, "korvane%d", instance_no);
    openlog(log_ident, LOG_PID, facility);
    struct stat st;
    bool open_stderr = fstat(STDERR_FILENO, &st) == 0;
    log_to_stderr = open_stderr && !isatty(STDERR_FILENO) && !stderr_is_journal();
}

void log_close()
{
    closelog();
}

void log_set_sink(log_sink_fn sink)
{
    log_sink = sink;
}

/* One line for standard error: identity prefix, the text with a trailing
 * newline removed and inner line breaks shown as \n so the message stays on
 * one line, then a newline. */
static void write_stderr_line(const char* text)
{
    char line[4096];
    size_t n = (size_t)snprintf(line, sizeof line, "%s: ", log_ident);
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == '\n')
        len--;
    for (size_t i = 0; i < len && n + 3 < sizeof line; i++) {
        if (text[i] == '\n') {
            line[n++] = '\\';
            line[n++] = 'n';
        } else {
            line[n++] = text[i];
        }
    }
    line[n++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, n);
    (void)ignored;
}

void log_refuse(const char* format, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);

    syslog(LOG_ERR, "ERROR: %s", text);
    if (!stderr_is_journal()) {
        char line[4200];
        int n = snprintf(line, sizeof line, "ERROR: %s\n", text);
        ssize_t ignored = write(STDERR_FILENO, line, std::min((size_t)n, sizeof line - 1));
        (void)ignored;
    }
    log_sink_fn sink = log_sink.load();
    if (sink)
        sink(LOG_ERR, text);
}

void log_msg(int priority, const char* format, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);

    syslog(priority, "%s", text);
    if (log_to_stderr)
        write_stderr_line(text);
    log_sink_fn sink = log_sink.load();
    if (sink)
        sink(priority, text);
}
