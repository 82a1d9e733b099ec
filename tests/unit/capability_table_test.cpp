// The permission manifests and the capability table as the build resolves them, and the check
// that the shell makes with them on every "plugin:" call.
#include "casement/bridge.hpp"
#include "casement/capabilities.hpp"
#include "casement/context.hpp"
#include "casement/ipc.hpp"
#include "casement/isolation.hpp"
#include "casement/plugins/registry.hpp"
#include "casement/testing/headless_backend.hpp"
#include "config/app_context.hpp"
#include "config/compiled_acl_data.hpp"
#include "config/isolation_assets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using casement::CallingPage;
using casement::CapabilityTable;
using casement::Json;
using casement::ManifestMap;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Built on first call from the compiled ACL data and never deleted, so every test gets the same
// map and the returned reference stays valid for each later call, including during static
// teardown.
const ManifestMap& manifests() {
  static const auto* map =
      new ManifestMap(casement::build_manifest_map(quillmoor::config::compiled_acl()));
  return *map;
}
// Resolved once like the manifests and shared by all tests; tests that need a changed table copy
// it first, as DoubledGrantsChangeNoDecision does.
const CapabilityTable& table() {
  static const auto* t =
      new CapabilityTable(casement::build_capability_table(quillmoor::config::compiled_acl()));
  return *t;
}

// Both lookups use at(), so a misspelled manifest key or permission id throws std::out_of_range
// and fails the test instead of reading an empty default.
const casement::Permission& permission(const std::string& manifest, const std::string& id) {
  return manifests().at(manifest).permissions.at(id);
}

// Each scope entry must be an object holding exactly one field, "path"; an entry with extra fields
// fails the size check, and one without "path" throws from at().
std::vector<std::string> paths(const std::vector<Json>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.size(), 1u) << entry.dump();
    out.push_back(entry.at("path").get<std::string>());
  }
  return out;
}

