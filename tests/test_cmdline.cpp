/* Defaults, the command line and the checks of its values. */
#include <gtest/gtest.h>

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "korvane.h"
#include "log.h"
#include "testkit.h"

/* Run read_command_line on `args` (argv[0] added) with standard output and
 * standard error captured; returns the CMDLINE_ result. */
static int parse(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr)
{
    // The strings are all in place before their addresses are taken: argv points into the buffers
    // that words owns, so words must not grow or go away until the call has returned. The first
    // entry stands for the program's name, and the test of the usage text expects that name at the
    // start of an error line.
    std::vector<std::string> words = {"korvane"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(&w[0]);
    // argv ends with a null pointer, as main's does. It is not counted in the argc passed below,
    // which is words.size().
    argv.push_back(nullptr);
    // Google Test allows one running capture per stream, so parse must not be called while a test
    // is capturing. Tests that capture the output of check_settings start after parse has
    // returned.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = read_command_line(&prg, (int)words.size(), argv.data());
    // Both captures are ended even when the caller passed no strings, since otherwise the streams
    // would stay redirected and the next capture would fail.
    std::string printed = testing::internal::GetCapturedStdout();
    std::string refused = testing::internal::GetCapturedStderr();
    if (out)
        *out = printed;
    if (err)
        *err = refused;
    return rc;
}

// The tests work on the one global prg, so what an earlier test set would still be there without
// this reset. SetUp runs once per test and not once per case, which is why the loops over cases
// call set_defaults again themselves.
class CommandLine : public testing::Test {
protected:
    void SetUp() override { set_defaults(&prg); }
};

// The defaults are written out here and again in every_option, so a changed default has to be
// changed in both places.
TEST_F(CommandLine, DefaultsAfterEmptyCommandLine)
{
    EXPECT_EQ(parse({}), CMDLINE_OK);
    EXPECT_STREQ(prg.cfg_dv_dev_name, "/dev/dv1394_PAL_out_0");
    EXPECT_EQ(prg.cfg_dv_ringbuffers, 3);
    EXPECT_EQ(prg.cfg_reload_interval, 10);
    EXPECT_STREQ(prg.cfg_blocks_file, "/home/tamsel/kvdata/korvane.schedule");
    EXPECT_STREQ(prg.cfg_blocks_file_aux, "/home/tamsel/kvdata/korvane.schedule.aux");
    EXPECT_EQ(prg.cfg_display_refresh, 1);
    EXPECT_EQ(prg.cfg_statectl_in_delay, 100);
    EXPECT_EQ(prg.cfg_statectl_out_delay, 100);
    EXPECT_EQ(prg.cfg_cache_buffer_length, 250);
    EXPECT_STREQ(prg.cfg_video_path, "/home/tamsel/video");
    EXPECT_STREQ(prg.cfg_switcher_dev_name, "/dev/ttyS0");
    EXPECT_STREQ(prg.cfg_extcmd_dev_name, "/dev/ttyS1");
    EXPECT_EQ(prg.cfg_instance_no, 0);
    EXPECT_EQ(prg.cfg_log_no, 6);
    EXPECT_EQ(prg.cfg_remember_played_block, 0);
    EXPECT_EQ(prg.cfg_extcmd_delay_play, 0);
    EXPECT_EQ(prg.cfg_extcmd_delay_stop, 0);
    EXPECT_EQ(prg.f_switcher_enabled, 1);
    EXPECT_EQ(prg.f_extcmd_enabled, 1);
    /* every other flag, counter and stamp is zero */
    EXPECT_EQ(prg.schd_state, SCHD_IDLE);
    // Eleven flags are added up in one check: a single flag at 1 makes the sum non-zero, and the
    // failure then shows the sum and not which flag it was.
    EXPECT_EQ(prg.f_exit + prg.f_cue + prg.f_cued + prg.f_play + prg.f_stop + prg.f_emergency + prg.f_loop +
                  prg.f_cue_now + prg.f_aux_schedule + prg.f_switch_TO_ME + prg.f_switch_OUT_ME,
              0);
    EXPECT_EQ(prg.current_block.load(), nullptr);
    EXPECT_EQ(prg.blocks, nullptr);
    EXPECT_EQ(prg.playback_remain + prg.playback_length + prg.cacheman_frames_loaded, 0);
    EXPECT_EQ(prg.stop_at.usec.load(), 0);
    // The built-in values must pass the same check as values given by the user, or a start without
    // arguments would be refused.
    EXPECT_EQ(check_settings(&prg), 1);
}

/* Every option of the command line: its field and its built-in default. */
struct option_case {
    // The long name without its dashes; the tests add them.
    const char* name;
    char short_form; /* 0: long only */
    // A row sets either number or text and leaves the other null. Readers test number first and
    // use text only when number is null, so a row with neither would dereference a null member
    // pointer.
    int instance_item::*number;
    char (instance_item::*text)[KORVANE_TEXT_LEN];
    // Kept as text for numbers too, so that fields of both kinds can be compared in one list of
    // strings.
    const char* value; /* the default, as text */
};

// A row's position matters: option_fields returns the values in this order, and the test below
// derives both the value it sets and the slot it expects to change from the index. An option named
// in the usage text needs a row here, or the test of that text fails.
static const option_case every_option[] = {
    {"dv-dev-name", 'd', nullptr, &instance_item::cfg_dv_dev_name, "/dev/dv1394_PAL_out_0"},
    {"dv-ringbuffers", 'r', &instance_item::cfg_dv_ringbuffers, nullptr, "3"},
    {"reload-interval", 0, &instance_item::cfg_reload_interval, nullptr, "10"},
    {"blocks-file", 0, nullptr, &instance_item::cfg_blocks_file, "/home/tamsel/kvdata/korvane.schedule"},
    {"blocks-file-aux", 0, nullptr, &instance_item::cfg_blocks_file_aux, "/home/tamsel/kvdata/korvane.schedule.aux"},
    {"display-refresh", 0, &instance_item::cfg_display_refresh, nullptr, "1"},
    {"switch-in-delay", 0, &instance_item::cfg_statectl_in_delay, nullptr, "100"},
    {"switch-out-delay", 0, &instance_item::cfg_statectl_out_delay, nullptr, "100"},
    {"cache-buffer-length", 0, &instance_item::cfg_cache_buffer_length, nullptr, "250"},
    {"video-path", 0, nullptr, &instance_item::cfg_video_path, "/home/tamsel/video"},
    {"switcher-dev-name", 0, nullptr, &instance_item::cfg_switcher_dev_name, "/dev/ttyS0"},
    {"extcmd-dev-name", 0, nullptr, &instance_item::cfg_extcmd_dev_name, "/dev/ttyS1"},
    {"instance-no", 0, &instance_item::cfg_instance_no, nullptr, "0"},
    {"log-no", 0, &instance_item::cfg_log_no, nullptr, "6"},
    {"remember-played-block", 0, &instance_item::cfg_remember_played_block, nullptr, "0"},
    {"extcmd-delay-stop", 0, &instance_item::cfg_extcmd_delay_stop, nullptr, "0"},
    {"extcmd-delay-play", 0, &instance_item::cfg_extcmd_delay_play, nullptr, "0"},
    {"as-run-log", 0, nullptr, &instance_item::cfg_asrun_log, ""},
    {"metrics-file", 0, nullptr, &instance_item::cfg_metrics_file, ""},
    {"switch-fault-grace", 0, &instance_item::cfg_switch_fault_grace, nullptr, "500"},
    {"ts-video-bitrate", 0, &instance_item::cfg_ts_video_bitrate, nullptr, "8000"},
    {"ts-audio-bitrate", 0, &instance_item::cfg_ts_audio_bitrate, nullptr, "256"},
    {"ts-mux-rate", 0, &instance_item::cfg_ts_mux_rate, nullptr, "0"},
    {"control-socket", 0, nullptr, &instance_item::cfg_control_socket, "/run/korvane/%d.sock"},
};

/* Every option's field in prg, as text, in the order of every_option. */
static std::vector<std::string> option_fields()
{
    // The fields are read from prg at the moment of the call, through the member pointers, so each
    // call is a fresh snapshot of the settings.
    std::vector<std::string> fields;
    for (const option_case& o : every_option)
        fields.push_back(o.number ? std::to_string(prg.*o.number) : std::string(prg.*o.text));
    return fields;
}

/* Each option, in each of its forms, sets its own field and leaves every
 * other one at its default. */
TEST_F(CommandLine, EveryOptionSetsItsOwnFieldAndNoOther)
{
    // The table's defaults are first compared with what set_defaults stored. Only then can they
    // serve below as the expected value of the fields that an option must leave alone.
    std::vector<std::string> defaults;
    for (const option_case& o : every_option)
        defaults.push_back(o.value);
    EXPECT_EQ(option_fields(), defaults);

    for (size_t i = 0; i < sizeof every_option / sizeof every_option[0]; i++) {
        const option_case& o = every_option[i];
        std::string name = std::string("--") + o.name;
        // Each row gets a value of its own, so a value stored in the wrong field shows up:
        // dv-ringbuffers, at index 1, gets 1001 and cache-buffer-length, at index 8, gets 1008.
        // That 1001 is far above the 10 that check_settings allows does not matter, because
        // parsing alone does not apply an option's limits.
        std::string value = o.number ? std::to_string(1000 + i) : "/srv/" + std::string(o.name);
        // Long options are tried with the value after an equals sign and as a separate word. A
        // short form adds two more, so dv-ringbuffers is also given as "-r 1001" and as "-r1001".
        std::vector<std::vector<std::string>> forms = {{name + "=" + value}, {name, value}};
        if (o.short_form) {
            forms.push_back({std::string("-") + o.short_form, value});
            forms.push_back({std::string("-") + o.short_form + value});
        }
        std::vector<std::string> expected = defaults;
        // Only slot i differs from the defaults. Comparing the whole list then checks in one step
        // that the option reached its field and touched no other one in the table.
        expected[i] = value;
        for (const auto& form : forms) {
            // Without a reset here, a form that stored nothing would still pass on the value left
            // by the form before it.
            set_defaults(&prg);
            std::string out;
            EXPECT_EQ(parse(form, &out), CMDLINE_OK) << form[0];
            EXPECT_EQ(out, "") << form[0];
            EXPECT_EQ(option_fields(), expected) << form[0];
        }
    }
}

/* The usage text's lines as the program has always printed them (through
 * --help), kept in a file. */
static std::string recorded_usage()
{
    // Without KV_SOURCE_DIR the path is relative to the working directory, so the test then has to
    // run from a directory directly below the source tree's root.
    const char* source = getenv("KV_SOURCE_DIR");
    std::vector<unsigned char> bytes = read_file(std::string(source ? source : "..") + "/tests/data/usage.txt");
    return std::string(bytes.begin(), bytes.end());
}

// Calls usage directly, which gives the reference that the output of --help and of a wrong option
// is compared with.
static std::string printed_usage()
{
    testing::internal::CaptureStdout();
    usage();
    return testing::internal::GetCapturedStdout();
}

/* The usage text starts with the recorded lines to the byte, with the
 * built-in defaults whatever the command line set before --help; and every
 * option it names has its case in every_option. */
TEST_F(CommandLine, UsageTextIsTheRecordedOne)
{
    const std::string recorded = recorded_usage();
    // An empty recording would make the next comparison pass whatever usage prints, since the
    // first zero characters of any text are equal to it.
    ASSERT_FALSE(recorded.empty());
    const std::string usage_text = printed_usage();
    // Only as many characters as were recorded are compared, so lines added after them need no new
    // recording, while a change within them fails.
    EXPECT_EQ(usage_text.substr(0, recorded.size()), recorded);

    std::string out, err;
    EXPECT_EQ(parse({"--video-path=/elsewhere", "-r", "7", "--log-no=2", "--help"}, &out, &err), CMDLINE_HELP);
    EXPECT_EQ(out, usage_text);
    EXPECT_EQ(err, "");
    // A wrong option prints the usage text on standard output and the reason on standard error.
    // The first error line has getopt_long's wording and starts with argv[0]; the second is the
    // program's own.
    EXPECT_EQ(parse({"--switch-in-delay=5", "--bogus"}, &out, &err), CMDLINE_ERROR);
    EXPECT_EQ(out, usage_text);
    EXPECT_EQ(err, "korvane: unrecognized option '--bogus'\nERROR: Incorrect argument!\n");

    // Each option line starts with a tab and two dashes, and its name runs up to an equals sign or
    // a tab. With the match at 0 in "--log-no=" after its tab, the name starts at 3 and the equals
    // sign is at 9, so 9 - 3 = 6 characters are taken: "log-no". The next search starts one
    // character further on.
    for (size_t at = usage_text.find("\t--"); at != std::string::npos; at = usage_text.find("\t--", at + 1)) {
        std::string name = usage_text.substr(at + 3, usage_text.find_first_of("=\t", at + 3) - at - 3);
        // help has no field in prg to set, so it is accepted without a row in every_option.
        bool found = name == "help";
        for (const option_case& o : every_option)
            found = found || name == o.name;
        EXPECT_TRUE(found) << name;
    }
}

/* --help lists every row of the option table, each once, with its value
 * and a description, and then the device forms: an option added to the
 * table cannot be left out. */
TEST_F(CommandLine, HelpListsEveryOptionOfTheTable)
{
    const std::string text = printed_usage();
    std::vector<std::string> lines;
    // Only text that ends in a newline becomes a line; a last piece without one would be dropped.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    // Counts the rows while walking the table, which ends where option_name gives null. The count
    // is used again below for the number of option lines and the place of the device heading.
    size_t rows = 0;
    for (; option_name(rows); rows++) {
        const std::string name = option_name(rows);
        int listed = 0;
        for (const std::string& line : lines) {
            // The character after the name is part of the match, because one name can begin
            // another: without it, blocks-file would also be found on the line of blocks-file-aux
            // and be counted twice.
            if (line.rfind("\t--" + name + "=", 0) != 0 && line.rfind("\t--" + name + "\t", 0) != 0)
                continue;
            listed++;
            // The search starts at 1 to pass over the tab that indents the line, so this finds the
            // tab between the option and its description.
            size_t tab = line.find('\t', 1);
            ASSERT_NE(tab, std::string::npos) << line;
            // Asks for at least ten characters after the tab: with the tab at position 12 the line
            // must be 23 or longer, which leaves positions 13 to 22.
            EXPECT_GT(line.size(), tab + 10) << "a description: " << line;
        }
        EXPECT_EQ(listed, 1) << "--" << name;
    }
    // With an empty table the loop above would check nothing and pass, so a lower bound on the
    // rows is needed.
    EXPECT_GE(rows, 20u);
    // The loop has shown that each row has one line. Equal totals now show the reverse, that no
    // option line is printed for something that is not in the table.
    EXPECT_EQ((size_t)std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("\t--", 0) == 0; }),
              rows);
    /* every option of every_option is a row of the table */
    for (const option_case& o : every_option) {
        bool found = false;
        for (size_t i = 0; option_name(i); i++)
            found = found || std::string(option_name(i)) == o.name;
        EXPECT_TRUE(found) << o.name;
    }
    auto devices = std::find(lines.begin(), lines.end(), "devices (--dv-dev-name=):");
    ASSERT_NE(devices, lines.end()) << text;
    // The heading's index is the number of lines before it. The usage line and the "args:" line
    // come first as well, so with 24 rows listed before it the index is at least 26.
    EXPECT_GT(devices - lines.begin(), (long)rows) << "after the options";
    std::vector<std::string> forms;
    // Takes each line after the heading up to its second tab, or whole if it has none. As the loop
    // runs to the end of the text, a line added after the device forms would fail the comparison
    // too.
    for (auto it = devices + 1; it != lines.end(); ++it)
        forms.push_back(it->substr(0, it->find('\t', 1)));
    EXPECT_EQ(forms, (std::vector<std::string>{"\tfw:N[:CHANNEL]", "\tfile:PATH", "\tudp://HOST:PORT[?OPTIONS]",
                                                "\tsrt://HOST:PORT[?OPTIONS]", "\t/dev/dv1394/N"}));
}

