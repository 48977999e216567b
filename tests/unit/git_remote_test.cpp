#include "forge/git_remote.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/harness.hpp"

namespace tolvo {
namespace {

using ::testing::StartsWith;

TEST(ParseRemoteURL, OwnerAndNameFromEveryRemoteForm) {
  struct Case {
    const char* remote;
    const char* want;
  };
  const Case cases[] = {
      {"https://forge.example/owner/name.git", "owner/name"},
      {"https://forge.example/owner/name", "owner/name"},
      {"git@forge.example:owner/name.git", "owner/name"},
      {"ssh://git@forge.example:2222/owner/name", "owner/name"},
      {"ssh://forge.example:2222/owner/name.git", "owner/name"},
      {"https://forge.example/group/sub/name", "sub/name"},
      {"https://forge.example/name", "forge.example/name"},
      {"/srv/git/owner/name.git", "owner/name"},
      {"owner/name.git.git", "owner/name.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    auto repo = parseRemoteURL(c.remote);
    ASSERT_TRUE(repo.has_value()) << repo.error().message();
    EXPECT_EQ(*repo, c.want);
  }
}

TEST(ParseRemoteURL, RemoteWithoutSlashFailsQuotingItWithoutGitSuffix) {
  auto repo = parseRemoteURL("forge.example:name.git");
  ASSERT_FALSE(repo.has_value());
  EXPECT_EQ(repo.error().message(), R"(cannot parse repo from remote URL "forge.example:name")");
}

TEST(RepoFromGitRemote, ReadsOriginOfTheWorkingDirectory) {
  testing::TempDir repo{"tolvo-git"};
  const std::string git = "git -C '" + repo.path() + "' ";
  ASSERT_EQ(std::system((git + "init -q").c_str()), 0);
  const auto oldDir = std::filesystem::current_path();
  std::filesystem::current_path(repo.path());
  auto missing = repoFromGitRemote();
  ASSERT_EQ(std::system((git + "remote add origin git@forge.example:team/tool.git").c_str()), 0);
  auto found = repoFromGitRemote();
  std::filesystem::current_path(oldDir);

  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), StartsWith("git remote get-url origin: exit status "));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, "team/tool");
}

}  // namespace
}  // namespace tolvo
