/*
 * ctlproto.cpp -- the control socket's line protocol (see ctlproto.h).
 *
 * The parser keeps at most one line of CTLPROTO_LINE_MAX bytes per
 * connection; what a line carries beyond that is counted out, not stored,
 * so a client cannot make it grow.  A refused line is answered once, at its
 * end, and the next line starts afresh.
 */
#include "ctlproto.h"

#include <cstdio>
#include <cstring>

/* The commands, in the order of ctl_command. */
static const struct {
    int command;
    const char* name;
} commands[] = {
    {CTL_STATUS, "status"}, {CTL_PLAY, "play"},     {CTL_STOP, "stop"},   {CTL_ABORT, "abort"},
    {CTL_CUE_NOW, "cue-now"}, {CTL_RELOAD, "reload"}, {CTL_WATCH, "watch"}, {CTL_HELP, "help"},
};

/* Longest unknown word repeated in an ERR reply. */
#define CTLPROTO_WORD_SHOWN 32

const char* const ctlproto_help_text =
    "status: state, block, event on air, time left, device, lines, next block; "
    "play, stop, abort, cue-now: as the console's keys P, S, E, C; "
    "reload: read the schedule file now; "
    "watch: a line at every state change and as-run row until closed; "
    "add --json for a JSON reply";

void ctlproto_reset(ctl_parser* p)
{
    p->len = 0;
    p->too_long = false;
    p->binary = false;
}

const char* ctlproto_command_name(int command)
{
    for (const auto& c : commands)
        if (c.command == command)
            return c.name;
    return "?";
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* A byte a request line may hold besides its line feed. */
static bool is_allowed(unsigned char c)
{
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r';
}

/* The words of a complete line of printable bytes. */
static std::vector<std::string> split_words(const char* line, size_t len)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < len) {
        while (i < len && (is_blank(line[i]) || line[i] == '\r'))
            i++;
        size_t from = i;
        while (i < len && !is_blank(line[i]) && line[i] != '\r')
            i++;
        if (i > from)
            words.emplace_back(line + from, i - from);
    }
    return words;
}

static std::string shown_word(const std::string& word)
{
    return word.size() > CTLPROTO_WORD_SHOWN ? word.substr(0, CTLPROTO_WORD_SHOWN) + "..." : word;
}

/* The request of a complete line.  Returns 0 for a line without words. */
static int line_request(const ctl_parser* p, ctl_request* out)
{
    *out = ctl_request{CTL_NONE, CTL_OK, false, std::string()};
    if (p->too_long) {
        out->error = CTL_ERR_TOO_LONG;
        return 1;
    }
    if (p->binary) {
        out->error = CTL_ERR_BINARY;
        return 1;
    }
    std::vector<std::string> words = split_words(p->line, p->len);
    if (words.empty())
        return 0;
    /* "--json" anywhere on the line asks for a JSON reply, a refusal too. */
    for (const std::string& w : words)
        if (w == "--json")
            out->json = true;
    for (const std::string& w : words) {
        if (w == "--json")
            continue;
        if (out->command != CTL_NONE) {
            out->command = CTL_NONE;
            out->error = CTL_ERR_ARGUMENTS;
            out->word = shown_word(w);
            return 1;
        }
        for (const auto& c : commands)
            if (w == c.name)
                out->command = c.command;
        if (out->command == CTL_NONE) {
            out->error = CTL_ERR_UNKNOWN;
            out->word = shown_word(w);
            return 1;
        }
    }
    if (out->command == CTL_NONE) { /* "--json" alone */
        out->error = CTL_ERR_UNKNOWN;
        out->word = "";
    }
    return 1;
}

int ctlproto_take(ctl_parser* p, const char* data, size_t len, size_t* used, ctl_request* out)
{
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)data[i];
        if (c == '\n') {
            int got = line_request(p, out);
            ctlproto_reset(p);
            if (got) {
                *used = i + 1;
                return 1;
            }
            continue;
        }
        if (!is_allowed(c))
            p->binary = true;
        if (p->len < CTLPROTO_LINE_MAX)
            p->line[p->len++] = (char)c;
        else
            p->too_long = true;
    }
    *used = len;
    return 0;
}

std::string ctlproto_refusal(const ctl_request& r)
{
    char text[128];
    switch (r.error) {
    case CTL_ERR_TOO_LONG:
        snprintf(text, sizeof text, "line too long (at most %d bytes)", CTLPROTO_LINE_MAX);
        return text;
    case CTL_ERR_BINARY:
        return "binary byte in the request";
    case CTL_ERR_ARGUMENTS:
        return "unexpected argument '" + r.word + "'";
    case CTL_ERR_UNKNOWN:
        return r.word.empty() ? std::string("no command") : "unknown command '" + r.word + "' (try help)";
    default:
        return "refused";
    }
}

