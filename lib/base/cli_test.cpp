#include "base/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestro::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small table exercising every kind of option the parser offers.
Command sample(std::map<std::string, std::string, std::less<>> vars = {}) {
  Command cmd("sample", std::make_shared<MapEnvironment>(std::move(vars)));
  cmd.about("A sample").version("1.2.3");
  cmd.add_option({.id = "url",
                  .long_name = "url",
                  .value_name = "URL",
                  .env = "S_URL",
                  .help = "Where to go",
                  .parser = text_parser(),
                  .required = true});
  cmd.add_option({.id = "port",
                  .long_name = "port",
                  .value_name = "PORT",
                  .env = "S_PORT",
                  .help = "Port",
                  .parser = port_parser(),
                  .default_text = "8000"});
  cmd.add_option({.id = "shutdown",
                  .long_name = "shutdown",
                  .value_name = "SHUTDOWN",
                  .env = "S_SHUTDOWN",
                  .help = "Plain flag",
                  .action = Action::SetTrue,
                  .parser = boolean_parser()});
  cmd.add_option({.id = "metrics",
                  .long_name = "metrics",
                  .value_name = "METRICS",
                  .env = "S_METRICS",
                  .help = "Optional value",
                  .parser = boolean_parser(),
                  .default_text = "true",
                  .default_missing_text = "true",
                  .require_equals = true});
  cmd.add_option({.id = "kerb",
                  .long_name = "kerb",
                  .value_name = "KERB",
                  .env = "S_KERB",
                  .parser = boolean_parser(),
                  .default_text = "false",
                  .default_missing_text = "true"});
  cmd.add_option({.id = "hosts",
                  .long_name = "host",
                  .value_name = "HOSTS",
                  .env = "S_HOSTS",
                  .help = "Short",
                  .long_help = "Short.\n\nLonger story.",
                  .action = Action::Append,
                  .parser = text_parser(),
                  .delimiter = ','});
  cmd.add_option({.id = "mode",
                  .long_name = "mode",
                  .value_name = "MODE",
                  .env = "S_MODE",
                  .parser = text_parser()});
  cmd.add_option({.id = "listen",
                  .long_name = "listen",
                  .value_name = "LISTEN",
                  .env = "S_LISTEN",
                  .parser = text_parser(),
                  .default_text = "127.0.0.1",
                  .default_if = {{"mode", "open", "0.0.0.0"}}});
  cmd.add_option({.id = "secret_knob",
                  .long_name = "secret-knob",
                  .value_name = "SECRET_KNOB",
                  .help = "Not shown",
                  .parser = u64_parser(),
                  .default_text = "5",
                  .hidden = true});
  cmd.add_option({.id = "freq",
                  .long_name = "freq",
                  .value_name = "FREQ",
                  .env = "S_FREQ",
                  .parser = u64_parser(),
                  .requires_id = "hosts"});
  cmd.add_group({.id = "Sample", .members = {"url", "port"}});
  return cmd;
}

// Parses `args` plus the required "--url u" against the sample table.
Result<ParseResult> parse_sample(std::vector<std::string> args,
                                 std::map<std::string, std::string, std::less<>> vars = {}) {
  args.insert(args.end(), {"--url", "u"});
  return sample(std::move(vars)).parse(args);
}

Result<ParseResult> parse(const Command& cmd, std::vector<std::string> args) {
  return cmd.parse(args);
}

TEST(CliParse, SourcePrecedenceIsCommandLineThenEnvironmentThenDefault) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    uint16_t port;
    ParseResult::Source source;
  };
  const Case cases[] = {
      {{"--url", "u"}, {}, 8000, ParseResult::Source::Default},
      {{"--url", "u"}, {{"S_PORT", "9"}}, 9, ParseResult::Source::Environment},
      {{"--url", "u", "--port", "7"}, {{"S_PORT", "9"}}, 7, ParseResult::Source::CommandLine},
      {{"--url", "u", "--port=6"}, {}, 6, ParseResult::Source::CommandLine},
      // A bad environment value is never consulted when the command line gives the option.
      {{"--url", "u", "--port", "7"}, {{"S_PORT", "x"}}, 7, ParseResult::Source::CommandLine},
  };
  for (const Case& c : cases) {
    Command cmd = sample(c.env);
    auto r = parse(cmd, c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->source("port"), c.source);
    EXPECT_EQ(r->take_one<uint16_t>("port"), c.port);
  }
}

