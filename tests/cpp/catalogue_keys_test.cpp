// The catalogue's key table: names are told apart exactly, and the fuzz
// dictionary of the catalogue reader offers every key the readers look at
// and no key they have dropped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "catalogue/catalogue_keys.h"

namespace zarnic {
namespace {

namespace fs = std::filesystem;

const fs::path kDictionary = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" /
                             "catalogue_read.dict";

TEST(CatalogueKeys, ClassifiesEachNameExactly) {
  for (std::size_t r = 0; r < kKeyRoles; ++r) {
    const auto role = static_cast<KeyRole>(r);
    std::uint8_t rank = 0;
    for (const CatalogueKey& key : keys_of(role)) {
      const KeyPlace place = classify_key(key.name);
      EXPECT_EQ(place.role, role) << key.name;
      EXPECT_EQ(place.rank, rank++) << key.name;
    }
  }
  // Names of the same size, prefixes, extensions and other cases are not keys.
  constexpr std::string_view kOthers[] = {
      "",      "Server",     "servers",   "server ",           "serve",       "tool_nam",
      "Tools", "descriptio", "read-only", "serverDescriptions", "inputSchema", "value",
      std::string_view("name\0", 5)};
  for (std::string_view other : kOthers) {
    EXPECT_EQ(classify_key(other).role, KeyRole::Other) << other;
  }
}

// Keys appear in the dictionary as member openings: "\"server\":".
TEST(CatalogueKeys, FuzzDictionaryOffersExactlyTheKeys) {
  std::ifstream file(kDictionary);
  ASSERT_TRUE(file) << kDictionary;
  constexpr std::string_view kOpen = R"("\")", kClose = R"(\":")";
  std::set<std::string, std::less<>> offered;
  for (std::string line; std::getline(file, line);) {
    const std::string_view entry = line;
    if (entry.size() > kOpen.size() + kClose.size() && entry.starts_with(kOpen) &&
        entry.ends_with(kClose)) {
      offered.emplace(entry.substr(kOpen.size(), entry.size() - kOpen.size() - kClose.size()));
    }
  }
  std::set<std::string, std::less<>> expected{std::string(kWrappedTextKey),
                                              std::string(kAnnotationsReadOnlyKey)};
  for (const CatalogueKey& key : kCatalogueKeys) expected.emplace(key.name);
  EXPECT_EQ(offered, expected);
}

}  // namespace
}  // namespace zarnic