/* ---- replies ---- */

std::string ctlproto_json_string(const std::string& text)
{
    std::string out = "\"";
    size_t i = 0, n = text.size();
    while (i < n) {
        unsigned char c = (unsigned char)text[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
            i++;
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            i++;
        } else if (c < 0x80) {
            out += (char)c;
            i++;
        } else {
            /* A whole UTF-8 sequence (no overlong forms, no surrogates,
             * nothing past U+10FFFF) is copied; anything else is one
             * replacement character per byte. */
            size_t need = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xC2 && c <= 0xDF ? 1 : 0;
            bool ok = need > 0 && need < n - i;
            unsigned char c1 = ok && i + 1 < n ? (unsigned char)text[i + 1] : 0;
            if (ok) {
                for (size_t k = 1; k <= need; k++) {
                    if (i + k >= n || ((unsigned char)text[i + k] & 0xC0) != 0x80) {
                        ok = false;
                        break;
                    }
                }
            }
            if (ok && c == 0xE0 && c1 < 0xA0)
                ok = false; /* overlong */
            if (ok && c == 0xED && c1 >= 0xA0)
                ok = false; /* surrogate */
            if (ok && c == 0xF0 && c1 < 0x90)
                ok = false; /* overlong */
            if (ok && c == 0xF4 && c1 >= 0x90)
                ok = false; /* past U+10FFFF */
            if (ok) {
                out.append(text, i, need + 1);
                i += need + 1;
            } else {
                out += "\\ufffd";
                i++;
            }
        }
    }
    out += '"';
    return out;
}

/* A value as the text form shows it: bare when it can be, else quoted with
 * quotes and backslashes escaped; control bytes become blanks. */
static std::string text_value(const std::string& value)
{
    bool bare = !value.empty();
    for (char c : value)
        if (c == ' ' || c == '"' || c == '\\' || c == '=' || (unsigned char)c < 0x20 || c == 0x7F)
            bare = false;
    if (bare)
        return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += ((unsigned char)c < 0x20 || c == 0x7F) ? ' ' : c;
    }
    return out + "\"";
}

static void append_text_fields(std::string* out, const ctl_fields& fields)
{
    for (const ctl_field& f : fields)
        *out += " " + f.name + "=" + text_value(f.value);
}

static void append_json_fields(std::string* out, const ctl_fields& fields)
{
    for (const ctl_field& f : fields) {
        *out += "," + ctlproto_json_string(f.name) + ":";
        if (f.numeric)
            *out += f.value.empty() ? "null" : f.value;
        else
            *out += ctlproto_json_string(f.value);
    }
}

std::string ctlproto_ok(bool json, const std::string& message, const ctl_fields& fields)
{
    if (json) {
        std::string out = "{\"ok\":true,\"message\":" + ctlproto_json_string(message);
        append_json_fields(&out, fields);
        return out + "}";
    }
    std::string out = message.empty() ? "OK" : "OK " + message;
    append_text_fields(&out, fields);
    return out;
}

std::string ctlproto_err(bool json, const std::string& reason)
{
    if (json)
        return "{\"ok\":false,\"error\":" + ctlproto_json_string(reason) + "}";
    return "ERR " + reason;
}

std::string ctlproto_event(bool json, const char* kind, const ctl_fields& fields)
{
    if (json) {
        std::string out = "{\"event\":" + ctlproto_json_string(kind);
        append_json_fields(&out, fields);
        return out + "}";
    }
    std::string out = kind;
    append_text_fields(&out, fields);
    return out;
}

/* ---- reading a reply ---- */

std::vector<std::pair<std::string, std::string>> ctlproto_read_fields(const std::string& line)
{
    std::vector<std::pair<std::string, std::string>> fields;
    size_t i = 0, n = line.size();
    while (i < n) {
        while (i < n && line[i] == ' ')
            i++;
        size_t from = i;
        while (i < n && line[i] != ' ' && line[i] != '=')
            i++;
        if (i >= n || line[i] != '=') {
            /* a word without a value; a quote inside it is not followed */
            continue;
        }
        std::string name = line.substr(from, i - from);
        i++; /* '=' */
        std::string value;
        if (i < n && line[i] == '"') {
            i++;
            while (i < n && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < n)
                    i++;
                value += line[i++];
            }
            if (i < n)
                i++; /* closing quote */
        } else {
            while (i < n && line[i] != ' ')
                value += line[i++];
        }
        fields.emplace_back(name, value);
    }
    return fields;
}
