/*
 * ctlproto.h -- the control socket's line protocol, without any I/O: the
 * request parser (bytes in, requests out), the reply texts and their JSON
 * form, and the reading of a reply's fields for the client.
 *
 * A request is one line of printable ASCII: a command word, optionally
 * "--json" before or after it, words separated by blanks, ended by a line
 * feed (a carriage return before it is dropped).  Each request gets exactly
 * one reply line: "OK ..." or "ERR <reason>", or the same as one JSON
 * object with "--json".  A line longer than CTLPROTO_LINE_MAX, a line with
 * a byte that is not printable ASCII, or an unknown command is refused with
 * an ERR reply of its own and the connection goes on.  Empty lines are no
 * requests and get no reply.
 *
 * Stateless apart from the parser record; callable from any thread.
 */
#ifndef KORVANE_CTLPROTO_H
#define KORVANE_CTLPROTO_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

/* Longest request line, line feed not counted. */
#define CTLPROTO_LINE_MAX 255

/* What a request asks for. */
enum ctl_command {
    CTL_NONE = 0, /* a refused line: see ctl_request::error */
    CTL_STATUS,
    CTL_PLAY,
    CTL_STOP,
    CTL_ABORT,
    CTL_CUE_NOW,
    CTL_RELOAD,
    CTL_WATCH,
    CTL_HELP,
};

/* Why a line was refused. */
enum ctl_error {
    CTL_OK = 0,
    CTL_ERR_TOO_LONG,  /* more than CTLPROTO_LINE_MAX bytes */
    CTL_ERR_BINARY,    /* a byte that is not printable ASCII (tab and CR aside) */
    CTL_ERR_UNKNOWN,   /* no such command */
    CTL_ERR_ARGUMENTS, /* a word after the command that it does not take */
};

/* One request, as the parser hands it out. */
struct ctl_request {
    int command;      /* ctl_command */
    int error;        /* ctl_error; CTL_OK for a request to carry out */
    bool json;        /* the reply is wanted as JSON */
    std::string word; /* the unknown command or argument (printable, cut), for the ERR text */
};

/* The parser of one connection: the line gathered so far. */
struct ctl_parser {
    char line[CTLPROTO_LINE_MAX + 1];
    size_t len;
    bool too_long; /* the line went past the limit: the rest up to its end is dropped */
    bool binary;   /* the line holds a refused byte */
};

/* Make `p` ready for a new connection. */
void ctlproto_reset(ctl_parser* p);

/* Take bytes from `data` (at most `len`) until one line is complete.
 * Returns 1 with that line's request in `*out` and the bytes used in
 * `*used`; returns 0 when all `len` bytes were taken without completing a
 * line (*used == len).  Memory use is bounded: a long line is not kept. */
int ctlproto_take(ctl_parser* p, const char* data, size_t len, size_t* used, ctl_request* out);

/* The name of `command` as a request writes it ("cue-now"). */
const char* ctlproto_command_name(int command);

/* The commands and what they do, for "help" and the client's usage. */
extern const char* const ctlproto_help_text;

/* ---- Replies ------------------------------------------------------------ */

/* The fields of a reply, in order: name and text value.  A value is shown
 * quoted in the text form when it holds a blank, a quote, a backslash or an
 * equals sign; in the JSON form `numeric` values are written as numbers
 * (an empty one as null). */
struct ctl_field {
    std::string name;
    std::string value;
    bool numeric;
};
typedef std::vector<ctl_field> ctl_fields;

/* "OK <message> name=value ..." / the JSON object {"ok":true,
 * "message":..., name: value, ...}.  `message` may be empty. */
std::string ctlproto_ok(bool json, const std::string& message, const ctl_fields& fields);

/* "ERR <reason>" / {"ok":false,"error":"<reason>"}. */
std::string ctlproto_err(bool json, const std::string& reason);

/* The ERR reason for a refused request. */
std::string ctlproto_refusal(const ctl_request& r);

/* A line of a watch: "<kind> name=value ..." / {"event":"<kind>", ...}. */
std::string ctlproto_event(bool json, const char* kind, const ctl_fields& fields);

/* `text` as a JSON string literal: quotes, backslashes and control bytes
 * escaped, bytes that are not valid UTF-8 replaced by U+FFFD. */
std::string ctlproto_json_string(const std::string& text);

/* ---- Reading a reply (the client) ------------------------------------- */

/* The name=value fields of a text reply or event line, values unquoted;
 * words without '=' are skipped ("OK", the message).  Never fails: a
 * malformed quote ends the value at the end of the line. */
std::vector<std::pair<std::string, std::string>> ctlproto_read_fields(const std::string& line);

#endif