// The "plugin:" keys on the isolation frame's allow-list, read from the page it serves.
std::vector<std::string> allow_listed_plugin_keys() {
  // The frame needs its assets, origin name and keys before serve_isolation_page can answer; the
  // page is requested at the frame's own scheme and origin under /index.html.
  casement::IsolationFrame frame;
  frame.assets = quillmoor::config::isolation_assets();
  frame.origin_name = std::string(quillmoor::config::isolation_origin_name());
  frame.keys = casement::draw_isolation_keys();
  auto page = casement::serve_isolation_page(
      frame, std::string(casement::kIsolationScheme) + "://" + frame.origin_name + "/index.html",
      "https://app.example");
  EXPECT_EQ(page.status, 200);
  std::vector<std::string> keys;
  // Captures a quoted string that starts with "plugin:" and is followed by a comma; for the text
  // "plugin:fs|read_file", the group yields plugin:fs|read_file. The regex is static, so it is
  // compiled once.
  static const std::regex key(R"re("(plugin:[^"]+)",)re");
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), key);
       it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

// Builds the calling page with an empty first member, the given window label and URL, and the
// local flag; the defaults describe the main window at a localhost address.
CallingPage page(bool local, std::string label = "main",
                 std::string url = "http://localhost:3000/index.html") {
  return CallingPage{{}, std::move(label), std::move(url), local};
}

// The map iterates in byte order, so "core" precedes "core:app" as its prefix and
// "clipboard-manager" precedes "core" because 'l' sorts before 'o'.
TEST(PermissionManifests, HoldTheTwentyTwoManifestsInByteOrderWithTheirTotals) {
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : manifests()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("autostart", "clipboard-manager", "core", "core:app", "core:event",
                                "core:image", "core:menu", "core:path", "core:resources",
                                "core:tray", "core:webview", "core:window", "deep-link", "dialog",
                                "fs", "global-shortcut", "log", "notification", "process", "shell",
                                "updater", "window-state"));

  // commands counts the distinct command names of each manifest and sums them, so a name used in
  // two manifests counts twice.
  std::size_t permissions = 0, sets = 0, default_sets = 0, scope_entries = 0, commands = 0;
  for (const auto& [key, manifest] : manifests()) {
    permissions += manifest.permissions.size();
    sets += manifest.sets.size();
    // ASSERT rather than EXPECT, because the next lines dereference default_set.
    ASSERT_TRUE(manifest.default_set) << key;
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    ++default_sets;
    // Only "fs" may define named sets; every other manifest has its default set alone.
    if (key != "fs") {
      EXPECT_THAT(manifest.sets, IsEmpty()) << key;
    }
    std::set<std::string> named;
    for (const auto& [id, p] : manifest.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_THAT(p.deny_scope, IsEmpty());
      scope_entries += p.allow_scope.size();
      for (const auto* list : {&p.allow_commands, &p.deny_commands}) {
        // Scope identifiers stand in two command lists of "fs"; they are no commands.
        for (const auto& c : *list) {
          // Names in a command list that are themselves permission ids of the same manifest are
          // skipped, for example "scope-app-index" in the allow list of create-app-specific-dirs.
          if (!manifest.permissions.contains(c)) named.insert(c);
        }
      }
    }
    commands += named.size();
    // Outside "fs" and "core" the permissions are exactly the allow/deny pairs of the rule.
    if (key != "fs" && key != "core") {
      // A manifest with three commands must hold exactly six permissions. Underscores become
      // hyphens in the id, so read_text maps to allow-read-text and deny-read-text, each naming
      // only that command on its own side.
      EXPECT_EQ(manifest.permissions.size(), 2 * named.size()) << key;
      for (const auto& c : named) {
        std::string hyphened = c;
        std::replace(hyphened.begin(), hyphened.end(), '_', '-');
        EXPECT_THAT(permission(key, "allow-" + hyphened).allow_commands, ElementsAre(c));
        EXPECT_THAT(permission(key, "allow-" + hyphened).deny_commands, IsEmpty());
        EXPECT_THAT(permission(key, "deny-" + hyphened).deny_commands, ElementsAre(c));
        EXPECT_THAT(permission(key, "deny-" + hyphened).allow_commands, IsEmpty());
      }
    }
  }
  // The three totals add up: 562 permissions plus 151 sets plus 22 default sets gives 735.
  EXPECT_EQ(permissions, 562u);
  EXPECT_EQ(sets, 151u);
  EXPECT_EQ(default_sets, 22u);
  EXPECT_EQ(permissions + sets + default_sets, 735u);
  EXPECT_EQ(commands, 238u);
  EXPECT_EQ(scope_entries, 145u);
  EXPECT_EQ(manifests().at("fs").permissions.size(), 136u);
  EXPECT_EQ(manifests().at("core:window").permissions.size(), 152u);
}