/* A word that is not an option is refused with its own line on standard
 * error, every such word, whatever options come with it; nothing goes to
 * standard output. */
TEST_F(CommandLine, StrayWordsAreRefused)
{
    // refused is the complete standard error of the case, so two stray words need two lines, in
    // the order in which they were given.
    const struct {
        std::vector<std::string> args;
        const char* refused;
    } cases[] = {
        {{"stray"}, "ERROR: 'stray' is not an option (options are --name=value, see --help)\n"},
        {{"stray", "--log-no=2", "words"},
         "ERROR: 'stray' is not an option (options are --name=value, see --help)\n"
         "ERROR: 'words' is not an option (options are --name=value, see --help)\n"},
        /* a value given twice: the first is the option's, the second is stray */
        {{"--video-path", "/srv/a", "/srv/b"}, "ERROR: '/srv/b' is not an option (options are --name=value, see --help)\n"},
        /* after "--" every word is a word */
        {{"--", "--log-no=2"}, "ERROR: '--log-no=2' is not an option (options are --name=value, see --help)\n"},
        {{"video-path=/srv"}, "ERROR: 'video-path=/srv' is not an option (options are --name=value, see --help)\n"},
    };
    for (const auto& c : cases) {
        set_defaults(&prg);
        std::string out, err;
        EXPECT_EQ(parse(c.args, &out, &err), CMDLINE_ERROR) << c.args[0];
        EXPECT_EQ(err, c.refused) << c.args[0];
        // This differs from an unknown option, which returns the same CMDLINE_ERROR but prints the
        // usage text on standard output.
        EXPECT_EQ(out, "") << c.args[0];
    }
}

