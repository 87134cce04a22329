/*
 * test_ctlproto.cpp -- the control socket's line protocol: requests taken
 * from bytes however they are split, every refusal answered once with the
 * connection going on, the reply texts and their JSON form, and the client's
 * reading of a reply's fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctlproto.h"

namespace {

/* Every request `bytes` yields, fed in pieces of `piece` bytes. */
std::vector<ctl_request> requests_of(const std::string& bytes, size_t piece)
{
    // One parser lives through all the pieces, since a line cut between two of them has to be
    // joined from what it keeps. With pieces of 3, "status\n" arrives as "sta", "tus" and "\n".
    ctl_parser p;
    ctlproto_reset(&p);
    std::vector<ctl_request> got;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const char* data = bytes.data() + at;
        size_t left = std::min(piece, bytes.size() - at);
        // A piece may hold several requests and a call yields at most one, so the rest of the
        // piece is offered again from where the last call stopped.
        while (left > 0) {
            size_t used = 0;
            ctl_request r;
            int done = ctlproto_take(&p, data, left, &used, &r);
            EXPECT_LE(used, left);
            // A call that yields no request must have consumed all it was given, because the
            // unfinished line is carried over to the next piece by the parser alone.
            EXPECT_TRUE(done || used == left);
            data += used;
            left -= used;
            if (done)
                got.push_back(r);
        }
    }
    return got;
}

// Packs a request into one string so that the tables can compare whole lists. The errors appear as
// plain numbers, so renumbering the codes breaks the expectations. "launch --json" becomes
// "?/3/json/launch": json stands before the word, whatever the order in the line.
std::string describe(const ctl_request& r)
{
    return std::string(ctlproto_command_name(r.command)) + "/" + std::to_string(r.error) + (r.json ? "/json" : "") +
           (r.word.empty() ? "" : "/" + r.word);
}

} // namespace