TEST(CliParse, EnvironmentIsReadWhenTheOptionIsAdded) {
  auto env = std::make_shared<MapEnvironment>(
      std::map<std::string, std::string, std::less<>>{{"S_URL", "from-env"}});
  Command cmd("late", env);
  cmd.add_option({.id = "url",
                  .long_name = "url",
                  .value_name = "URL",
                  .env = "S_URL",
                  .parser = text_parser()});
  *env = MapEnvironment();  // a later change does not reach the built table
  auto r = parse(cmd, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->take_one<std::string>("url"), "from-env");
}

TEST(CliParse, FlagsAndOptionalValues) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    bool shutdown;
    bool metrics;
  };
  const Case cases[] = {
      {{}, {}, false, true},
      {{"--shutdown"}, {}, true, true},
      {{"--metrics"}, {}, false, true},
      {{"--metrics=off"}, {}, false, false},
      {{"--metrics=FALSE"}, {{"S_METRICS", "yes"}}, false, false},
      {{}, {{"S_METRICS", "no"}, {"S_SHUTDOWN", "On"}}, true, false},
      {{}, {{"S_SHUTDOWN", "0"}}, false, true},
  };
  for (const Case& c : cases) {
    auto r = parse_sample(c.args, c.env);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->contains("shutdown"));
    EXPECT_EQ(r->take_one<bool>("shutdown"), c.shutdown);
    EXPECT_EQ(r->take_one<bool>("metrics"), c.metrics);
  }
}

TEST(CliParse, AnOptionalValueWithoutEqualsMayBeTheNextWord) {
  struct Case {
    std::vector<std::string> args;
    bool kerb;
  };
  const Case cases[] = {
      {{"--kerb"}, true},
      {{"--kerb", "false"}, false},
      {{"--kerb=false"}, false},
      {{"--kerb", "--port", "1"}, true},
  };
  for (const Case& c : cases) {
    auto r = parse_sample(c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->take_one<bool>("kerb"), c.kerb);
  }
}

TEST(CliParse, ListsSplitEveryOccurrenceAndIgnoreTheEnvironmentWhenGiven) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::vector<std::string>> hosts;
  };
  const Case cases[] = {
      {{}, {}, std::nullopt},
      {{}, {{"S_HOSTS", "a,b"}}, std::vector<std::string>{"a", "b"}},
      {{"--host", "a", "--host", "b,c"},
       {{"S_HOSTS", "z"}},
       std::vector<std::string>{"a", "b", "c"}},
      {{"--host=,"}, {}, std::vector<std::string>{"", ""}},
  };
  for (const Case& c : cases) {
    auto r = parse_sample(c.args, c.env);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->take_many<std::string>("hosts"), c.hosts);
  }
}

TEST(CliParse, ConditionalDefaultComparesTheGivenTextExactly) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    std::string listen;
  };
  const Case cases[] = {
      {{}, {}, "127.0.0.1"},
      {{"--mode", "open"}, {}, "0.0.0.0"},
      {{}, {{"S_MODE", "open"}}, "0.0.0.0"},
      {{"--mode", "OPEN"}, {}, "127.0.0.1"},
      {{"--mode", "open", "--listen", "10.0.0.5"}, {}, "10.0.0.5"},
      {{}, {{"S_MODE", "open"}, {"S_LISTEN", "10.0.0.6"}}, "10.0.0.6"},
  };
  for (const Case& c : cases) {
    auto r = parse_sample(c.args, c.env);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->take_one<std::string>("listen"), c.listen);
  }
}