/* A refusal goes to syslog at LOG_ERR as well as to standard error, so a
 * service's journal and log files hold the reason. */
static std::vector<std::pair<int, std::string>> sunk;
// A plain function carries no state, so what it receives is gathered in the file-level sunk. The
// text is copied into a string and stays valid after the call.
static void sink(int priority, const char* text)
{
    sunk.emplace_back(priority, text);
}

TEST_F(CommandLine, RefusalsAreLoggedAtErrAsWellAsPrinted)
{
    // sunk outlives the test, so a repeated run in the same process would otherwise count the
    // entries of the run before.
    sunk.clear();
    log_set_sink(sink);
    std::string out, err;
    // A value of 1 is a good number for the parser, so nothing is refused yet; the refusal comes
    // from check_settings below.
    EXPECT_EQ(parse({"--dv-ringbuffers=1"}, &out, &err), CMDLINE_OK);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_settings(&prg), 0);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(parse({"--bogus-too"}, nullptr, nullptr), CMDLINE_ERROR);
    // The sink is taken out before the assertions, because ASSERT_EQ leaves the test when it fails
    // and the sink would then stay in place for later tests.
    log_set_sink(nullptr);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "ERROR: --dv-ringbuffers=1 is out of range (2 to 10)\n");
    // One entry comes from check_settings and one from the unknown option. getopt_long's own line
    // is printed but does not reach the sink. The size is asserted so that the two index accesses
    // below stay within the vector.
    ASSERT_EQ(sunk.size(), 2u);
    // The logged text has neither the "ERROR: " in front nor the newline that the printed line
    // has.
    EXPECT_EQ(sunk[0], std::make_pair((int)LOG_ERR, std::string("--dv-ringbuffers=1 is out of range (2 to 10)")));
    EXPECT_EQ(sunk[1], std::make_pair((int)LOG_ERR, std::string("Incorrect argument!")));
}

