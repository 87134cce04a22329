/*
 * fuzz_ctlproto.cpp -- libFuzzer target for the control socket's protocol.
 * The input is fed to one request parser in pieces whose sizes come from
 * its first byte, and read once more as a reply line by the client's field
 * reader and as a JSON string.  Every request must be a command or a
 * refusal, the parser must never claim more bytes than it was given, its
 * line must stay within its bound, every reply must be one line, and each
 * JSON string must be printable ASCII or valid UTF-8 between its quotes.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ctlproto.h"

static void check_one_line(const std::string& line)
{
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
        abort();
}

/* A JSON string from ctlproto_json_string: quoted, no raw control byte,
 * every byte above 0x7F part of a UTF-8 sequence. */
static void check_json_string(const std::string& s)
{
    if (s.size() < 2 || s.front() != '"' || s.back() != '"')
        abort();
    for (size_t i = 1; i + 1 < s.size(); i++) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x20 || c == 0x7F)
            abort();
        if (c == '\\') {
            i++; /* the escaped byte */
            continue;
        }
        if (c >= 0x80) {
            size_t need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 9;
            if (need == 9 || i + need >= s.size() - 1)
                abort();
            for (size_t k = 1; k <= need; k++)
                if (((unsigned char)s[i + k] & 0xC0) != 0x80)
                    abort();
            i += need;
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t piece = size ? (data[0] % 17) + 1 : 1;
    ctl_parser p;
    ctlproto_reset(&p);
    const char* bytes = (const char*)data;
    size_t at = 0;
    while (at < size) {
        size_t left = size - at < piece ? size - at : piece;
        const char* chunk = bytes + at;
        while (left > 0) {
            size_t used = 0;
            ctl_request r;
            int done = ctlproto_take(&p, chunk, left, &used, &r);
            if (used > left || (!done && used != left) || (done && used == 0) || p.len > CTLPROTO_LINE_MAX)
                abort();
            if (done) {
                if ((r.error == CTL_OK) == (r.command == CTL_NONE) || r.word.size() > 40)
                    abort();
                std::string reply = r.error == CTL_OK ? ctlproto_ok(r.json, ctlproto_command_name(r.command), {})
                                                      : ctlproto_err(r.json, ctlproto_refusal(r));
                check_one_line(reply);
            }
            chunk += used;
            left -= used;
            at += used;
        }
    }
    std::string text(bytes, size);
    for (const auto& f : ctlproto_read_fields(text))
        if (f.first.size() > size || f.second.size() > size)
            abort();
    check_json_string(ctlproto_json_string(text));
    check_one_line(ctlproto_ok(false, "", {{"v", text, false}}));
    return 0;
}
