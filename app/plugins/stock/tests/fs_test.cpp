#include "support.h"

namespace korvo::stock_plugins::testing {
namespace {

std::string at(const fs::path& path) { return Json({{"path", path.string()}, {"options", Json::object()}}).dump(); }

std::vector<std::uint8_t> b(std::string_view text) { return {text.begin(), text.end()}; }

TEST_F(PluginTest, ReadsTextFileLinesOneCallPerLine) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\ntwo", {"one", "two"}},  // last line without its end
      {"\n\nx\n", {"", "", "x"}},
      {"", {}},
      {"bad \xff byte\n", {"bad \xEF\xBF\xBD byte"}},
      {"cr\rinside\n", {"cr\rinside"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const fs::path file = folders_.app.log / "KorvoVPN.log";
    write_file(file, c.content);
    const Json rid = ok("plugin:fs|read_text_file_lines", at(file));
    ASSERT_TRUE(rid.is_number_unsigned());
    const std::string next = Json({{"rid", rid}}).dump();
    for (const auto& line : c.lines) {
      auto want = b(line);
      want.push_back(0);
      EXPECT_EQ(bytes("plugin:fs|read_text_file_lines_next", next), want);
    }
    EXPECT_EQ(bytes("plugin:fs|read_text_file_lines_next", next), std::vector<std::uint8_t>{1});
    // The end closes the handle.
    EXPECT_EQ(refused("plugin:fs|read_text_file_lines_next", next),
              "The resource id " + std::to_string(rid.get<std::uint32_t>()) + " is invalid.");
  }
}

TEST_F(PluginTest, FsReportsMissingFilesAndBadArguments) {
  const std::string missing = refused("plugin:fs|read_text_file_lines", at(folders_.app.log / "KorvoVPN.log"));
  EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
  EXPECT_EQ(ok("plugin:fs|exists", at(folders_.app.log / "KorvoVPN.log")), false);

  struct Case {
    std::string_view command;
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"plugin:fs|read_text_file_lines", "{}",
       "invalid args `path` for command `read_text_file_lines`: command read_text_file_lines missing required key path"},
      {"plugin:fs|read_text_file_lines", R"({"path":7})",
       "invalid args `path` for command `read_text_file_lines`: invalid type: integer `7`, expected a string"},
      {"plugin:fs|read_text_file_lines", R"({"path":"KorvoVPN.log","options":{}})", "path KorvoVPN.log must be absolute"},
      {"plugin:fs|read_text_file_lines", R"({"path":"x","options":{"baseDir":99}})", "unknown base directory 99"},
      {"plugin:fs|read_text_file_lines", R"({"path":"x","options":{"baseDir":"AppLog"}})",
       "invalid args `options` for command `read_text_file_lines`: invalid type: string, expected a base directory "
       "number"},
      {"plugin:fs|read_text_file_lines", R"({"path":"/abs","options":{"baseDir":17}})",
       "path /abs must be relative to its base directory"},
      {"plugin:fs|read_text_file_lines_next", "{}",
       "invalid args `rid` for command `read_text_file_lines_next`: command read_text_file_lines_next missing "
       "required key rid"},
      {"plugin:fs|read_text_file_lines_next", R"({"rid":4000})", "The resource id 4000 is invalid."},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.error) << c.command << " " << c.args;

  // A handle of another kind is not a line reader.
  const Json store = ok("plugin:store|load", R"({"path":"configuration.json"})");
  EXPECT_EQ(refused("plugin:fs|read_text_file_lines_next", Json({{"rid", store}}).dump()),
            "The resource id " + std::to_string(store.get<std::uint32_t>()) + " is invalid.");
}

TEST_F(PluginTest, FsRefusesPathsHoldingANulByte) {
  // The system calls stop at a NUL, so "<log>/..\0" would reach the log folder's parent.
  write_file(folders_.app.log / "KorvoVPN.log", "line\n");
  using namespace std::string_literals;
  const std::string log = folders_.app.log.string();
  const std::vector<std::string> args = {
      Json({{"path", log + "/..\0"s}, {"options", Json::object()}}).dump(),
      Json({{"path", log + "/KorvoVPN.log\0/../../.."s}, {"options", Json::object()}}).dump(),
      Json({{"path", "..\0"s}, {"options", {{"baseDir", 17}}}}).dump(),
  };
  for (std::string_view command : {"plugin:fs|exists", "plugin:fs|stat", "plugin:fs|lstat", "plugin:fs|read_dir",
                                   "plugin:fs|read_file", "plugin:fs|read_text_file",
                                   "plugin:fs|read_text_file_lines"}) {
    for (const auto& a : args) EXPECT_EQ(refused(command, a), "path contains a NUL byte") << command << " " << a;
  }
}

TEST_F(PluginTest, FsReadsFilesFoldersAndMetadata) {
  const fs::path file = folders_.app.data / "a.bin";
  write_file(file, std::string("\x00\x01\xff", 3));
  fs::create_directories(folders_.app.data / "folder");
  EXPECT_EQ(bytes("plugin:fs|read_file", at(file)), (std::vector<std::uint8_t>{0, 1, 0xff}));
  EXPECT_EQ(bytes("plugin:fs|read_text_file", at(file)), (std::vector<std::uint8_t>{0, 1, 0xff}));
  EXPECT_EQ(ok("plugin:fs|exists", at(file)), true);

  const Json st = ok("plugin:fs|stat", at(file));
  EXPECT_EQ(st["isFile"], true);
  EXPECT_EQ(st["isDirectory"], false);
  EXPECT_EQ(st["size"], 3);
  EXPECT_EQ(ok("plugin:fs|stat", at(folders_.app.data))["isDirectory"], true);

  fs::create_symlink(file, folders_.app.data / "link");
  EXPECT_EQ(ok("plugin:fs|lstat", at(folders_.app.data / "link"))["isSymlink"], true);
  EXPECT_EQ(ok("plugin:fs|stat", at(folders_.app.data / "link"))["isFile"], true);

  Json listing = ok("plugin:fs|read_dir", at(folders_.app.data));
  std::map<std::string, Json> by_name;
  for (const auto& e : listing) by_name[e["name"].get<std::string>()] = e;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["folder"]["isDirectory"], true);
  EXPECT_EQ(by_name["a.bin"]["isFile"], true);
  EXPECT_EQ(by_name["link"]["isSymlink"], true);
}

}  // namespace
}  // namespace korvo::stock_plugins::testing
