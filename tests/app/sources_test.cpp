/*
 * Checks how the program's sources are read from text: splitting a list held in an environment
 * variable, the default configuration paths, and NAME=VALUE template variables. Each test calls
 * one function directly with fixed input, and no file is opened.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sources/sources.hpp"

namespace tidewing::app {
namespace sources_test {

TEST(Sources, EnvListSplitsAtLineBreaksAndSemicolons) {
  using V = std::vector<std::string>;
  // Empty pieces are dropped, which also makes "\r\n" act as one break. Blanks neither split nor
  // get trimmed, so " b.yml" keeps its leading one.
  EXPECT_EQ(split_env_list(""), V{});
  EXPECT_EQ(split_env_list("a.yml; b.yml"), (V{"a.yml", " b.yml"}));
  EXPECT_EQ(split_env_list("a\r\nb\n\n;c;"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_env_list("one two"), (V{"one two"}));
}

TEST(Sources, DefaultConfigurationFiles) {
  const auto paths = default_config_paths();
  // Sixteen paths under the home directory come first, then the seven under /etc, 23 in all. The
  // assertion stops the test before the fixed indexes below could run past the end.
  ASSERT_EQ(paths.size(), 23u);
  EXPECT_EQ(paths[0], "~/.bellcry");
  EXPECT_EQ(paths[5], "~/.config/bellcry.conf");
  EXPECT_EQ(paths[10], "~/.bellcry/bellcry.yml");
  EXPECT_EQ(paths[15], "~/.config/bellcry/bellcry.yaml");
  EXPECT_EQ((std::vector<std::string>(paths.begin() + 16, paths.end())),
            (std::vector<std::string>{"/etc/bellcry", "/etc/bellcry.yml", "/etc/bellcry.yaml",
                                      "/etc/bellcry/bellcry", "/etc/bellcry/bellcry.conf",
                                      "/etc/bellcry/bellcry.yml", "/etc/bellcry/bellcry.yaml"}));
}

TEST(Sources, TemplateVariables) {
  const std::string bad_format =
      "error: the --template-var (-tv) name '{}' is not in the expected NAME=VALUE format.\n";
  const std::string twice =
      "error: the --template-var (-tv) name '{}' was provided more than once.\n";
  struct Case {
    std::vector<std::string> values;
    std::vector<TemplateVar> vars;
    std::string error;  // "{}" stands for the name
    std::string name;
  };
  const std::string name33(33, 'a');
  // The first "=" ends the name, so "Name=a=b" has the value "a=b". Names are trimmed and values
  // are not. A name of 32 characters passes and one of 33 fails. Names that differ only in case
  // count as duplicates, and the error shows the later spelling.
  const std::vector<Case> cases = {
      {{"Name=a=b"}, {{"Name", "a=b"}}, "", ""},
      {{" x =1"}, {{"x", "1"}}, "", ""},
      {{"x="}, {{"x", ""}}, "", ""},
      {{"room=ops", "API_key= s p "}, {{"room", "ops"}, {"API_key", " s p "}}, "", ""},
      {{std::string(32, 'z') + "=1"}, {{std::string(32, 'z'), "1"}}, "", ""},
      {{"x=1", "X=2"}, {}, twice, "X"},
      {{name33 + "=1"}, {}, bad_format, name33},
      {{" novalue "}, {}, bad_format, "novalue"},
      {{"a-b=1"}, {}, bad_format, "a-b"},
      {{"=1"}, {}, bad_format, ""},
  };
  for (const auto& c : cases) {
    const auto got = parse_template_vars(c.values);
    // An empty `error` marks a row that must parse.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.vars);
    } else {
      ASSERT_FALSE(got) << c.values[0];
      // The pattern comes from the row, so fmt::runtime is needed: fmt otherwise expects a format
      // string it can check at compile time.
      EXPECT_EQ(got.error(), fmt::format(fmt::runtime(c.error), c.name));
    }
  }
}

}  // namespace sources_test
}  // namespace tidewing::app