TEST_F(CommandLine, OptionTable)
{
    // Far longer than the field. The stored path keeps the first 1023 characters and the result is
    // still CMDLINE_OK: too long a text is cut, not refused.
    const std::string long_path(2000, 'v');
    // Parsing takes the leading number and ignores what follows it, so "  -12xyz" gives -12 and
    // "abc" gives 0, both with CMDLINE_OK. Whether the option can work with such a value is left
    // to check_settings.
    const struct {
        std::vector<std::string> args;
        int rc;
        // Null when only the result and the printed text are checked. Some names stand for several
        // fields, joined with slashes: "40/60" shows that the in and out delays were not swapped.
        const char* field; /* which field to look at */
        std::string expect;
    } cases[] = {
        {{"-d", "/dev/dv1394/0", "-r", "5"}, CMDLINE_OK, "dv", "/dev/dv1394/0"},
        {{"-d", "/dev/dv1394/0", "-r", "5"}, CMDLINE_OK, "ring", "5"},
        {{"--dv-ringbuffers=7"}, CMDLINE_OK, "ring", "7"},
        {{"--dv-ringbuffers", "8"}, CMDLINE_OK, "ring", "8"},
        {{"--dv-ring=9"}, CMDLINE_OK, "ring", "9"},                /* unambiguous prefix */
        {{"--cache-buffer-length=  -12xyz"}, CMDLINE_OK, "cache", "-12"}, /* atol */
        {{"--cache-buffer-length=abc"}, CMDLINE_OK, "cache", "0"},
        {{"--instance-no=3", "--instance-no=4"}, CMDLINE_OK, "instance", "4"}, /* later wins */
        {{"--video-path=" + long_path}, CMDLINE_OK, "video", long_path.substr(0, 1023)},
        {{"--switch-in-delay=40", "--switch-out-delay=60"}, CMDLINE_OK, "delays", "40/60"},
        {{"--extcmd-delay-play=7", "--extcmd-delay-stop=9"}, CMDLINE_OK, "extdelays", "7/9"},
        {{"--blocks-file=a", "--blocks-file-aux=b"}, CMDLINE_OK, "files", "a/b"},
        {{"--switcher-dev-name=s", "--extcmd-dev-name=e"}, CMDLINE_OK, "serial", "s/e"},
        {{"--remember-played-block=1", "--reload-interval=3", "--display-refresh=2"}, CMDLINE_OK, "misc", "1/3/2"},
        {{"--help"}, CMDLINE_HELP, nullptr, ""},
        {{"-h"}, CMDLINE_HELP, nullptr, ""},
        {{"--no-such-option"}, CMDLINE_ERROR, nullptr, ""},
        {{"-i", "5"}, CMDLINE_ERROR, nullptr, ""}, /* long-only options have no short form */
        {{"--video-path"}, CMDLINE_ERROR, nullptr, ""},
        {{"--blocks"}, CMDLINE_ERROR, nullptr, ""}, /* ambiguous prefix */
    };
    for (const auto& c : cases) {
        set_defaults(&prg);
        std::string out, err;
        int rc = parse(c.args, &out, &err);
        // Cut to 40 characters so that the 2000-character path does not fill the failure messages.
        std::string label = c.args.empty() ? "" : c.args[0].substr(0, 40);
        EXPECT_EQ(rc, c.rc) << label;
        if (c.rc == CMDLINE_ERROR) {
            EXPECT_EQ(out.rfind("Usage: korvane <args>\n", 0), 0u) << label;
            // Searched for and not compared whole, because a line about the option itself can come
            // before it.
            EXPECT_NE(err.find("ERROR: Incorrect argument!\n"), std::string::npos) << label;
        }
        if (c.rc == CMDLINE_HELP) {
            EXPECT_EQ(out.rfind("Usage: korvane <args>\nargs:\n", 0), 0u) << label;
        }
        // Must come before the next line, which builds a string from field and cannot take null.
        if (!c.field)
            continue;
        std::string f = c.field, got;
        if (f == "dv") got = prg.cfg_dv_dev_name;
        else if (f == "ring") got = std::to_string(prg.cfg_dv_ringbuffers);
        else if (f == "cache") got = std::to_string(prg.cfg_cache_buffer_length);
        else if (f == "instance") got = std::to_string(prg.cfg_instance_no);
        else if (f == "video") got = prg.cfg_video_path;
        else if (f == "log") got = std::to_string(prg.cfg_log_no);
        else if (f == "delays") got = std::to_string(prg.cfg_statectl_in_delay) + "/" + std::to_string(prg.cfg_statectl_out_delay);
        else if (f == "extdelays") got = std::to_string(prg.cfg_extcmd_delay_play) + "/" + std::to_string(prg.cfg_extcmd_delay_stop);
        else if (f == "files") got = std::string(prg.cfg_blocks_file) + "/" + prg.cfg_blocks_file_aux;
        else if (f == "serial") got = std::string(prg.cfg_switcher_dev_name) + "/" + prg.cfg_extcmd_dev_name;
        else if (f == "misc") got = std::to_string(prg.cfg_remember_played_block) + "/" + std::to_string(prg.cfg_reload_interval) + "/" + std::to_string(prg.cfg_display_refresh);
        EXPECT_EQ(got, c.expect) << label;
    }
}