TEST(PermissionManifests, EdgeCases) {
  // Empty default sets grant nothing; "core" only groups the modules' defaults.
  EXPECT_THAT(manifests().at("clipboard-manager").default_set->members, IsEmpty());
  EXPECT_THAT(manifests().at("global-shortcut").default_set->members, IsEmpty());
  EXPECT_THAT(manifests().at("core").permissions, IsEmpty());
  EXPECT_THAT(manifests().at("core").default_set->members,
              ElementsAre("core:path:default", "core:event:default", "core:window:default",
                          "core:webview:default", "core:app:default", "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"));

  // The fs default set nests the "deny-default" set, which groups two deny permissions per
  // platform.
  const auto& fs = manifests().at("fs");
  EXPECT_THAT(
      fs.default_set->members,
      ElementsAre("create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"));
  EXPECT_THAT(fs.sets.at("deny-default").members,
              ElementsAre("deny-webview-data-linux", "deny-webview-data-windows"));
  // These three ids carry no commands and no scope entries, in either the allow or the deny
  // direction.
  for (const char* id : {"deny-webview-data-linux", "deny-webview-data-windows", "scope"}) {
    EXPECT_THAT(permission("fs", id).allow_commands, IsEmpty()) << id;
    EXPECT_THAT(permission("fs", id).deny_commands, IsEmpty()) << id;
    EXPECT_THAT(permission("fs", id).allow_scope, IsEmpty()) << id;
  }
  // Allowing write_file also allows open and write, while the matching deny names write_file
  // alone.
  EXPECT_THAT(permission("fs", "allow-write-file").allow_commands,
              ElementsAre("write_file", "open", "write"));
  EXPECT_THAT(permission("fs", "deny-write-file").deny_commands, ElementsAre("write_file"));
  EXPECT_THAT(permission("fs", "allow-read-text-file-lines").allow_commands,
              ElementsAre("read_text_file_lines", "read_text_file_lines_next"));
  EXPECT_THAT(permission("fs", "create-app-specific-dirs").allow_commands,
              ElementsAre("mkdir", "scope-app-index"));
  EXPECT_THAT(paths(permission("fs", "scope-app").allow_scope),
              ElementsAre("$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA",
                          "$APPLOCALDATA/*", "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"));
  EXPECT_THAT(paths(permission("fs", "scope-app-index").allow_scope),
              ElementsAre("$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"));
  EXPECT_THAT(paths(permission("fs", "scope-home-recursive").allow_scope),
              ElementsAre("$HOME", "$HOME/**"));
  EXPECT_THAT(paths(permission("fs", "scope-download").allow_scope),
              ElementsAre("$DOWNLOAD", "$DOWNLOAD/*"));
  EXPECT_THAT(fs.sets.at("allow-picture-read-recursive").members,
              ElementsAre("read-all", "scope-picture-recursive"));
  EXPECT_THAT(fs.sets.at("allow-temp-meta").members, ElementsAre("read-meta", "scope-temp-index"));

  // One identifier, two manifests, two permissions.
  EXPECT_THAT(permission("core:resources", "allow-close").allow_commands, ElementsAre("close"));
  EXPECT_THAT(permission("core:window", "allow-close").allow_commands, ElementsAre("close"));
  EXPECT_EQ(manifests().at("core:resources").permissions.size(), 2u);
  EXPECT_THAT(permission("core:app", "allow-casement-version").allow_commands,
              ElementsAre("casement_version"));
  // The default set of core:window starts with allow-get-all-windows and holds 26 members.
  EXPECT_THAT(manifests().at("core:window").default_set->members.front(), "allow-get-all-windows");
  EXPECT_EQ(manifests().at("core:window").default_set->members.size(), 26u);
}

