/*
 * Checks how text settings become usable values: paths with a leading tilde, single template
 * variables, and strings with placeholders. Each test builds a TableEnv from a literal map, so
 * variables set on the machine cannot change the outcome. The path cases share one parameterized
 * test; the template tests pass run variables beside the environment to show which source wins.
 */
#include "core/config_services.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_env.hpp"

namespace tidewing {
namespace config_services_test {

struct PathCase {
  std::map<std::string, std::string> env;
  std::string text;
  std::string expected;  // "{cwd}" stands for the working directory
};

class ExpandPath : public testing::TestWithParam<PathCase> {};

TEST_P(ExpandPath, Expands) {
  const auto& c = GetParam();
  const test::TableEnv env(c.env);
  std::string expected = c.expected;
  // Only a leading marker is replaced, and substr(5) drops its five characters: "{cwd}/data"
  // becomes the working directory plus "/data".
  if (expected.starts_with("{cwd}"))
    expected = std::filesystem::current_path().string() + expected.substr(5);
  EXPECT_EQ(expand_path(c.text, env).string(), expected);
}

// The tilde means HOME only when it stands alone or before a slash. A relative HOME is itself
// placed under the working directory, and without HOME the tilde stays as a literal directory
// name.
INSTANTIATE_TEST_SUITE_P(Cases, ExpandPath,
                         testing::Values(PathCase{{{"HOME", "/home/u"}}, "~/x", "/home/u/x"},
                                         PathCase{{{"HOME", "/home/u"}}, "~", "/home/u"},
                                         PathCase{{{"HOME", "/home/u"}}, "~///x/y", "/home/u/x/y"},
                                         PathCase{{{"HOME", "/home/u"}}, "~x", "{cwd}/~x"},
                                         PathCase{{{"HOME", "/home/u"}}, "/abs/p", "/abs/p"},
                                         PathCase{{{"HOME", "rel"}}, "~/x", "{cwd}/rel/x"},
                                         PathCase{{}, "~/x", "{cwd}/~/x"},
                                         PathCase{{}, "data", "{cwd}/data"}));

TEST(TemplateEnvValue, RunVariablesFirstThenEnvironment) {
  const test::TableEnv env(test::TableEnv::Vars{{"BELLCRY_TEMPLATE_HOST", "  envhost  "},
                                                {"BELLCRY_TEMPLATE_TOKEN", "tok"},
                                                {"BELLCRY_TEMPLATE_BLANK", "   "}});
  const TemplateVars vars = {{"host", "given"}};
  EXPECT_EQ(template_env_value(vars, "host", env), "given");
  EXPECT_EQ(template_env_value(vars, "HOST", env), "given");
  // With no run variables, the prefixed upper-case variable answers and its value comes back
  // trimmed.
  EXPECT_EQ(template_env_value({}, "host", env), "envhost");
  EXPECT_EQ(template_env_value(vars, "token", env), "tok");
  // A value of spaces alone fails just like an unset name.
  for (const char* name : {"blank", "missing"}) {
    const auto missing = template_env_value(vars, name, env);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().missing);
    EXPECT_EQ(missing.error().text,
              fmt::format("No value available for template variable '{}'", name));
  }
}

TEST(TemplateFill, ReplacesKnownPlaceholdersAndKeepsOthers) {
  const test::TableEnv env(test::TableEnv::Vars{});
  const TemplateVars vars = {{"host", "h.example"}, {"port", "81"}};
  // A name without a value, empty braces and a dollar sign without braces stay as written.
  EXPECT_EQ(template_fill(vars, "${HOST}:${port}/${none}/${}/$x", env),
            "h.example:81/${none}/${}/$x");
  // A and a count as one lower-case name; the over-long one is not reported.
  EXPECT_EQ(template_names("${A}${b}${a}${toolong_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa}"),
            (std::vector<std::string>{"a", "b"}));
}

}  // namespace config_services_test
}  // namespace tidewing
