// The common options, the options help and the frame of a tool's main routine (with Light-Save).

#include <filesystem>

#include "tests/fakes/fake_frames.h"
#include "tests/unit/unit_support.h"
#include "tools/lightsave/lightsave.h"

namespace {

// The help text is kept in three pieces because the -s line sits between the debug lines and the
// -ne line and appears just where that option is offered. The tests join the pieces with or
// without it, so the order of the lines is checked too.
const std::string help_lines_before_s =
    "options:\n"
    "  -d ......... debug option (print getting/putting chars)\n"
    "  -d2 ........ debug option (print chars and tracing)\n";
const std::string help_line_s = "  -s ......... slow option (wait one echo by one putting)\n";
const std::string help_line_ne = "  -ne ........ no echoback option (for IBM thinkpad)\n";

// One command line and what parse_options must make of it: offered goes into slow_option_offered
// before the call, left holds the words that must remain after the name, and the last three fields
// are the expected values of debug_level, echo_enabled and slow_mode.
struct option_case {
    std::vector<std::string> words;  // element 0 included
    int16_t offered;
    std::vector<std::string> left;
    int16_t debug;
    int16_t echo;
    int16_t slow;
};

using options_test = link_test;

TEST_F(options_test, parse_options_applies_and_removes_whole_matches_only) {
    // A later debug option replaces an earlier one: -d2 then -d ends at level 1, -d then -d2 at
    // level 2. Matching is by whole word and case, so -dx, -ned and -NE stay in place as ordinary
    // words, as does -s when it is not offered.
    const option_case cases[] = {
        {{"t"}, 0, {}, 0, 1, 0},
        {{"t", "f"}, 0, {"f"}, 0, 1, 0},
        {{"t", "-d", "f"}, 0, {"f"}, 1, 1, 0},
        {{"t", "-d2", "-d", "f"}, 0, {"f"}, 1, 1, 0},
        {{"t", "-d", "-d2", "f"}, 0, {"f"}, 2, 1, 0},
        {{"t", "-ne", "-d", "f"}, 0, {"f"}, 1, 0, 0},
        {{"t", "-d", "-ne", "f"}, 0, {"f"}, 1, 0, 0},
        {{"t", "f", "-ne"}, 0, {"f"}, 0, 0, 0},
        {{"t", "-d", "-d"}, 0, {}, 1, 1, 0},
        {{"t", "-s", "f"}, 1, {"f"}, 0, 1, 1},
        {{"t", "-s", "f"}, 0, {"-s", "f"}, 0, 1, 0},
        {{"t", "-D", "f"}, 1, {"-D", "f"}, 0, 1, 0},
        {{"t", "-dx", "f"}, 1, {"-dx", "f"}, 0, 1, 0},
        {{"t", "-d3", "f"}, 1, {"-d3", "f"}, 0, 1, 0},
        {{"t", "-ned", "f"}, 1, {"-ned", "f"}, 0, 1, 0},
        {{"t", "-d2x", "-sx", "-nex", "-", "", "f"},
         1,
         {"-d2x", "-sx", "-nex", "-", "", "f"},
         0,
         1,
         0},
        {{"t", "-S", "-NE", "-w", "f"}, 1, {"-S", "-NE", "-w", "f"}, 0, 1, 0},
        {{"t", "a", "-d", "b", "-ne", "c", "-s"}, 1, {"a", "b", "c"}, 1, 0, 1},
        {{"t", "-x"}, 0, {"-x"}, 0, 1, 0},
    };
    for (const option_case& c : cases) {
        arguments args(c.words);
        SCOPED_TRACE(testing::PrintToString(c.words));
        // The expected values count from these defaults. Without the reset, a row with -ne would
        // leave echo_enabled at 0 and the next row, which expects 1, would fail.
        debug_level = 0;
        echo_enabled = 1;
        slow_mode = 0;
        slow_option_offered = c.offered;
        int16_t count = parse_options(static_cast<int16_t>(args.count()), args.argv());
        // The count includes the name. For t a -d b -ne c -s with -s offered, seven words shrink
        // to t a b c, so the count is 4 and entry 4 must be the null one.
        EXPECT_EQ(count, static_cast<int16_t>(1 + c.left.size()));
        EXPECT_EQ(args.after_name(), c.left);
        EXPECT_EQ(args.argv()[count], nullptr);  // the null entry moved up with the rest
        EXPECT_STREQ(args.argv()[0], "t");
        EXPECT_EQ(debug_level, c.debug);
        EXPECT_EQ(echo_enabled, c.echo);
        EXPECT_EQ(slow_mode, c.slow);
    }
}

// The comparing option is a whole word, and only in the tool that offers it.
TEST_F(options_test, the_compare_option_is_taken_only_where_offered) {
    // Here offered is the option word itself, or null where the tool has no such option, unlike
    // the 0 or 1 of slow_option_offered. A tool that offers --compare therefore leaves --verify in
    // place.
    struct compare_option_case {
        std::vector<std::string> words;
        const char* offered;
        std::vector<std::string> left;
        int16_t compare;
    };
    const compare_option_case cases[] = {
        {{"t", "--compare", "f"}, "--compare", {"f"}, 1},
        {{"t", "f", "--verify", "-d"}, "--verify", {"f"}, 1},
        {{"t", "--compare", "f"}, nullptr, {"--compare", "f"}, 0},
        {{"t", "--verify", "f"}, "--compare", {"--verify", "f"}, 0},
        {{"t", "--compare=f", "-compare", "--Compare"},
         "--compare",
         {"--compare=f", "-compare", "--Compare"},
         0},
    };
    for (const compare_option_case& c : cases) {
        arguments args(c.words);
        SCOPED_TRACE(testing::PrintToString(c.words));
        // The first two rows end with compare_mode at 1, so it is cleared before the next row is
        // judged.
        compare_mode = 0;
        compare_option = c.offered;
        int16_t count = parse_options(static_cast<int16_t>(args.count()), args.argv());
        EXPECT_EQ(args.after_name(), c.left);
        EXPECT_EQ(count, static_cast<int16_t>(1 + c.left.size()));
        EXPECT_EQ(compare_mode, c.compare);
    }
}

TEST_F(options_test, help_request_goes_by_the_first_argument_that_begins_with_a_dash) {
    struct request_case {
        std::vector<std::string> words;
        int16_t asked;
        int16_t at;
    };
    // The position is an index into the words with the name at 0, so t f --help -x gives 2. Words
    // such as ./-h and a-h begin with another character and are passed over, while a lone dash
    // counts as an unknown option. Once a dash word is met, later ones no longer matter: -x before
    // -h is unknown, not help.
    const request_case cases[] = {
        {{"t"}, asked_nothing, 0},
        {{"t", "f", "./-h", "", "a-h"}, asked_nothing, 0},
        {{"t", "-h"}, asked_help, 1},
        {{"t", "f", "--help", "-x"}, asked_help, 2},
        {{"t", "--version", "-h"}, asked_version, 1},
        {{"t", "-x", "-h"}, asked_unknown, 1},
        {{"t", "f", "-"}, asked_unknown, 2},
        {{"t", "--"}, asked_unknown, 1},
        {{"t", "-H"}, asked_unknown, 1},
        {{"t", "--help=x"}, asked_unknown, 1},
        {{"t", "-version"}, asked_unknown, 1},
    };
    for (const request_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        arguments args(c.words);
        int16_t at = 0;
        EXPECT_EQ(help_request(static_cast<int16_t>(args.count()), args.argv(), &at), c.asked);
        EXPECT_EQ(at, c.at);
        // Unlike parse_options, help_request just looks: the words must still be there for the
        // parsing that may follow.
        EXPECT_EQ(args.after_name(),
                  std::vector<std::string>(c.words.begin() + 1, c.words.end()));  // untouched
    }
}

// The flag that lets parse_options take -s also decides whether the help lists it, so the two must
// agree. The help goes to the error stream and leaves standard output empty.
TEST_F(options_test, print_options_lists_s_only_when_offered) {
    slow_option_offered = 0;
    captured without = capture([] { print_options(); });
    EXPECT_EQ(without.err, help_lines_before_s + help_line_ne);
    EXPECT_EQ(without.out, "");
    slow_option_offered = 1;
    captured with = capture([] { print_options(); });
    EXPECT_EQ(with.err, help_lines_before_s + help_line_s + help_line_ne);
}

// The banner line comes first; the copyright text is free but opens with a blank.
void expect_banner_then(const std::string& err, const std::string& rest) {
    const std::string title = "Ombrix Light-Save Ver 1.01 ";
    ASSERT_EQ(err.compare(0, title.size(), title), 0) << err;
    std::size_t end_of_banner = err.find('\n');
    // Without this check a missing line end would go unnoticed here: npos + 1 wraps to 0, and
    // substr would return the whole text as if it followed the banner. A failed ASSERT leaves this
    // helper but not the test that called it.
    ASSERT_NE(end_of_banner, std::string::npos);
    EXPECT_EQ(err.substr(end_of_banner + 1), rest);
}

TEST_F(options_test, wrong_command_line_gives_usage_and_255_before_the_port) {
    // The usage expected here has no -s line, in step with the row below in which -s is refused as
    // unknown.
    const std::string usage =
        "usage: lightsave [options] <filename>\n" + help_lines_before_s + help_line_ne;
    std::string one = temp_path("one");
    std::string two = temp_path("two");
    auto unknown = [](const std::string& named) {
        return "lightsave: " + named + " is not an option; for a file of that name write ./" +
               named + "\n";
    };
    struct wrong_line {
        std::vector<std::string> words;
        std::string before;  // the line before the usage that says what is wrong
    };
    // A bare command gets the usage without a reason, whereas options without a file name get a
    // line saying that the name is missing. Two names are both quoted in the order given.
    const wrong_line lines[] = {
        {{"lightsave"}, ""},
        {{"lightsave", one, two},
         "lightsave: two file names, " + one + " and " + two + "; give one\n"},
        {{"lightsave", "-s", one}, unknown("-s")},  // not offered
        {{"lightsave", "-D", one}, unknown("-D")},
        {{"lightsave", "-d", "-ne"}, "lightsave: no file name given\n"},
    };
    for (const auto& [words, before] : lines) {
        SCOPED_TRACE(testing::PrintToString(words));
        // The start and stop counts below are per run, so the fake's records must be cleared
        // before each row.
        fake_reset();
        arguments args(words);
        int status = 0;
        captured run =
            capture([&] { status = run_tool(lightsave_tool, args.count(), args.argv()); });
        EXPECT_EQ(status, 255);
        expect_banner_then(run.err, before + usage);
        EXPECT_TRUE(fake.opened.empty());
        // A run refused for its command line still makes one stop call for its one start call.
        EXPECT_EQ(fake.stop_calls, 1);
        EXPECT_EQ(fake.start_calls, 1);
        EXPECT_FALSE(std::filesystem::exists(one));  // nor was a file created
    }
}

TEST_F(options_test, a_file_that_cannot_be_created_gives_255_before_the_port) {
    // The folder is missing, so creating the file fails whatever rights the test runs with.
    const std::string name = "/nonexistent-directory/out.bin";
    arguments args({"lightsave", name});
    int status = 0;
    captured run = capture([&] { status = run_tool(lightsave_tool, args.count(), args.argv()); });
    EXPECT_EQ(status, 255);
    // The command line itself was right, so the two lines about the file come straight after the
    // banner and no usage follows.
    expect_banner_then(run.err, "lightsave: cannot create file " + name + "\nlightsave: " + name +
                                    ": No such file or directory\n");
    EXPECT_TRUE(fake.opened.empty());
    EXPECT_EQ(fake.stop_calls, 1);
}

TEST_F(options_test, options_anywhere_are_taken_and_the_run_succeeds) {
    std::string path = temp_path("out");
    // With no other device named, the tool opens IR, which the check of fake.opened below
    // confirms.
    fake.devices["IR"] = fake_device{};
    std::vector<uint8_t> frame = data_frame(0xFFFF, {0x41});
    // The whole frame is queued before the run starts, so no peer has to answer while the tool
    // reads.
    fake_send(frame);
    // Both options stand after the file name, which shows that parsing does not stop at the first
    // plain word.
    arguments args({"lightsave", path, "-ne", "-d"});
    int status = 0;
    captured run = capture([&] { status = run_tool(lightsave_tool, args.count(), args.argv()); });
    EXPECT_EQ(status, 0);
    expect_banner_then(run.err, "");
    // At debug level 1 a received byte is traced on standard output as R and two hex digits, so
    // 0x41 gives "R 41". Each line takes five characters and the terminating null, which fits the
    // buffer of 8. The comparison is exact, so any other output would fail the test.
    std::string reads;
    for (uint8_t byte : frame) {
        char line[8];
        std::snprintf(line, sizeof line, "R %02X\n", byte);
        reads += line;
    }
    EXPECT_EQ(run.out, reads);
    EXPECT_EQ(echo_enabled, 0);
    EXPECT_EQ(debug_level, 1);
    // The trace covers the full frame, but the file must hold just its one data byte.
    EXPECT_EQ(file_bytes(path), std::vector<uint8_t>{0x41});
    EXPECT_EQ(fake.opened, std::vector<std::string>{"IR"});
    EXPECT_EQ(fake.commit_calls, 1);
    EXPECT_EQ(fake.stop_calls, 1);
    // The checks above do not leave the test when they fail, so the file is removed in that case
    // too.
    std::remove(path.c_str());
}

}  // namespace