// Every grant in the table is local, tied to the "main" window only, names no webview, and carries
// a scope id only for read_file (1) and write_text_file (2).
TEST(CapabilityTable, HoldsTheResolvedGrants) {
  const auto& t = table();
  std::size_t grants = 0;
  std::set<std::string> doubled;
  std::map<std::string, std::size_t> per_module;
  for (const auto& [key, list] : t.allowed) {
    ASSERT_FALSE(list.empty()) << key;
    grants += list.size();
    ASSERT_LE(list.size(), 2u) << key;
    if (list.size() == 2) doubled.insert(key);
    // Strips the "plugin:" prefix and keeps the text before '|', so "plugin:window-state|filename"
    // counts toward "window-state".
    const std::string rest = key.substr(std::string("plugin:").size());
    ++per_module[rest.substr(0, rest.find('|'))];
    for (const auto& g : list) {
      EXPECT_TRUE(g.local) << key;
      EXPECT_THAT(g.windows, ElementsAre("main")) << key;
      EXPECT_THAT(g.webviews, IsEmpty()) << key;
      if (key == "plugin:fs|read_file") {
        EXPECT_EQ(g.scope_id, 1u);
      } else if (key == "plugin:fs|write_text_file") {
        EXPECT_EQ(g.scope_id, 2u);
      } else {
        EXPECT_FALSE(g.scope_id) << key;
      }
    }
  }
  // 147 keys carry 184 grants; since each key has one or two, 184 - 147 = 37 keys are doubled,
  // matching the size of the doubled set.
  EXPECT_EQ(t.allowed.size(), 147u);
  EXPECT_EQ(grants, 184u);
  EXPECT_EQ(doubled.size(), 37u);
  for (const char* key :
       {"plugin:dialog|ask", "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
        "plugin:notification|notify", "plugin:notification|is_permission_granted",
        "plugin:notification|request_permission", "plugin:webview|webview_size",
        "plugin:window|theme", "plugin:window|internal_toggle_maximize"}) {
    EXPECT_TRUE(doubled.contains(key)) << key;
  }
  for (const char* key : {"plugin:dialog|confirm", "plugin:window|center", "plugin:app|name",
                          "plugin:fs|read_file"}) {
    EXPECT_EQ(t.allowed.at(key).size(), 1u) << key;
  }
  // The module counts sum to 147, the number of keys checked above, so no key falls outside these
  // 21 modules.
  EXPECT_EQ(per_module, (std::map<std::string, std::size_t>{
                            {"app", 7},       {"autostart", 3},       {"clipboard-manager", 2},
                            {"deep-link", 1}, {"dialog", 5},          {"event", 4},
                            {"fs", 5},        {"global-shortcut", 3}, {"image", 5},
                            {"log", 1},       {"menu", 22},           {"notification", 16},
                            {"path", 8},      {"process", 2},         {"resources", 1},
                            {"shell", 1},     {"tray", 11},           {"updater", 4},
                            {"webview", 4},   {"window-state", 3},    {"window", 39}}));
  // Byte order: "-" sorts before "|".
  EXPECT_LT(std::string("plugin:window-state|filename"), std::string("plugin:window|center"));
  // write_file is absent even though the fs manifest defines allow-write-file, because no
  // capability grants it; get_backend_url is one of the program's own commands and never enters
  // the table.
  for (const char* absent : {"plugin:fs|read_dir", "plugin:fs|write_file", "plugin:fs|remove",
                             "plugin:clipboard-manager|clear", "plugin:shell|execute",
                             "plugin:window|create", "get_backend_url"}) {
    EXPECT_FALSE(t.allowed.contains(absent)) << absent;
  }

  // Nothing is denied and there is no global scope; command_scopes holds exactly ids 1 and 2, the
  // ids carried by the read_file and write_text_file grants.
  EXPECT_THAT(t.denied, IsEmpty());
  EXPECT_THAT(t.global_scope, IsEmpty());
  EXPECT_FALSE(t.own_commands_covered);
  ASSERT_EQ(t.command_scopes.size(), 2u);
  EXPECT_THAT(paths(t.command_scopes.at(1).allow),
              ElementsAre("$APPDATA/**", "$APPCONFIG/**", "$DOWNLOAD/**", "$PICTURE/**",
                          "$VIDEO/**", "$DOCUMENT/**"));
  EXPECT_THAT(paths(t.command_scopes.at(2).allow), ElementsAre("$APPDATA/**", "$APPCONFIG/**"));
  EXPECT_THAT(t.command_scopes.at(1).deny, IsEmpty());
  EXPECT_THAT(t.command_scopes.at(2).deny, IsEmpty());
}

TEST(CapabilityTable, TheContextCarriesTheResolvedData) {
  // Building the context with an empty argument carries the same counts: 22 manifests, 147 allowed
  // keys and two command scopes.
  const casement::AppContext context = quillmoor::config::build_app_context({});
  EXPECT_EQ(context.manifests.size(), 22u);
  EXPECT_EQ(context.capabilities.allowed.size(), 147u);
  EXPECT_EQ(context.capabilities.command_scopes.size(), 2u);
}

TEST(CapabilityCheck, AdmitsTheAllowListedKeysForTheLocalMainPageOnly) {
  // The 29 keys come from the page the isolation frame serves; each must be admitted for a local
  // page labelled "main" and refused when the page is remote or the label differs, including
  // "main2" and "Main", so the label match is exact and case-sensitive.
  const auto allow_listed = allow_listed_plugin_keys();
  EXPECT_EQ(allow_listed.size(), 29u);
  for (const auto& key : allow_listed) {
    auto admitted = casement::check_capabilities(table(), key, page(true));
    ASSERT_TRUE(admitted) << key;
    EXPECT_FALSE(admitted->empty()) << key;
    EXPECT_FALSE(casement::check_capabilities(table(), key, page(false))) << key;
    EXPECT_FALSE(casement::check_capabilities(table(), key, page(true, "other"))) << key;
    EXPECT_FALSE(casement::check_capabilities(table(), key, page(true, "main2"))) << key;
    EXPECT_FALSE(casement::check_capabilities(table(), key, page(true, "Main"))) << key;
  }
  // dialog|confirm holds a single grant, so the admitted result lists exactly one matched grant.
  auto confirm = casement::check_capabilities(table(), "plugin:dialog|confirm", page(true));
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->size(), 1u);
  EXPECT_FALSE(casement::check_capabilities(table(), "plugin:fs|read_dir", page(true)));
  EXPECT_FALSE(casement::check_capabilities(table(), "get_backend_url", page(true)));
  // The trailing space makes a different key, so the lookup finds no grant and the call is
  // refused.
  EXPECT_FALSE(casement::check_capabilities(table(), "plugin:fs|read_file ", page(true)));
}