// These words parse well and are refused only by check_settings, which is a separate step after
// parsing. The limits are tried from both sides: --dv-ringbuffers is refused at 1 and 11 and
// accepted at 2 and 10.
TEST_F(CommandLine, UnusableValuesAreRefusedNamingOptionAndValue)
{
    // The stream options are checked even while the device is the default DV one, as the cases
    // with only a --ts- option show. An audio rate of 385 gets the range message, while 100 lies
    // within 64 to 384 and is refused for not being in the list. The 9181 in the mux rate message
    // goes with the default bitrates, whose plain sum is 8000 + 256 = 8256, so it has to be looked
    // at again when those defaults change.
    const struct {
        std::vector<std::string> args;
        const char* message; /* the whole refusal; empty: accepted */
    } cases[] = {
        {{"--cache-buffer-length=2", "--dv-ringbuffers=2"}, ""},
        {{"--dv-ringbuffers=10", "--switch-in-delay=0"}, ""},
        {{"--cache-buffer-length=2147483647"}, ""},
        {{"--cache-buffer-length=1"}, "ERROR: --cache-buffer-length=1 is too small (at least 2 frames)\n"},
        {{"--cache-buffer-length=-5"}, "ERROR: --cache-buffer-length=-5 is too small (at least 2 frames)\n"},
        {{"--dv-ringbuffers=0"}, "ERROR: --dv-ringbuffers=0 is out of range (2 to 10)\n"},
        {{"--dv-ringbuffers=1"}, "ERROR: --dv-ringbuffers=1 is out of range (2 to 10)\n"},
        {{"--dv-ringbuffers=11"}, "ERROR: --dv-ringbuffers=11 is out of range (2 to 10)\n"},
        {{"--switch-in-delay=-1"}, "ERROR: --switch-in-delay=-1 is negative (milliseconds, 0 or more)\n"},
        {{"--switch-out-delay=-1"}, "ERROR: --switch-out-delay=-1 is negative (milliseconds, 0 or more)\n"},
        {{"--extcmd-delay-play=-100"}, "ERROR: --extcmd-delay-play=-100 is negative (milliseconds, 0 or more)\n"},
        {{"--extcmd-delay-stop=-2"}, "ERROR: --extcmd-delay-stop=-2 is negative (milliseconds, 0 or more)\n"},
        {{"--switch-out-delay=0", "--extcmd-delay-play=0", "--extcmd-delay-stop=0"}, ""},
        {{"--video-path="}, "ERROR: --video-path= is empty (the directory of the clips)\n"},
        {{"--video-path=/srv/clips"}, ""},
        {{"--dv-dev-name=fw:x"},
         "ERROR: --dv-dev-name=fw:x is not a FireWire device (fw:CARD or fw:CARD:CHANNEL, channel 0 to 63)\n"},
        {{"--dv-dev-name=fw:0:63"}, ""},
        {{"--dv-dev-name=udp://239.0.0.1:5000?ttl=2", "--ts-video-bitrate=15000", "--ts-audio-bitrate=384"}, ""},
        {{"--dv-dev-name=srt://:9000?mode=listener&passphrase=0123456789", "--ts-mux-rate=10000"}, ""},
        {{"--dv-dev-name=rtp://h:5000"},
         "ERROR: --dv-dev-name=rtp://h:5000 is not an IP output: unknown scheme 'rtp://' (udp:// or srt://)\n"},
        {{"--dv-dev-name=udp://h:0"},
         "ERROR: --dv-dev-name=udp://h:0 is not an IP output: port '0' out of range (1 to 65535)\n"},
        {{"--ts-video-bitrate=999"}, "ERROR: --ts-video-bitrate=999 is out of range (1000 to 15000)\n"},
        {{"--ts-audio-bitrate=385"}, "ERROR: --ts-audio-bitrate=385 is out of range (64 to 384)\n"},
        {{"--ts-audio-bitrate=100"},
         "ERROR: --ts-audio-bitrate=100 is not a Layer II rate (64, 80, 96, 112, 128, 160, 192, 224, 256, 320 or 384 "
         "kbit/s)\n"},
        {{"--ts-mux-rate=100001"}, "ERROR: --ts-mux-rate=100001 is out of range (0 to 100000)\n"},
        {{"--ts-mux-rate=9000"},
         "ERROR: --ts-mux-rate=9000 is too small for the streams (at least 9181 kbit/s, or 0)\n"},
        /* options without a range take any number */
        {{"--reload-interval=-2147483648", "--display-refresh=0", "--instance-no=2147483647"}, ""},
        {{"--log-no=-1", "--remember-played-block=7"}, ""},
    };
    for (const auto& c : cases) {
        set_defaults(&prg);
        ASSERT_EQ(parse(c.args), CMDLINE_OK);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int ok = check_settings(&prg);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::string out = testing::internal::GetCapturedStderr();
        // An empty message starts with its terminating zero and so means accepted: check_settings
        // must return 1, otherwise 0.
        EXPECT_EQ(ok, *c.message ? 0 : 1) << c.args[0];
        // Compared whole, so a second refusal for another option would fail the case as well.
        EXPECT_EQ(out, c.message) << c.args[0];
    }
}