TEST(CliParse, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    CliError kind;
    std::string message;
  };
  const Case cases[] = {
      {{},
       {},
       CliError::MissingRequiredArgument,
       "the following required argument was not provided: --url <URL>"},
      {{"--url", "u", "--nope"},
       {},
       CliError::UnknownArgument,
       "unexpected argument '--nope' found"},
      {{"--url", "u", "stray"}, {}, CliError::UnknownArgument, "unexpected argument 'stray' found"},
      {{"--url", "u", "--", "x"}, {}, CliError::UnknownArgument, "unexpected argument 'x' found"},
      // The optional value is only ever attached: the next word is an argument of its own.
      {{"--url", "u", "--metrics", "false"},
       {},
       CliError::UnknownArgument,
       "unexpected argument 'false' found"},
      {{"--url", "u", "--shutdown=true"},
       {},
       CliError::NoValueExpected,
       "unexpected value 'true' for '--shutdown' found; no more were expected"},
      {{"--url", "u", "--port"},
       {},
       CliError::MissingValue,
       "a value is required for '--port <PORT>' but none was supplied"},
      {{"--url", "u", "--port", "1", "--port", "2"},
       {},
       CliError::ArgumentRepeated,
       "the argument '--port <PORT>' cannot be used multiple times"},
      {{"--url", "u", "--shutdown", "--shutdown"},
       {},
       CliError::ArgumentRepeated,
       "the argument '--shutdown' cannot be used multiple times"},
      {{"--url", "u", "--port", "0"},
       {},
       CliError::InvalidValue,
       "invalid value '0' for '--port <PORT>': number would be zero for non-zero type"},
      {{"--url", "u"},
       {{"S_PORT", "65536"}},
       CliError::InvalidValue,
       "invalid value '65536' for '--port <PORT>': number too large to fit in target type"},
      {{"--url", "u", "--metrics="},
       {},
       CliError::InvalidValue,
       "invalid value '' for '--metrics[=<METRICS>]': value was not a boolean"},
      {{"--url", "u"},
       {{"S_METRICS", "maybe"}},
       CliError::InvalidValue,
       "invalid value 'maybe' for '--metrics[=<METRICS>]': value was not a boolean"},
      {{"--url", "u", "--freq", "3"},
       {},
       CliError::MissingRequiredArgument,
       "the following required argument was not provided: --host <HOSTS>"},
      {{"--url", "u"},
       {{"S_FREQ", "3"}},
       CliError::MissingRequiredArgument,
       "the following required argument was not provided: --host <HOSTS>"},
      {{"--url", "\xff"},
       {},
       CliError::InvalidValue,
       "invalid value '\xEF\xBF\xBD' for '--url <URL>': invalid UTF-8"},
  };
  for (const Case& c : cases) {
    Command cmd = sample(c.env);
    auto r = parse(cmd, c.args);
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(r.error().is(c.kind)) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(exit_code(r.error()), 2);
    EXPECT_EQ(cmd.render(r.error()),
              "error: " + c.message +
                  "\n\nUsage: sample [OPTIONS] --url <URL>\n\nFor more information, try "
                  "'--help'.\n");
  }
  // With the frequency's requirement met it parses.
  Command cmd = sample();
  EXPECT_TRUE(parse(cmd, {"--url", "u", "--freq", "3", "--host", "h"}));
  // A default alone does not call for the companion option.
  Command defaulted("defaulted", std::make_shared<MapEnvironment>());
  defaulted.add_option({.id = "a",
                        .long_name = "a",
                        .value_name = "A",
                        .parser = u64_parser(),
                        .default_text = "1",
                        .requires_id = "b"});
  defaulted.add_option({.id = "b", .long_name = "b", .value_name = "B", .parser = u64_parser()});
  EXPECT_TRUE(parse(defaulted, {}));
  EXPECT_FALSE(parse(defaulted, {"--a", "2"}));
}

TEST(CliParse, ADefaultGoesThroughTheValueParser) {
  Command cmd("bad-default", std::make_shared<MapEnvironment>());
  cmd.add_option({.id = "n",
                  .long_name = "n",
                  .value_name = "N",
                  .parser = port_parser(),
                  .default_text = "0"});
  auto r = parse(cmd, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid value '0' for '--n <N>': number would be zero for non-zero type");
}

TEST(CliParse, HelpAndVersionExitZero) {
  Command cmd = sample();
  auto version = parse(cmd, {"-V"});
  ASSERT_FALSE(version);
  EXPECT_TRUE(version.error().is(CliError::DisplayVersion));
  EXPECT_EQ(exit_code(version.error()), 0);
  EXPECT_EQ(cmd.render(version.error()), "sample 1.2.3\n");

  for (std::string flag : {"-h", "--help"}) {
    auto r = parse(cmd, {flag});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CliError::DisplayHelp));
    EXPECT_EQ(exit_code(r.error()), 0);
    const std::string& text = r.error().message();
    EXPECT_THAT(text, HasSubstr("A sample\n\nUsage: sample [OPTIONS] --url <URL>\n"));
    EXPECT_THAT(text, HasSubstr("      --port <PORT>\n          Port\n          [env: S_PORT]\n"
                                "          [default: 8000]\n"));
    EXPECT_THAT(text, HasSubstr("--metrics[=<METRICS>]"));
    EXPECT_THAT(text, HasSubstr("--kerb [<KERB>]"));
    EXPECT_THAT(text, Not(HasSubstr("secret-knob")));
    EXPECT_EQ(text.find("Longer story") != std::string::npos, flag == "--help");
  }
}