// A table without the second grant of each doubled key decides every call the same way.
TEST(CapabilityCheck, DoubledGrantsChangeNoDecision) {
  // The copy keeps only the first grant of each key; keys with one grant are unchanged by
  // resize(1).
  CapabilityTable single = table();
  for (auto& [key, list] : single.allowed) list.resize(1);

  // Besides every granted key, the list adds an ungranted fs command, an unknown module and the
  // bare prefix, so refusals are compared too.
  std::vector<std::string> keys = {"plugin:fs|read_dir", "plugin:nothing|here", "plugin:"};
  for (const auto& [key, list] : table().allowed) keys.push_back(key);
  const std::vector<CallingPage> pages = {page(true), page(false), page(true, "other"),
                                          page(false, "other"), page(true, "")};
  for (const auto& key : keys) {
    for (const auto& p : pages) {
      auto full = casement::check_capabilities(table(), key, p);
      auto reduced = casement::check_capabilities(single, key, p);
      ASSERT_EQ(full.has_value(), reduced.has_value()) << key << " " << p.window_label;
      if (!full) continue;
      // Collects the scope ids of the matched grants, skipping grants without one; both tables
      // must yield the same set for each admitted call.
      auto scope_ids = [](const std::vector<const casement::CommandGrant*>& grants) {
        std::set<std::uint64_t> ids;
        for (const auto* g : grants) {
          if (g->scope_id) ids.insert(*g->scope_id);
        }
        return ids;
      };
      EXPECT_EQ(scope_ids(*full), scope_ids(*reduced)) << key;
    }
  }
}

TEST(CapabilityCheck, DeniedGrantsComeFirstAndRemoteGrantsNeedTheirPattern) {
  // local_main keeps the default local flag; remote is non-local and matches only webview labels
  // of the form pane-* at URLs matching its pattern.
  casement::CommandGrant local_main;
  local_main.windows = {"main"};
  casement::CommandGrant remote;
  remote.local = false;
  remote.remote_pattern = "https://*.example/*";
  remote.webviews = {"pane-*"};
  CapabilityTable t;
  t.allowed["plugin:a|b"] = {local_main, remote};
  t.denied["plugin:a|b"] = {remote};
  t.allowed["plugin:a|c"] = {remote};

  // The denied grant is the remote one, which a local main page does not match, so the local_main
  // grant admits the call.
  EXPECT_TRUE(casement::check_capabilities(t, "plugin:a|b", page(true)));
  // A remote pane-1 page at a matching URL matches the denied grant, so it is refused although the
  // same grant also sits in the allowed list.
  EXPECT_FALSE(
      casement::check_capabilities(t, "plugin:a|b", page(false, "pane-1", "https://x.example/p")));
  auto matched =
      casement::check_capabilities(t, "plugin:a|c", page(false, "pane-1", "https://x.example/p"));
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->size(), 1u);
  EXPECT_FALSE(
      casement::check_capabilities(t, "plugin:a|c", page(false, "pane-1", "https://x.other/p")));
  // A local page labelled pane-1 is refused: a|c has only the remote grant, which needs a
  // non-local page.
  EXPECT_FALSE(casement::check_capabilities(t, "plugin:a|c", page(true, "pane-1")));
}

// --- At the shell's entry, below the isolation frame ---

struct Answered {
  // Held through a shared_ptr captured by the answer callback, so replies land in an object that
  // lives as long as the callback does.
  std::vector<casement::Reply> replies;
};