/* Every refused value is named, not only the first one (in no set order). */
TEST_F(CommandLine, EveryUnusableValueIsRefusedInOneCheck)
{
    // Listed in sorted order, because the printed lines are sorted before the comparison; a new
    // entry has to go in its sorted place and not at the end.
    std::vector<std::string> expected = {
        "ERROR: --cache-buffer-length=0 is too small (at least 2 frames)",
        "ERROR: --dv-dev-name=fw:1:64 is not a FireWire device (fw:CARD or fw:CARD:CHANNEL, channel 0 to 63)",
        "ERROR: --dv-ringbuffers=1 is out of range (2 to 10)",
        "ERROR: --extcmd-delay-play=-6 is negative (milliseconds, 0 or more)",
        "ERROR: --extcmd-delay-stop=-5 is negative (milliseconds, 0 or more)",
        "ERROR: --switch-in-delay=-3 is negative (milliseconds, 0 or more)",
        "ERROR: --switch-out-delay=-4 is negative (milliseconds, 0 or more)",
        "ERROR: --video-path= is empty (the directory of the clips)",
    };
    ASSERT_EQ(parse({"--dv-ringbuffers=1", "--switch-in-delay=-3", "--switch-out-delay=-4", "--cache-buffer-length=0",
                     "--extcmd-delay-stop=-5", "--extcmd-delay-play=-6", "--dv-dev-name=fw:1:64", "--video-path="}),
              CMDLINE_OK);
    testing::internal::CaptureStderr();
    // One call has to report the eight values together, so the check cannot return at the first
    // bad one.
    EXPECT_EQ(check_settings(&prg), 0);
    std::string out = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    // Sorting makes the test independent of the order in which the checks run.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected) << out;
}