TEST(CliParseResult, TakesMoveValuesOutAndCopiesStayIndependent) {
  Command cmd = sample();
  auto r = parse(cmd, {"--url", "u", "--host", "a,b"});
  ASSERT_TRUE(r);
  ParseResult copy = *r;
  EXPECT_EQ(r->take_one<std::string>("url"), "u");
  EXPECT_FALSE(r->contains("url"));
  EXPECT_EQ(r->take_one<std::string>("url"), std::nullopt);
  EXPECT_EQ(r->take_many<std::string>("hosts"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->take_many<std::string>("hosts"), std::nullopt);
  EXPECT_TRUE(copy.contains("url"));
  EXPECT_EQ(copy.take_one<std::string>("url"), "u");
  // An option without default that is not given has no entry.
  EXPECT_FALSE(copy.contains("mode"));
}

TEST(CliParseResultDeathTest, AskingForAnotherTypeStopsTheProgram) {
  Command cmd = sample();
  auto r = parse(cmd, {"--url", "u"});
  ASSERT_TRUE(r);
  EXPECT_DEATH(r->take_one<uint64_t>("url"),
               "Mismatch between definition and access of `url`. Could not downcast to "
               "unsigned long, need to downcast to std::");
}

TEST(CliValues, UnsignedIntegerReasons) {
  struct Case {
    std::string text;
    uint64_t max;
    bool non_zero;
    std::expected<uint64_t, std::string> want;
  };
  const Case cases[] = {
      {"53", 65535, true, 53},
      {"+53", 65535, true, 53},
      {"65535", 65535, true, 65535},
      {"18446744073709551615", UINT64_MAX, false, UINT64_MAX},
      {"0", UINT64_MAX, false, 0},
      {"", 65535, true, std::unexpected("cannot parse integer from empty string")},
      {"+", 65535, true, std::unexpected("invalid digit found in string")},
      {"-1", 65535, true, std::unexpected("invalid digit found in string")},
      {"++1", 65535, true, std::unexpected("invalid digit found in string")},
      {" 1", 65535, true, std::unexpected("invalid digit found in string")},
      {"1x", 65535, true, std::unexpected("invalid digit found in string")},
      {"65536", 65535, true, std::unexpected("number too large to fit in target type")},
      {"18446744073709551616", UINT64_MAX, false,
       std::unexpected("number too large to fit in target type")},
      // The first problem from the left wins.
      {"999999x", 65535, true, std::unexpected("number too large to fit in target type")},
      {"0", 65535, true, std::unexpected("number would be zero for non-zero type")},
      {"+000", UINT64_MAX, true, std::unexpected("number would be zero for non-zero type")},
  };
  for (const Case& c : cases) {
    auto got = parse_unsigned(c.text, c.max, c.non_zero);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_TRUE(got.error().is(CliError::InvalidValue)) << c.text;
      EXPECT_EQ(got.error().message(), c.want.error()) << c.text;
    }
  }
}

TEST(CliValues, BooleanWords) {
  ValueParser p = boolean_parser();
  for (std::string t : {"y", "YES", "t", "True", "on", "1"}) {
    EXPECT_EQ(std::any_cast<bool>(p.convert(t, false)->value), true) << t;
  }
  for (std::string f : {"N", "no", "F", "FALSE", "Off", "0"}) {
    EXPECT_EQ(std::any_cast<bool>(p.convert(f, false)->value), false) << f;
  }
  for (std::string bad : {"", "maybe", "2", " true", "yess"}) {
    auto r = p.convert(bad, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "value was not a boolean");
  }
}

}  // namespace
}  // namespace kestro::cli
