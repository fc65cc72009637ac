#include "support.h"

namespace korvo::stock_plugins::testing {
namespace {

std::string with_rid(const Json& rid, Json args = Json::object()) {
  args["rid"] = rid;
  return args.dump();
}

TEST_F(PluginTest, StoreKeepsTheSettingsFileAndSavesEachChange) {
  const fs::path file = folders_.app.config / "configuration.json";
  // The page opens the store before each read and write.
  const Json rid = ok("plugin:store|load", R"({"path":"configuration.json","autoSave":true})");
  EXPECT_EQ(ok("plugin:store|get", with_rid(rid, {{"key", "Theme"}})), Json::parse("[null,false]"));
  EXPECT_FALSE(fs::exists(file));

  EXPECT_EQ(ok("plugin:store|set", with_rid(rid, {{"key", "Theme"}, {"value", {{"value", "dark"}}}})), nullptr);
  EXPECT_EQ(Json::parse(read_file(file)), Json::parse(R"({"Theme":{"value":"dark"}})"));

  const Json again = ok("plugin:store|load", R"({"path":"configuration.json","autoSave":100})");
  EXPECT_NE(again, rid);
  EXPECT_EQ(ok("plugin:store|set", with_rid(again, {{"key", "FloatingWindow"}, {"value", {{"value", true}}}})), nullptr);
  EXPECT_EQ(ok("plugin:store|get", with_rid(rid, {{"key", "FloatingWindow"}})), Json::parse(R"([{"value":true},true])"));
  EXPECT_EQ(Json::parse(read_file(file)), Json::parse(R"({"Theme":{"value":"dark"},"FloatingWindow":{"value":true}})"));

  EXPECT_EQ(ok("plugin:store|has", with_rid(rid, {{"key", "Theme"}})), true);
  EXPECT_EQ(ok("plugin:store|keys", with_rid(rid)), Json::parse(R"(["Theme","FloatingWindow"])"));
  EXPECT_EQ(ok("plugin:store|values", with_rid(rid)), Json::parse(R"([{"value":"dark"},{"value":true}])"));
  EXPECT_EQ(ok("plugin:store|entries", with_rid(rid)),
            Json::parse(R"([["Theme",{"value":"dark"}],["FloatingWindow",{"value":true}]])"));
  EXPECT_EQ(ok("plugin:store|length", with_rid(rid)), 2);
  EXPECT_EQ(ok("plugin:store|delete", with_rid(rid, {{"key", "Theme"}})), true);
  EXPECT_EQ(ok("plugin:store|delete", with_rid(rid, {{"key", "Theme"}})), false);
  EXPECT_EQ(Json::parse(read_file(file)), Json::parse(R"({"FloatingWindow":{"value":true}})"));
  EXPECT_EQ(ok("plugin:store|clear", with_rid(rid)), nullptr);
  EXPECT_EQ(Json::parse(read_file(file)), Json::object());

  // Only the file's directory holds the store: no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folders_.app.config)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"configuration.json"});
}

TEST_F(PluginTest, StoreReadsWhatIsThereAndSavesOnlyWhenAskedWithoutAutoSave) {
  const fs::path file = folders_.app.config / "configuration.json";
  write_file(file, R"({"Theme":{"value":"light"},"Other":1})");
  const Json rid = ok("plugin:store|load", R"({"path":"configuration.json","autoSave":false,"defaults":{"Theme":{"value":"system"}}})");
  EXPECT_EQ(ok("plugin:store|get", with_rid(rid, {{"key", "Theme"}})), Json::parse(R"([{"value":"light"},true])"));
  EXPECT_EQ(ok("plugin:store|set", with_rid(rid, {{"key", "Other"}, {"value", 2}})), nullptr);
  EXPECT_EQ(Json::parse(read_file(file))["Other"], 1);
  EXPECT_EQ(ok("plugin:store|save", with_rid(rid)), nullptr);
  EXPECT_EQ(Json::parse(read_file(file))["Other"], 2);

  // reload takes the file again, reset the defaults.
  write_file(file, R"({"Theme":{"value":"dark"}})");
  EXPECT_EQ(ok("plugin:store|reload", with_rid(rid)), nullptr);
  EXPECT_EQ(ok("plugin:store|keys", with_rid(rid)), Json::parse(R"(["Theme"])"));
  EXPECT_EQ(ok("plugin:store|reset", with_rid(rid)), nullptr);
  EXPECT_EQ(ok("plugin:store|entries", with_rid(rid)), Json::parse(R"([["Theme",{"value":"system"}]])"));

  // get_store finds an open store; an unopened one gives null.
  EXPECT_TRUE(ok("plugin:store|get_store", R"({"path":"configuration.json"})").is_number_unsigned());
  EXPECT_EQ(ok("plugin:store|get_store", R"({"path":"other.json"})"), nullptr);

  // A repeated key in a value keeps the last one, so the file reads back.
  EXPECT_EQ(ok("plugin:store|set", R"({"rid":)" + rid.dump() + R"(,"key":"k","value":{"a":1,"a":2}})"), nullptr);
  EXPECT_EQ(ok("plugin:store|save", with_rid(rid)), nullptr);
  EXPECT_EQ(ok("plugin:store|reload", with_rid(rid)), nullptr);
  EXPECT_EQ(ok("plugin:store|get", with_rid(rid, {{"key", "k"}})), Json::parse(R"([{"a":2},true])"));
}

TEST_F(PluginTest, StoreRefusesPathsOutsideItsFolderAndBadArguments) {
  write_file(folders_.app.config / "broken.json", "{not json");
  write_file(folders_.app.config / "list.json", "[1,2]");
  struct Case {
    std::string_view command;
    std::string args;
    std::string error;
  };
  const std::string outside = "is not a file name inside the app's configuration folder";
  const Case cases[] = {
      {"plugin:store|load", R"({"path":"../escape.json"})", "store path \"../escape.json\" " + outside},
      {"plugin:store|load", R"({"path":"/etc/passwd"})", "store path \"/etc/passwd\" " + outside},
      {"plugin:store|load", R"({"path":"a/../../b.json"})", "store path \"a/../../b.json\" " + outside},
      {"plugin:store|load", R"({"path":""})", "store path \"\" " + outside},
      {"plugin:store|load", R"({"path":"."})", "store path \".\" " + outside},
      {"plugin:store|load", R"({})",
       "invalid args `path` for command `load`: command load missing required key path"},
      {"plugin:store|load", R"({"path":"x.json","autoSave":"yes"})",
       "invalid args `autoSave` for command `load`: invalid type: string, expected a boolean or a number of "
       "milliseconds"},
      {"plugin:store|load", R"({"path":"x.json","defaults":[1]})",
       "invalid args `defaults` for command `load`: invalid type: sequence, expected a map"},
      {"plugin:store|get", R"({"rid":999,"key":"k"})", "The resource id 999 is invalid."},
      {"plugin:store|get", R"({"key":"k"})", "invalid args `rid` for command `get`: command get missing required key rid"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.error) << c.args;

  const std::string broken = refused("plugin:store|load", R"({"path":"broken.json"})");
  EXPECT_TRUE(broken.starts_with("cannot read " + (folders_.app.config / "broken.json").string())) << broken;
  EXPECT_EQ(refused("plugin:store|load", R"({"path":"list.json"})"),
            "cannot read " + (folders_.app.config / "list.json").string() + ": not a JSON object");

  const Json rid = ok("plugin:store|load", R"({"path":"sub/inner.json"})");
  EXPECT_EQ(refused("plugin:store|set", with_rid(rid, {{"key", "k"}})),
            "invalid args `value` for command `set`: command set missing required key value");
  EXPECT_EQ(refused("plugin:store|set", with_rid(rid, {{"key", 5}, {"value", 1}})),
            "invalid args `key` for command `set`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(ok("plugin:store|set", with_rid(rid, {{"key", "k"}, {"value", 1}})), nullptr);
  EXPECT_TRUE(fs::exists(folders_.app.config / "sub" / "inner.json"));

  // Closing the handle leaves the store; another load finds it again.
  EXPECT_EQ(ok("plugin:resources|close", with_rid(rid)), nullptr);
  EXPECT_EQ(refused("plugin:store|get", with_rid(rid, {{"key", "k"}})),
            "The resource id " + rid.dump() + " is invalid.");
  const Json again = ok("plugin:store|load", R"({"path":"sub/inner.json"})");
  EXPECT_EQ(ok("plugin:store|get", with_rid(again, {{"key", "k"}})), Json::parse("[1,true]"));
}

TEST_F(PluginTest, StoreStaysInsideItsFolderWhateverLinksAreThere) {
  using namespace std::string_literals;
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(folders_.app.config);
  write_file(root_ / "outside.json", R"({"secret":1})");
  const std::string refused_text = "is not a file name inside the app's configuration folder";

  // A NUL would end the name early for the system calls.
  for (const std::string& path : {"a.json\0"s, "..\0"s, "a\0/../b.json"s}) {
    EXPECT_TRUE(refused("plugin:store|load", Json({{"path", path}}).dump()).ends_with(refused_text)) << path;
    EXPECT_TRUE(refused("plugin:store|get_store", Json({{"path", path}}).dump()).ends_with(refused_text)) << path;
  }

  // A folder link leading out is refused; a file link is not followed, for reading or writing.
  fs::create_symlink(outside, folders_.app.config / "linked");
  fs::create_symlink(root_ / "outside.json", folders_.app.config / "file.json");
  fs::create_symlink(root_ / "planted.json", folders_.app.config / "dangling.json");
  EXPECT_EQ(refused("plugin:store|load", R"({"path":"linked/s.json"})"), "store path \"linked/s.json\" " + refused_text);
  const std::string through_file = refused("plugin:store|load", R"({"path":"file.json"})");
  EXPECT_TRUE(through_file.starts_with("cannot read " + (folders_.app.config / "file.json").string())) << through_file;
  const std::string through_dangling = refused("plugin:store|load", R"({"path":"dangling.json"})");
  EXPECT_TRUE(through_dangling.starts_with("cannot read " + (folders_.app.config / "dangling.json").string()))
      << through_dangling;

  // A link planted after the store was opened: the write is refused, nothing lands outside.
  const Json rid = ok("plugin:store|load", R"({"path":"sub/s.json"})");
  EXPECT_EQ(ok("plugin:store|set", with_rid(rid, {{"key", "k"}, {"value", 1}})), nullptr);
  fs::remove_all(folders_.app.config / "sub");
  fs::create_symlink(outside, folders_.app.config / "sub");
  const std::string planted = refused("plugin:store|set", with_rid(rid, {{"key", "k"}, {"value", 2}}));
  EXPECT_TRUE(planted.starts_with("cannot write")) << planted;
  fs::remove(folders_.app.config / "sub");
  fs::create_symlink(outside / "deeper", folders_.app.config / "sub");  // dangling, created on save
  EXPECT_FALSE(call("plugin:store|save", with_rid(rid)).ok);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root_ / "planted.json"));
  EXPECT_EQ(read_file(root_ / "outside.json"), R"({"secret":1})");

  // A link at the temporary file's name: the save is refused, the store's file keeps what it had.
  const Json kept = ok("plugin:store|load", R"({"path":"kept.json"})");
  EXPECT_EQ(ok("plugin:store|set", with_rid(kept, {{"key", "k"}, {"value", 1}})), nullptr);
  const std::string saved = read_file(folders_.app.config / "kept.json");
  fs::create_symlink(root_ / "outside.json", folders_.app.config / "kept.json.tmp");
  const std::string through_temp = refused("plugin:store|set", with_rid(kept, {{"key", "k"}, {"value", 2}}));
  EXPECT_TRUE(through_temp.starts_with("cannot write " + (folders_.app.config / "kept.json.tmp").string() + ": "))
      << through_temp;
  EXPECT_EQ(read_file(root_ / "outside.json"), R"({"secret":1})");
  EXPECT_EQ(read_file(folders_.app.config / "kept.json"), saved);
  EXPECT_FALSE(fs::is_symlink(folders_.app.config / "kept.json"));
}

TEST_F(PluginTest, StoreReportsAFailedAutoSave) {
  const Json rid = ok("plugin:store|load", R"({"path":"configuration.json"})");
  // The configuration folder's place is taken by a file, so nothing can be written there.
  fs::create_directories(folders_.app.config.parent_path());
  write_file(folders_.app.config, "not a folder");
  const std::string error = refused("plugin:store|set", with_rid(rid, {{"key", "Theme"}, {"value", 1}}));
  EXPECT_TRUE(error.starts_with("cannot create " + folders_.app.config.string())) << error;
}

}  // namespace
}  // namespace korvo::stock_plugins::testing