/* A number that does not fit its field is refused, not cut into another
 * number (4294967298 would run as 2); the edges of the range are taken. */
TEST_F(CommandLine, NumbersOutsideTheFieldRangeAreRefused)
{
    const struct {
        const char* arg;
        int rc;
        const char* field; /* "cache" or "in": the value read */
        // Wider than the int fields, so both ends of their range can be written and compared
        // without overflow.
        long long value;
    } cases[] = {
        {"--cache-buffer-length=4294967298", CMDLINE_ERROR, nullptr, 0},
        {"--switch-in-delay=4294967296", CMDLINE_ERROR, nullptr, 0},
        {"--switch-in-delay=-2147483649", CMDLINE_ERROR, nullptr, 0},
        {"--dv-ringbuffers=99999999999999999999999", CMDLINE_ERROR, nullptr, 0},
        {"-r", CMDLINE_ERROR, nullptr, 0}, /* -r 18446744073709551617, below */
        {"--cache-buffer-length=2147483647", CMDLINE_OK, "cache", 2147483647},
        {"--switch-in-delay=-2147483648", CMDLINE_OK, "in", -2147483648LL},
        {"--switch-in-delay= 250ms", CMDLINE_OK, "in", 250},
    };
    for (const auto& c : cases) {
        set_defaults(&prg);
        std::vector<std::string> args{c.arg};
        // The short form takes its number as a separate word. This one is 2 to the power of 64
        // plus 1, which would wrap to 1 in 64 bits, so the overflow must be noticed while the
        // digits are read.
        if (std::string(c.arg) == "-r")
            args.push_back("18446744073709551617");
        std::string printed, out;
        EXPECT_EQ(parse(args, &printed, &out), c.rc) << c.arg;
        // A number out of range returns CMDLINE_ERROR without the usage text, unlike an unknown
        // option.
        EXPECT_EQ(printed, "") << c.arg;
        if (c.rc == CMDLINE_ERROR) {
            std::string value = args.size() > 1 ? args[1] : std::string(c.arg).substr(std::string(c.arg).find('=') + 1);
            // The refusal names the long option even when the short one was typed, so "-r" is
            // expected back as "--dv-ringbuffers".
            std::string name = args.size() > 1 ? "--dv-ringbuffers" : std::string(c.arg).substr(0, std::string(c.arg).find('='));
            EXPECT_EQ(out, "ERROR: " + name + "=" + value + " is out of range (-2147483648 to 2147483647)\n");
        } else {
            EXPECT_EQ(out, "");
            // The parser accepts -2147483648 as a delay because it fits the field; that a delay
            // may not be negative is a rule of check_settings, which is not called here.
            EXPECT_EQ(std::string(c.field) == "cache" ? prg.cfg_cache_buffer_length : prg.cfg_statectl_in_delay,
                      c.value);
        }
    }
}

// Numbers 0 to 7 select the local facility of the same number and others fall back to LOG_LOCAL0,
// as 8 and -1 show just outside both ends. The fallback is needed because check_settings accepts
// any --log-no, including -1.
TEST(LogFacility, ByLogNumber)
{
    EXPECT_EQ(log_facility_for(6), LOG_LOCAL6);
    EXPECT_EQ(log_facility_for(2), LOG_LOCAL2);
    EXPECT_EQ(log_facility_for(0), LOG_LOCAL0);
    EXPECT_EQ(log_facility_for(7), LOG_LOCAL7);
    EXPECT_EQ(log_facility_for(8), LOG_LOCAL0);
    EXPECT_EQ(log_facility_for(-1), LOG_LOCAL0);
}