class ShellEntry : public ::testing::Test {
 protected:
  // The headless backend needs no display; the handler answers get_backend_url with a fixed URL
  // and returns false for any other name.
  casement::AppRef build(std::vector<casement::Plugin> plugins) {
    casement::AppBuilder builder;
    builder.with_backend(std::make_unique<casement::testing::HeadlessBackend>());
    for (auto& p : plugins) builder.register_plugin(std::move(p));
    builder.invoke_handler([](casement::CommandCall call) {
      if (call.name != "get_backend_url") return false;
      call.answer.send(casement::reply_json(Json("https://own.example")));
      return true;
    });
    auto built = casement::build_app(std::move(builder), quillmoor::config::build_app_context({}));
    EXPECT_TRUE(built) << built.error();
    return *built;
  }

  casement::Reply route(const casement::AppRef& app, std::string key, bool local = true) {
    auto answered = std::make_shared<Answered>();
    casement::CommandCall call;
    call.name = std::move(key);
    call.body = Json::object();
    call.page = casement::CallingPage{app, "main", "http://localhost:3000/index.html", local};
    call.answer = casement::CallAnswer(
        [answered](casement::Reply reply) { answered->replies.push_back(std::move(reply)); });
    casement::route_command(app, std::move(call));
    EXPECT_EQ(answered->replies.size(), 1u);
    return answered->replies.empty() ? casement::Reply{false, "<none>", std::nullopt}
                                     : answered->replies[0];
  }
};

TEST_F(ShellEntry, RefusesUngrantedCommandsOfARegisteredPlugin) {
  // The fs plug-in is registered, but read_dir has no grant, so the table refuses it before the
  // plug-in is reached; exists is granted only to local pages, so the remote call is refused too.
  auto app = build({casement::plugins::fs_plugin()});
  auto read_dir = route(app, "plugin:fs|read_dir");
  EXPECT_FALSE(read_dir.ok);
  EXPECT_EQ(read_dir.text, "Command plugin:fs|read_dir not allowed by ACL");
  EXPECT_EQ(route(app, "plugin:fs|exists", false).text,
            "Command plugin:fs|exists not allowed by ACL");
  // The program's own commands are not looked up in the table.
  EXPECT_EQ(route(app, "get_backend_url").text, "\"https://own.example\"");
  // A granted key that no plug-in serves is an error, never a success.
  auto unserved = route(app, "plugin:window|center");
  EXPECT_FALSE(unserved.ok);
  // window|center is granted, but no registered plug-in serves it, so the call passes the check
  // and then gets the not-found error.
  EXPECT_EQ(unserved.text, "Command plugin:window|center not found");
}

TEST_F(ShellEntry, AdmittedCallsReachTheScopesOfTheirGrants) {
  casement::Plugin fs;
  fs.name = "fs";
  // The stub answers with the capabilities the call carried, whether a global scope is present,
  // and the allow paths of every command scope, so the test sees what the check attached to the
  // call.
  fs.command = [](std::string_view, casement::CommandCall& call) {
    casement::CallScopes scopes = casement::call_scopes(call);
    Json out = {{"carried", call.matched_capabilities}, {"global", scopes.global != nullptr}};
    out["allow"] = Json::array();
    for (const auto* scope : scopes.command) {
      for (const auto& entry : scope->allow) out["allow"].push_back(entry.at("path"));
    }
    call.answer.send(casement::reply_json(out));
    return true;
  };
  auto app = build({std::move(fs)});
  // write_text_file's grant carries scope id 2, which reaches the plug-in as "scope:2" together
  // with that scope's two allow paths and no global scope.
  EXPECT_EQ(Json::parse(route(app, "plugin:fs|write_text_file").text),
            Json::parse(R"({"carried":["scope:2"],"global":false,
                            "allow":["$APPDATA/**","$APPCONFIG/**"]})"));
  // read_file's grant carries scope id 1, whose allow list holds six paths.
  EXPECT_EQ(Json::parse(route(app, "plugin:fs|read_file").text)["allow"].size(), 6u);
  // Commands whose grants carry no scope reach no path.
  EXPECT_EQ(Json::parse(route(app, "plugin:fs|exists").text),
            Json::parse(R"({"carried":[],"global":false,"allow":[]})"));
}

}  // namespace
