// The option table behind every fota-sim subcommand: spellings of a value,
// operands among options, "--", and the help made from the same rows.
#include "cli_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Collects what the option callbacks are handed. The values are kept in lists, so a repeated
// option and an empty value both stay visible: "-oa" then "-qo b" must leave {"a", "b"}.
struct Seen {
    std::vector<std::string> output, tags;
    bool quiet = false;
};

// The callbacks hold a reference to s, so the Seen must outlive both the table and the parse. A
// short name of 0 leaves only the long spelling, and a null value name marks an option that takes
// no value. "tag" is on purpose the start of "tagline": the tests for ambiguity and for exact
// names rest on that pair.
std::vector<sim::Option> rows(Seen& s) {
    return {
        {"output", 'o', "FILE", "where it goes", [&s](const std::string& v) { s.output.push_back(v); }},
        {"quiet", 'q', nullptr, "say less", [&s](const std::string&) { s.quiet = true; }},
        {"tag", 0, "WORD", "a tag (repeatable)", [&s](const std::string& v) { s.tags.push_back(v); }},
        {"tagline", 0, "TEXT", "a long name that starts as another", [](const std::string&) {}},
    };
}

TEST(CliArgs, ValuesInEverySpellingAndOperandsAnywhere) {
    // In "-qo b", q takes no value, so the same word goes on with o, whose value is then the next
    // word. "--out" is a shortened "--output", and "--output=" counts as given with an empty
    // value, not as missing one.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> output, positional, after;
        bool quiet, dashes;
    } cases[] = {
        {{"--output=a", "DIR"}, {"a"}, {"DIR"}, {}, false, false},
        {{"DIR", "--output", "a"}, {"a"}, {"DIR"}, {}, false, false},
        {{"-o", "a", "-q", "X", "Y"}, {"a"}, {"X", "Y"}, {}, true, false},
        {{"-oa", "-qo", "b"}, {"a", "b"}, {}, {}, true, false},
        {{"--out=a", "--output=", "DIR"}, {"a", ""}, {"DIR"}, {}, false, false},
        // After "--" nothing is an option, not even a second "--".
        {{"DIR", "--", "-o", "x", "--", "--quiet"}, {}, {"DIR"}, {"-o", "x", "--", "--quiet"}, false, true},
        {{"--"}, {}, {}, {}, false, true},
    };
    for (const auto& c : cases) {
        Seen s;
        sim::CommandLine cl = sim::parse_command_line(rows(s), c.args);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(s.output, c.output) << what;
        EXPECT_EQ(cl.positional, c.positional) << what;
        EXPECT_EQ(cl.after_dashes, c.after) << what;
        EXPECT_EQ(s.quiet, c.quiet) << what;
        EXPECT_EQ(cl.dashes, c.dashes) << what;
        EXPECT_FALSE(cl.help) << what;
    }
}

TEST(CliArgs, EachMistakeIsNamed) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--output"}, "--output needs a value (FILE)"},
        {{"DIR", "-o"}, "-o needs a value (FILE)"},
        {{"--quiet=yes"}, "--quiet takes no value"},
        {{"--loud"}, "unknown option '--loud'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--ta=x"}, "ambiguous option '--ta=x' (--tag, --tagline)"},
    };
    // The whole message is compared, so a change of wording in the parser has to be made here too.
    // Only sim::Usage is caught; another exception type fails the test.
    for (const auto& c : cases) {
        Seen s;
        try {
            sim::parse_command_line(rows(s), c.args);
            ADD_FAILURE() << "accepted " << ::testing::PrintToString(c.args);
        } catch (const sim::Usage& e) {
            EXPECT_EQ(std::string(e.what()), c.says);
        }
    }
    // An exact name is never ambiguous with a longer one.
    Seen s;
    // "--tag" also begins "--tagline", yet it is taken, while "--ta" above fits both names and is
    // refused.
    sim::parse_command_line(rows(s), {"--tag=x"});
    EXPECT_EQ(s.tags, std::vector<std::string>{"x"});
}

TEST(CliArgs, HelpStopsTheParseAndListsEveryRow) {
    Seen s;
    // "--loud" is no row of the table and would throw if it were reached, so a normal return shows
    // that nothing after --help is read.
    sim::CommandLine cl = sim::parse_command_line(rows(s), {"-q", "--help", "--loud"});
    EXPECT_TRUE(cl.help);
    EXPECT_TRUE(s.quiet);  // what came before it was taken
    // The -h row of the expected text is not in rows(); help_text adds it after the given ones.
    std::string help = sim::help_text("usage: t [OPTIONS]", "About it.\n", rows(s), "Exit status: 0.\n");
    EXPECT_EQ(help,
              "usage: t [OPTIONS]\n"
              "\n"
              "About it.\n"
              "\n"
              "Options:\n"
              "  -o, --output FILE         where it goes\n"
              "  -q, --quiet               say less\n"
              "      --tag WORD            a tag (repeatable)\n"
              "      --tagline TEXT        a long name that starts as another\n"
              "  -h, --help                this help\n"
              "\n"
              "Exit status: 0.\n");
}

TEST(CliArgs, NumbersAndSecondsRefuseWhatIsNotOne) {
    EXPECT_EQ(sim::number("42", "count"), 42u);
    EXPECT_DOUBLE_EQ(sim::seconds("0.25", "timeout"), 0.25);
    // The last value has more digits than a 64-bit number can hold, so overflow must be refused
    // and not wrapped or clamped.
    for (const char* bad : {"", "-1", "4x", "99999999999999999999999"})
        EXPECT_THROW(sim::number(bad, "count"), sim::Usage) << bad;
    // strtod and its kin read "inf" and "nan" as valid numbers, so a refusal has to look at the
    // result too, not just at where the parse ended.
    for (const char* bad : {"", "-1", "soon", "inf", "nan"})
        EXPECT_THROW(sim::seconds(bad, "timeout"), sim::Usage) << bad;
}

}  // namespace