TEST(CtlProto, RequestsWhateverTheSplit)
{
    // The limit counts leading blanks but not the line end: CTLPROTO_LINE_MAX - 6 blanks and the
    // six letters of "status" just fit, one blank more is refused. The NUL case passes its length,
    // because a std::string built from a plain literal would end at the NUL.
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> expected;
    } cases[] = {
        {"each command", "status\nplay\nstop\nabort\ncue-now\nreload\nwatch\nhelp\n",
         {"status/0", "play/0", "stop/0", "abort/0", "cue-now/0", "reload/0", "watch/0", "help/0"}},
        {"json before or after, blanks, CRLF", "  status --json\r\n--json\tplay\n", {"status/0/json", "play/0/json"}},
        {"empty lines are no requests", "\n\r\n   \nstop\n", {"stop/0"}},
        {"no line end yet: nothing", "status", {}},
        {"unknown command, then the next goes on", "launch\nstatus\n", {"?/3/launch", "status/0"}},
        {"an argument it does not take", "play now\n", {"?/4/now"}},
        {"json alone", "--json\n", {"?/3/json"}},
        {"json after a refused word", "launch --json\n", {"?/3/json/launch"}},
        {"case matters", "STATUS\n", {"?/3/STATUS"}},
        {"a binary byte", std::string("sta\x01tus\nstop\n"), {"?/2", "stop/0"}},
        {"a NUL byte", std::string("play\0\n", 6) + "play\n", {"?/2", "play/0"}},
        {"a high byte", "st\xc3\xa4tus\n", {"?/2"}},
        {"too long, answered once, then usable", std::string(300, 'a') + "\nstatus\n", {"?/1", "status/0"}},
        {"exactly the limit is fine", std::string(CTLPROTO_LINE_MAX - 6, ' ') + "status\n", {"status/0"}},
        {"one over the limit", std::string(CTLPROTO_LINE_MAX - 5, ' ') + "status\n", {"?/1"}},
        {"a long unknown word is cut", std::string(100, 'x') + "\n", {"?/3/" + std::string(32, 'x') + "..."}},
    };
    for (const auto& c : cases) {
        // Single bytes put a split at every place, also between CR and LF, while 4096 is longer
        // than the inputs here, so that a whole input arrives at once.
        for (size_t piece : {(size_t)1, (size_t)3, (size_t)4096}) {
            std::vector<std::string> got;
            for (const ctl_request& r : requests_of(c.bytes, piece))
                got.push_back(describe(r));
            EXPECT_EQ(got, c.expected) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(CtlProto, AMegabyteWithoutALineEndIsOneRefusal)
{
    ctl_parser p;
    ctlproto_reset(&p);
    std::string chunk(65536, 'z');
    ctl_request r;
    size_t used = 0;
    // 16 chunks of 65536 bytes make the megabyte. Each must be consumed whole without a request,
    // as the refusal waits for the line end; otherwise one long line would be answered more than
    // once.
    for (int i = 0; i < 16; i++) {
        ASSERT_EQ(ctlproto_take(&p, chunk.data(), chunk.size(), &used, &r), 0);
        ASSERT_EQ(used, chunk.size());
    }
    // The call stops right behind the newline that ends the oversized line: one of the eight bytes
    // is used, so "status\n" stays with the caller and is passed again below.
    ASSERT_EQ(ctlproto_take(&p, "\nstatus\n", 8, &used, &r), 1);
    EXPECT_EQ(r.error, CTL_ERR_TOO_LONG);
    EXPECT_EQ(used, 1u);
    ASSERT_EQ(ctlproto_take(&p, "status\n", 7, &used, &r), 1);
    EXPECT_EQ(r.command, CTL_STATUS);
}

TEST(CtlProto, RefusalTexts)
{
    const struct {
        const char* bytes;
        const char* text;
        const char* json;
    } cases[] = {
        {"nope\n", "ERR unknown command 'nope' (try help)",
         "{\"ok\":false,\"error\":\"unknown command 'nope' (try help)\"}"},
        {"stop it\n", "ERR unexpected argument 'it'", "{\"ok\":false,\"error\":\"unexpected argument 'it'\"}"},
        {"\x7f\n", "ERR binary byte in the request", "{\"ok\":false,\"error\":\"binary byte in the request\"}"},
    };
    for (const auto& c : cases) {
        std::vector<ctl_request> r = requests_of(c.bytes, 64);
        ASSERT_EQ(r.size(), 1u) << c.bytes;
        EXPECT_EQ(ctlproto_err(false, ctlproto_refusal(r[0])), c.text);
        EXPECT_EQ(ctlproto_err(true, ctlproto_refusal(r[0])), c.json);
    }
}

TEST(CtlProto, RepliesInBothFormsAndReadBack)
{
    // The flag marks a value that JSON writes without quotes: 42 stays a bare number and an empty
    // one becomes null, while the unflagged empty field stays a string. The text form writes both
    // empty values as "".
    ctl_fields fields = {{"state", "CUE DONE", false},
                         {"block", "42", true},
                         {"title", "News \"late\" = C:\\x", false},
                         {"event", "", true},
                         {"clip", "spot_a", false},
                         {"empty", "", false}};
    std::string text = ctlproto_ok(false, "status", fields);
    EXPECT_EQ(text, "OK status state=\"CUE DONE\" block=42 title=\"News \\\"late\\\" = C:\\\\x\" event=\"\" "
                    "clip=spot_a empty=\"\"");
    std::string json = ctlproto_ok(true, "status", fields);
    EXPECT_EQ(json, "{\"ok\":true,\"message\":\"status\",\"state\":\"CUE DONE\",\"block\":42,"
                    "\"title\":\"News \\\"late\\\" = C:\\\\x\",\"event\":null,\"clip\":\"spot_a\",\"empty\":\"\"}");
    /* the client reads the text form back to the same values */
    auto back = ctlproto_read_fields(text);
    // "OK" and "status" carry no '=' and so do not count as fields. The size is asserted first
    // because the loop indexes both lists.
    ASSERT_EQ(back.size(), fields.size());
    for (size_t i = 0; i < fields.size(); i++) {
        EXPECT_EQ(back[i].first, fields[i].name);
        EXPECT_EQ(back[i].second, fields[i].value);
    }
    EXPECT_EQ(ctlproto_event(false, "STATE", {{"state", "PLAYBACK", false}}), "STATE state=PLAYBACK");
    EXPECT_EQ(ctlproto_event(true, "STATE", {{"state", "PLAYBACK", false}}),
              "{\"event\":\"STATE\",\"state\":\"PLAYBACK\"}");
}

TEST(CtlProto, JsonStringsAreValidWhateverTheBytes)
{
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"tab\there\r\n", "\"tab\\u0009here\\u000d\\u000a\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                /* UTF-8 kept */
        {"caf\xe9", "\"caf\\ufffd\""},                     /* Latin-1 byte replaced */
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},                /* cut sequence */
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                /* overlong */
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},     /* surrogate */
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}, /* past U+10FFFF */
        {"\xf0\x9f\x8e\xac", "\"\xf0\x9f\x8e\xac\""},       /* four bytes kept */
        {std::string("a\0b", 3), "\"a\\u0000b\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctlproto_json_string(c.in), c.out);
}

TEST(CtlProto, ReadingMalformedRepliesNeverFails)
{
    // A word without '=' is skipped. The first '=' parts name from value, so "a==b" gives "=b",
    // and an open quote runs to the end of the line. A backslash with nothing behind it stands for
    // itself.
    const struct {
        const char* line;
        std::vector<std::pair<std::string, std::string>> fields;
    } cases[] = {
        {"OK", {}},
        {"ERR no", {}},
        {"OK a=1 b=\"two words\" c=", {{"a", "1"}, {"b", "two words"}, {"c", ""}}},
        {"OK a=\"unterminated", {{"a", "unterminated"}}},
        {"OK =x a=\"\\", {{"", "x"}, {"a", "\\"}}},
        {"OK a==b", {{"a", "=b"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ctlproto_read_fields(c.line), c.fields) << c.line;
}
