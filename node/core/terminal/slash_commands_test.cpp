/*
 * Covers parsing of the typed text, the order and descriptions of suggestions, and the mapping of
 * model identifiers to aliases.
 */
#include "node/core/terminal/slash_commands.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using Names = std::vector<std::string>;

// Reduces suggestions to their names, so a test can compare the order without spelling out
// descriptions.
Names names(const std::vector<SlashCommands::Suggestion>& suggestions) {
  Names out;
  for (const auto& s : suggestions) out.push_back(s.name);
  return out;
}

TEST(SlashCommands, Query) {
  EXPECT_EQ(SlashCommands::query("/Mo"), "mo");
  // An empty query differs from nullopt: it asks for the full list, while nullopt means there is
  // nothing to complete.
  EXPECT_EQ(SlashCommands::query("/"), "");
  EXPECT_EQ(SlashCommands::query("/model opus"), std::nullopt);
  EXPECT_EQ(SlashCommands::query("model"), std::nullopt);
  EXPECT_EQ(SlashCommands::query(""), std::nullopt);
}

TEST(SlashCommands, RankingAndDetails) {
  const auto all = SlashCommands::suggestions("", {}, {});
  EXPECT_EQ(all.size(), 13u);
  EXPECT_EQ(all.front().name, "add-dir");
  EXPECT_TRUE(all.front().isBuiltin);

  const auto re = SlashCommands::suggestions("re", {"rename", "review", "pre-review"}, {"review"});
  // "resume" is there without being passed in, and "rename" needs the commands list to appear.
  // "pre-review" comes last because it has "re" inside, not at its start.
  EXPECT_EQ(names(re), (Names{"rename", "resume", "review", "pre-review"}));
  EXPECT_EQ(re[2].detail, "스킬");
  EXPECT_EQ(re[3].detail, "명령");

  const auto dep = SlashCommands::suggestions("dep", {"tools:deploy"}, {});
  ASSERT_EQ(dep.size(), 1u);
  EXPECT_EQ(dep[0].detail, "플러그인 명령");
  EXPECT_EQ(SlashCommands::suggestions("dep", {"tools:deploy"}, {"tools:deploy"})[0].detail,
            "플러그인 스킬");
  // "help" is already a base name and the second "x" is a duplicate, so 13 names grow by one.
  EXPECT_EQ(SlashCommands::suggestions("", {"help", "x", "x"}, {}).size(), 14u);
}

TEST(ModelChoice, Matching) {
  EXPECT_EQ(ModelChoices::matching("claude-OPUS-5"), ModelChoice::Opus);
  EXPECT_EQ(ModelChoices::matching("claude-sonnet-5-5"), ModelChoice::Sonnet);
  EXPECT_EQ(ModelChoices::matching("gpt"), std::nullopt);
  // Both aliases occur, and the one tried first is returned.
  EXPECT_EQ(ModelChoices::matching("fable-opus"), ModelChoice::Fable);
  EXPECT_EQ(ModelChoices::matching(std::nullopt), std::nullopt);
  EXPECT_EQ(ModelChoices::command(ModelChoice::Default), "/model default");
}

}  // namespace
}  // namespace varnel::core
