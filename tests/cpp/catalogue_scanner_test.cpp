// The one-pass catalogue reading against the parsed document's way: for
// every text it takes, the same records in the same order; for every text
// read_json refuses, nothing taken. Hand-picked texts cover the walk's
// rules (aliases, duplicates, wrappers, groups whose server comes after
// their tools, repeated "tools" members); generated texts cover mixtures.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue_keys.h"
#include "catalogue/catalogue_scanner.h"
#include "catalogue/tool_catalogue.h"
#include "json/json_reader.h"

namespace zarnic {
namespace {

std::string describe(const ToolCatalogue& tools) {
  std::string out;
  for (const ToolField& f : tools.fields()) {
    out += std::string(f.server) + "|" + std::string(f.tool) + "|" + std::string(f.description) +
           "|" + std::string(f.field_name) + "|" +
           (f.server_description ? "+" + std::string(*f.server_description) : "-") + "|" +
           (f.read_only ? "ro" : "rw") + "\n";
  }
  return out;
}

// Whether the scanner took the text, and then that it agrees.
bool scanned_alike(std::string_view text) {
  CatalogueBuilder builder(text.size() / 12 + 1, text.size());
  const bool taken = scan_catalogue(text, builder);
  Result<ToolCatalogue> parsed = read_catalogue_parsed(text);
  if (!taken) return false;
  EXPECT_TRUE(parsed.has_value()) << "taken, but read_json refuses: " << text;
  if (!parsed) return true;
  ToolCatalogue scanned = std::move(builder).finish();
  EXPECT_EQ(describe(scanned), describe(*parsed)) << text;
  return true;
}

TEST(CatalogueScanner, TakesTheWalksRulesAsTheParsedDocumentDoes) {
  const char* texts[] = {
      R"([{"server":"docs","tools":[{"name":"create_page","description":"Open a page","readOnly":false},{"name":"list_pages"}]}])",
      R"({"server_id":" my.server ","serverDescription":"Files","tools":[{"tool_name":"read-file"}]})",
      R"([{"server":"a","tool":"x"},{"serverId":"b","toolName":"y"}])",
      R"({"tools":[{"name":"x"}]})",
      R"({"tools":[{"name":"x","server":"s"}]})",
      R"({"name":"docs","tools":[{"name":"x"}]})",
      R"({"servers":[{"server":"s","tools":[{"name":"x"}]}]})",
      R"({"server":"s","tools":[{"server":"t","name":"x"},{"name":"y"}]})",
      R"({"server":{"value":"s"},"name":{"value":"  x  "}})",
      R"({"server":{"value":{"value":"s"}},"name":"x"})",
      R"({"server":"","server_id":"s","name":"x"})",
      R"({"server":5,"name":"x"})",
      R"({"server":"s","name":"x","readOnly":"false","read_only":false})",
      R"({"server":"s","name":"x","annotations":{"readOnlyHint":false}})",
      R"({"server":"s","name":"x","readOnly":null})",
      R"({"server":"9lives","name":"2fa"})",
      "{\"server\":\"caf\xC3\xA9\",\"name\":\"\xE6\x97\xA5\xE6\x9C\xAC\"}",
      R"([{"server":"s","name":"x"},{"server":"s","name":"x","description":"again"}])",
      R"({"server":"-","name":"typename"})",
      R"([])", R"({})", "42", R"("s")", "null", R"([1,true,null])",
      R"({"server":"s","name":"g","tools":{}})",
      // The group's server comes after its tools; nested groups inherit.
      R"({"tools":[{"name":"x"},{"tools":[{"name":"y"}],"serverDescription":"inner"}],"server":"late"})",
      R"({"tools":[{"tools":[{"name":"y"}],"server":"mid"},{"name":"z"}],"server_name":"outer","server_description":"d"})",
      // Repeated keys: the last member stands, also for "tools".
      R"({"server":"a","server":"b","name":"x","name":" ","tool":"t"})",
      R"({"server":"s","tools":[{"name":"dropped"}],"tools":[{"name":"kept"}]})",
      R"({"server":"s","tools":[{"name":"dropped"}],"tools":5,"name":"itself"})",
      R"({"server":"s","tools":7,"tools":[{"name":"kept"}]})",
      R"({"server":"s","name":{"value":"a","value":3},"tool":"b"})",
      R"({"server":"s","name":"x","annotations":{"readOnlyHint":false},"annotations":1})",
      R"({"server":"s","name":"x","readOnlyHint":false,"readOnly":true})",
      // Escapes and white space in texts; numbers and skipped values.
      " [ {\"server\" : \"s\\u00e9\\n\" , \"name\" : \"a\\\"b\\\\c\\/\\ud83d\\ude00\" ,\r\n\t\"x\": [1, -0, 2.5e-3, 1E+2, {\"k\\u0041\": [null]}], \"description\":\"\\t tab \\u3000\"} ] ",
      R"({"server":"s","name":"x","schema":{"minimum":-12345678901234567890123,"maximum":1.7976931348623157e308}})",
  };
  for (const char* text : texts) {
    EXPECT_TRUE(scanned_alike(text)) << "not taken: " << text;
  }
}

TEST(CatalogueScanner, LeavesEveryRefusedTextToTheReader) {
  const char* texts[] = {
      "", " ", "x", "[", "{", "[1,]", R"({"a":1,})", "[1 2]", R"({"a" 1})", R"({1:2})", "01", "-",
      "1.", "1e", "1e400", "tru", "nul", "[] x", "\"\\q\"", "\"\\ud800\"", "\"\\udc00x\"",
      "\"\\u12g4\"", "\"a\x01\"", "\"open", "\xEF\xBB\xBF[]", "\xC2\xA0[]",
      R"({"server":"s","name":"x"} {})", R"([{"server":"s","tools":[{"name":"x"},]}])",
  };
  for (const char* text : texts) {
    CatalogueBuilder builder(16, 16);
    EXPECT_FALSE(scan_catalogue(text, builder)) << text;
    EXPECT_FALSE(read_json(text).has_value()) << text;
  }
  std::string deep(128, '[');
  CatalogueBuilder builder(16, 16);
  EXPECT_FALSE(scan_catalogue(deep + std::string(128, ']'), builder));
}

// The builder writes field names into storage it sized beforehand; the size
// and the bytes must agree also for texts that are not UTF-8.
TEST(CatalogueScanner, BuildsFieldNamesAsSanitizeNameDoes) {
  const char* names[] = {"a", "9lives", "caf\xC3\xA9", ("\xA4\x81" "3000"), "\x80", "\xE6\x97\xA5x",
                         "x\xC3", "_", "-"};
  for (const char* server : names) {
    for (const char* tool : names) {
      CatalogueBuilder builder(1, 16);
      builder.add(server, tool, "", std::nullopt, true);
      ToolCatalogue tools = std::move(builder).finish();
      ASSERT_EQ(tools.size(), 1u);
      EXPECT_EQ(tools.fields()[0].field_name, sanitize_name(server) + "_" + sanitize_name(tool));
      EXPECT_EQ(tools.fields()[0].server, server);
      EXPECT_EQ(tools.find(tools.fields()[0].field_name), &tools.fields()[0]);
    }
  }
}

// Random catalogues from the walk's own vocabulary: groups and tool entries
// with aliased, repeated, wrapped, blank and mistyped members.
class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  std::string value(int depth) {
    switch (pick(depth > 3 ? 6 : 9)) {
      case 0: return text();
      case 1: return text();
      case 2: return pick(2) ? "true" : "false";
      case 3: return "null";
      case 4: return number();
      case 5: return wrapped_text();
      case 6: return object(depth + 1);
      case 7: return "[" + object(depth + 1) + "," + value(depth + 1) + "]";
      default: return "{" + quoted(kAnnotationsReadOnlyKey) + ":" + (pick(2) ? "false" : "0") + "}";
    }
  }

