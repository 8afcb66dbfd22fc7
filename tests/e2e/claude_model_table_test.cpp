// The model table of the real agent program installed through agent-lab: the
// scanner reads the whole ~300 MB file in 8 MiB chunks. The agent builds of this
// line keep their model ids as bare strings in the bundled program's string table,
// not as {id,family,display_name} objects; the scan must find every version id of
// the node's catalogue there (by its canonical form: a dated id such as
// "claude-haiku-4-5-20251001" is kept undated in the program), find only
// well-formed models, and not depend on the chunk size.

#include "node/core/agent/claude_model_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "node/core/agent/model_catalog.h"
#include "tests/e2e/agent_lab.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(ClaudeModelTableReal, ReadsTheInstalledAgentProgram) {
  const std::string path = agentLab::installedClaude().string();
  ASSERT_FALSE(path.empty());
  const auto models =
      ClaudeModelTable::models(std::filesystem::canonical(path), ClaudeModelTable::kChunkSize);
  ASSERT_TRUE(models);
  std::printf("  %zu models in %s\n", models->size(), path.c_str());
  for (const auto& model : *models) {
    SCOPED_TRACE(model.id);
    EXPECT_EQ(model.id.rfind("claude-", 0), 0u);
    EXPECT_TRUE(ModelCatalog::isValidID(model.id));
    std::printf("  %s | %s | %s\n", model.id.c_str(), model.family.c_str(), model.title.c_str());
  }
  std::vector<std::string> found;
  for (const auto& model : *models) found.push_back(ModelCatalog::canonical(model.id));
  for (const ModelOption& option : ModelCatalog::builtIn()) {
    if (option.group != ModelOption::Group::Version) continue;
    SCOPED_TRACE(option.id);
    EXPECT_NE(std::find(found.begin(), found.end(), ModelCatalog::canonical(option.id)),
              found.end());
  }
  // Chunk size does not change what is found.
  EXPECT_EQ(ClaudeModelTable::models(std::filesystem::canonical(path), 3 * 1024 * 1024 + 17),
            models);
}

}  // namespace
}  // namespace varnel::core