  std::string object(int depth) {
    // Every catalogue key, "tools" twice as often, and names that mean
    // nothing at this level.
    static const std::vector<std::string_view> keys = [] {
      std::vector<std::string_view> all;
      for (const CatalogueKey& key : kCatalogueKeys) all.push_back(key.name);
      all.insert(all.end(), {kToolsKey, "other", kWrappedTextKey});
      return all;
    }();
    std::string out = "{";
    const int members = static_cast<int>(pick(6));
    for (int i = 0; i < members; ++i) {
      if (i > 0) out += ",";
      const std::string_view key = keys[pick(keys.size())];
      out += quoted(key) + ":";
      if (key == kToolsKey && depth < 4 && pick(3) != 0) {
        out += "[";
        const int children = static_cast<int>(pick(4));
        for (int c = 0; c < children; ++c) out += (c ? "," : "") + object(depth + 1);
        out += "]";
      } else {
        out += value(depth);
      }
    }
    return out + "}";
  }

 private:
  static constexpr std::string_view kToolsKey = key_name(KeyRole::Tools);

  static std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

  // A text in the one level of wrapping the reader accepts, sometimes
  // followed by a later member of the same name that is not a text.
  std::string wrapped_text() {
    const std::string member = quoted(kWrappedTextKey) + ":";
    return "{" + member + text() + (pick(3) == 0 ? "," + member + "7" : "") + "}";
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  std::string text() {
    static const char* texts[] = {"a", "b", " b ", "", "  ", "x.y", "2fa", "caf\xC3\xA9",
                                  "\\u0041", "\\n", "q\\\"", "\\u3000", "\\ud83d\\ude00 z"};
    return "\"" + std::string(texts[pick(std::size(texts))]) + "\"";
  }

  std::string number() {
    static const char* numbers[] = {"0", "-1", "2.5", "1e3", "-0.0", "123456789012345678901234"};
    return numbers[pick(std::size(numbers))];
  }

  std::mt19937 random_;
};

TEST(CatalogueScanner, AgreesWithTheParsedDocumentOnGeneratedCatalogues) {
  Generator generate(20261215);
  int taken = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = "[" + generate.object(0) + "," + generate.object(0) + "]";
    taken += scanned_alike(text) ? 1 : 0;
  }
  EXPECT_EQ(taken, 3000);  // every generated text is JSON the scanner takes
}

// The scanner reads through read_json's own cursor: it takes every text that
// read_json takes, also escaped member names, the deepest nesting and numbers
// at the edges of the double range, and for any other text it gives
// read_json's error, found on the same byte.
TEST(CatalogueScanner, TakesWhatReadJsonTakesAndGivesItsErrors) {
  const std::string deep = std::string(kMaxJsonDepth - 1, '[') + R"({"server":"s","name":"x"})" +
                           std::string(kMaxJsonDepth - 1, ']');
  const std::string taken[] = {
      R"({"ser\u0076er":"s","n\u0061me":"x","t\u006f\u006fls":5})",
      R"({"server":"s","tools":[{"name":"x","schema":[1e308,-1e-400,123456789012345678901234567890e-10]}]})",
      deep,
  };
  for (const std::string& text : taken) {
    CatalogueBuilder builder(16, 16);
    EXPECT_TRUE(scan_catalogue(text, builder)) << text;
    EXPECT_EQ(std::move(builder).finish().size(), 1u) << text;
    EXPECT_TRUE(scanned_alike(text)) << text;
  }
  const std::string refused[] = {
      std::string(kMaxJsonDepth, '[') + "{" + std::string(kMaxJsonDepth, ']'),
      R"({"server":"s","name":"x","schema":{"a":[1,2,]}})",
      R"({"server":"s","name":"x","schema":{"a":1e400}})",
      R"({"server":"s","tools":[{"name":"x\q"}]})",
      R"({"server":"s","na\ud800me":"x"})",
      R"([{"server":"s","name":"x","readOnly":tru}])",
      "{\"server\":\"s\",\n\"name\":\"x\"\n\"description\":1}",
      R"({"server":{"value":"s","value":}})",
      R"({"annotations":{"readOnlyHint":nul)",
  };
  for (const std::string& text : refused) {
    CatalogueBuilder builder(16, 16);
    std::string error;
    EXPECT_FALSE(scan_catalogue(text, builder, &error)) << text;
    Result<JsonValue> read = read_json(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(error, read.error()) << text;
  }
}

}  // namespace
}  // namespace zarnic
