// Build-time tool: resolves the permission manifests and the capability definitions into the
// literal rows of casement/compiled_acl.hpp, so that the program builds its ManifestMap and
// CapabilityTable at start without parsing anything. It also writes both, resolved, as JSON
// for review.
//
// The manifests are written down by rule: every command C gets "allow-" and "deny-" followed
// by C with underscores turned into hyphens; anything else (extra permissions, exceptions to
// the allow side of the rule, path locations with their scope permissions and sets, plain sets
// and the default set) is listed. A capability names permissions or sets as "manifest:id"
// ("core:window:default"), optionally with scope entries of its own; every command that one
// of them reaches gets one grant.
//
// usage: resolve_acl <manifests.json> <out.hpp> <out.cpp> <manifests_out.json>
//                    <capabilities_out.json> <capability.json>...

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow, deny;
  std::vector<std::string> scope_allow, scope_deny;  // path patterns
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;
};

struct Manifest {
  std::vector<std::string> commands;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
  std::vector<std::string> default_members;
};

struct Grant {
  bool local = true;
  std::string remote_pattern;
  std::vector<std::string> windows, webviews;
  std::uint64_t scope_id = 0;
};

struct Scope {
  std::vector<std::string> allow, deny;
};

struct Table {
  std::map<std::string, std::vector<Grant>> allowed, denied;
  std::map<std::uint64_t, Scope> scopes;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Json read_json(const std::string& path) {
  try {
    return Json::parse(read_text(path));
  } catch (const Json::exception& e) {
    throw Failure(path + ": " + e.what());
  }
}

void write_text(const std::string& path, const std::string& content) {
  // Unchanged outputs keep their time stamps, so nothing downstream rebuilds for nothing.
  std::ifstream old(path, std::ios::binary);
  if (old) {
    std::ostringstream text;
    text << old.rdbuf();
    if (text.str() == content) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw Failure("cannot write " + path);
}

std::vector<std::string> strings(const Json& value, const std::string& where) {
  if (value.is_null()) return {};
  if (!value.is_array()) throw Failure(where + ": expected a list of texts");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) throw Failure(where + ": expected a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

const Json& member(const Json& object, const std::string& key, const std::string& where) {
  if (!object.is_object() || !object.contains(key))
    throw Failure(where + ": missing \"" + key + "\"");
  return object.at(key);
}

std::string hyphens(std::string text) {
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

void add_permission(Manifest& manifest, Permission permission, const std::string& where) {
  std::string id = permission.identifier;
  if (id.empty()) throw Failure(where + ": a permission without identifier");
  if (!manifest.permissions.emplace(id, std::move(permission)).second) {
    throw Failure(where + ": permission " + id + " defined twice");
  }
}

void add_set(Manifest& manifest, PermissionSet set, const std::string& where) {
  std::string id = set.identifier;
  if (id.empty() || id == "default") throw Failure(where + ": a set needs an identifier");
  if (manifest.permissions.count(id) != 0 || !manifest.sets.emplace(id, std::move(set)).second) {
    throw Failure(where + ": identifier " + id + " defined twice");
  }
}

Manifest read_manifest(const std::string& key, const Json& spec) {
  const std::string where = "manifest " + key;
  Manifest m;
  m.commands = strings(member(spec, "commands", where), where + " commands");
  if (!std::is_sorted(m.commands.begin(), m.commands.end()) ||
      std::adjacent_find(m.commands.begin(), m.commands.end()) != m.commands.end()) {
    throw Failure(where + ": commands must be listed once each, in byte order");
  }

  // The command rule, with the listed exceptions on the allow side.
  std::map<std::string, std::vector<std::string>> allow_exceptions;
  if (spec.contains("allow_exceptions")) {
    for (const auto& [id, commands] : spec.at("allow_exceptions").items()) {
      allow_exceptions[id] = strings(commands, where + " " + id);
    }
  }
  for (const auto& command : m.commands) {
    Permission allow{"allow-" + hyphens(command), {command}, {}, {}, {}};
    if (auto it = allow_exceptions.find(allow.identifier); it != allow_exceptions.end()) {
      allow.allow = it->second;
      allow_exceptions.erase(it);
    }
    add_permission(m, std::move(allow), where);
    add_permission(m, Permission{"deny-" + hyphens(command), {}, {command}, {}, {}}, where);
  }
  if (!allow_exceptions.empty()) {
    throw Failure(where + ": exception for unknown permission " + allow_exceptions.begin()->first);
  }

  if (spec.contains("permissions")) {
    for (const auto& p : spec.at("permissions")) {
      Permission permission;
      permission.identifier = member(p, "identifier", where).get<std::string>();
      permission.allow = strings(p.value("allow", Json()), where + " " + permission.identifier);
      permission.deny = strings(p.value("deny", Json()), where + " " + permission.identifier);
      add_permission(m, std::move(permission), where);
    }
  }

  // Path locations: scope permissions and sets made by pattern for each location L and each
  // of its folders F ("$" + L in capitals unless listed).
  if (spec.contains("locations")) {
    std::map<std::string, std::vector<std::string>> folder_exceptions;
    if (spec.contains("location_folder_exceptions")) {
      for (const auto& [name, folders] : spec.at("location_folder_exceptions").items()) {
        folder_exceptions[name] = strings(folders, where + " location " + name);
      }
    }
    for (const auto& location : strings(spec.at("locations"), where + " locations")) {
      std::vector<std::string> folders = {"$" + upper(location)};
      if (auto it = folder_exceptions.find(location); it != folder_exceptions.end()) {
        folders = it->second;
      }
      for (const auto& pattern : spec.value("location_scopes", Json::array())) {
        Permission scope;
        scope.identifier =
            replace_all(member(pattern, "identifier", where).get<std::string>(), "{L}", location);
        const auto paths = strings(member(pattern, "paths", where), where + " location scope");
        for (const auto& folder : folders) {
          for (const auto& path : paths)
            scope.scope_allow.push_back(replace_all(path, "{F}", folder));
        }
        add_permission(m, std::move(scope), where);
      }
      for (const auto& pattern : spec.value("location_sets", Json::array())) {
        PermissionSet set;
        set.identifier =
            replace_all(member(pattern, "identifier", where).get<std::string>(), "{L}", location);
        for (const auto& name :
             strings(member(pattern, "members", where), where + " location set")) {
          set.members.push_back(replace_all(name, "{L}", location));
        }
        add_set(m, std::move(set), where);
      }
    }
  }

  if (spec.contains("sets")) {
    for (const auto& s : spec.at("sets")) {
      PermissionSet set;
      set.identifier = member(s, "identifier", where).get<std::string>();
      set.members = strings(member(s, "members", where), where + " " + set.identifier);
      add_set(m, std::move(set), where);
    }
  }
  m.default_members = strings(member(spec, "default", where), where + " default");
  return m;
}

std::pair<std::string, std::string> split_qualified(const std::string& name) {
  const std::size_t colon = name.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == name.size()) {
    throw Failure("\"" + name + "\" is not of the form manifest:identifier");
  }
  return {name.substr(0, colon), name.substr(colon + 1)};
}

using Reached = std::vector<std::pair<std::string, const Permission*>>;

// The permissions that `id` of manifest `key` stands for, in member order. Members name
// identifiers of the same manifest, except in "core", whose members are qualified.
void resolve(const std::map<std::string, Manifest>& manifests, const std::string& key,
             const std::string& id, std::vector<std::string>& path, Reached& out) {
  const std::string name = key + ":" + id;
  auto found = manifests.find(key);
  if (found == manifests.end()) throw Failure("unknown manifest in " + name);
  if (std::find(path.begin(), path.end(), name) != path.end()) {
    throw Failure("set " + name + " contains itself");
  }
  const Manifest& m = found->second;
  const std::vector<std::string>* members = nullptr;
  if (id == "default") {
    members = &m.default_members;
  } else if (auto p = m.permissions.find(id); p != m.permissions.end()) {
    out.emplace_back(key, &p->second);
    return;
  } else if (auto s = m.sets.find(id); s != m.sets.end()) {
    members = &s->second.members;
  } else {
    throw Failure("unknown permission or set " + name);
  }
  path.push_back(name);
  for (const auto& member_name : *members) {
    if (key == "core") {
      auto [k, i] = split_qualified(member_name);
      resolve(manifests, k, i, path, out);
    } else {
      resolve(manifests, key, member_name, path, out);
    }
  }
  path.pop_back();
}

void check_manifests(const std::map<std::string, Manifest>& manifests) {
  for (const auto& [key, m] : manifests) {
    // Every member must resolve.
    std::vector<std::string> path;
    Reached ignored;
    resolve(manifests, key, "default", path, ignored);
    for (const auto& [id, set] : m.sets) resolve(manifests, key, id, path, ignored);
    // A permission names commands of its manifest, or the identifier of a scope permission.
    for (const auto& [id, p] : m.permissions) {
      for (const auto* list : {&p.allow, &p.deny}) {
        for (const auto& command : *list) {
          const bool is_command = std::binary_search(m.commands.begin(), m.commands.end(), command);
          auto scope = m.permissions.find(command);
          const bool is_scope = scope != m.permissions.end() && !scope->second.scope_allow.empty();
          if (!is_command && !is_scope) {
            throw Failure(key + ":" + id + " names " + command + ", which is not a command");
          }
        }
      }
    }
  }
}

std::string module_name(const std::string& manifest_key) {
  return manifest_key.starts_with("core:") ? manifest_key.substr(5) : manifest_key;
}

std::vector<std::string> scope_paths(const Json& entries, const std::string& where) {
  std::vector<std::string> out;
  if (entries.is_null()) return out;
  if (!entries.is_array()) throw Failure(where + ": scope entries must be a list");
  for (const auto& entry : entries) {
    if (!entry.is_object() || entry.size() != 1 || !entry.contains("path") ||
        !entry.at("path").is_string()) {
      throw Failure(where + ": each scope entry must be {\"path\": pattern}");
    }
    out.push_back(entry.at("path").get<std::string>());
  }
  return out;
}

void add_capability(const std::map<std::string, Manifest>& manifests, const Json& capability,
                    const std::string& where, Table& table) {
  Grant base;
  base.local = capability.value("local", true);
  if (!base.local) base.remote_pattern = member(capability, "remote", where).get<std::string>();
  base.windows = strings(capability.value("windows", Json::array()), where + " windows");
  base.webviews = strings(capability.value("webviews", Json::array()), where + " webviews");
  if (base.windows.empty() && base.webviews.empty()) {
    throw Failure(where + ": a capability must name windows or web views");
  }
  for (const auto& entry : member(capability, "permissions", where)) {
    std::string name;
    Scope scope;
    if (entry.is_string()) {
      name = entry.get<std::string>();
    } else {
      name = member(entry, "identifier", where).get<std::string>();
      scope.allow = scope_paths(entry.value("allow", Json()), where + " " + name);
      scope.deny = scope_paths(entry.value("deny", Json()), where + " " + name);
    }
    auto [key, id] = split_qualified(name);
    std::vector<std::string> path;
    Reached reached;
    resolve(manifests, key, id, path, reached);
    for (const auto& [k, permission] : reached) {
      scope.allow.insert(scope.allow.end(), permission->scope_allow.begin(),
                         permission->scope_allow.end());
      scope.deny.insert(scope.deny.end(), permission->scope_deny.begin(),
                        permission->scope_deny.end());
    }
    Grant grant = base;
    if (!scope.allow.empty() || !scope.deny.empty()) {
      grant.scope_id = table.scopes.size() + 1;
      table.scopes.emplace(grant.scope_id, scope);
    }
    for (const auto& [k, permission] : reached) {
      const Manifest& m = manifests.at(k);
      for (const auto* list : {&permission->allow, &permission->deny}) {
        for (const auto& command : *list) {
          if (!std::binary_search(m.commands.begin(), m.commands.end(), command)) {
            throw Failure(where + ": " + name + " reaches " + k + ":" + permission->identifier +
                          ", which names " + command + ", not a command");
          }
          auto& grants = list == &permission->allow ? table.allowed : table.denied;
          grants["plugin:" + module_name(k) + "|" + command].push_back(grant);
        }
      }
    }
  }
}

// --- JSON for review ---

OrderedJson path_entries(const std::vector<std::string>& paths) {
  OrderedJson out = OrderedJson::array();
  for (const auto& p : paths) out.push_back(OrderedJson{{"path", p}});
  return out;
}

OrderedJson manifests_json(const std::map<std::string, Manifest>& manifests) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, m] : manifests) {
    OrderedJson permissions = OrderedJson::object();
    for (const auto& [id, p] : m.permissions) {
      OrderedJson permission = {
          {"identifier", p.identifier}, {"allowed_commands", p.allow}, {"denied_commands", p.deny}};
      if (!p.scope_allow.empty()) permission["allowed_scope"] = path_entries(p.scope_allow);
      if (!p.scope_deny.empty()) permission["denied_scope"] = path_entries(p.scope_deny);
      permissions[id] = std::move(permission);
    }
    OrderedJson sets = OrderedJson::object();
    for (const auto& [id, s] : m.sets) {
      sets[id] = {{"identifier", s.identifier}, {"description", ""}, {"members", s.members}};
    }
    out[key] = {{"default_set",
                 {{"identifier", "default"}, {"description", ""}, {"members", m.default_members}}},
                {"permissions", std::move(permissions)},
                {"sets", std::move(sets)}};
  }
  return out;
}

OrderedJson grants_json(const std::map<std::string, std::vector<Grant>>& grants) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, list] : grants) {
    OrderedJson items = OrderedJson::array();
    for (const auto& g : list) {
      OrderedJson context =
          g.local ? OrderedJson("local") : OrderedJson{{"remote", g.remote_pattern}};
      items.push_back({{"execution_context", context},
                       {"windows", g.windows},
                       {"webviews", g.webviews},
                       {"scope_id", g.scope_id == 0 ? OrderedJson() : OrderedJson(g.scope_id)}});
    }
    out[key] = std::move(items);
  }
  return out;
}

OrderedJson table_json(const Table& table) {
  OrderedJson scopes = OrderedJson::object();
  for (const auto& [id, s] : table.scopes) {
    scopes[std::to_string(id)] = {{"allow", path_entries(s.allow)}, {"deny", path_entries(s.deny)}};
  }
  return {{"allowed", grants_json(table.allowed)},
          {"denied", grants_json(table.denied)},
          {"command_scopes", std::move(scopes)},
          {"global_scope", OrderedJson::object()},
          {"own_commands_covered", false}};
}

// --- C++ literals ---

std::string c_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

class Pool {
 public:
  std::string run(const std::vector<std::string>& items) {
    const std::size_t begin = items_.size();
    items_.insert(items_.end(), items.begin(), items.end());
    return "{" + std::to_string(begin) + ", " + std::to_string(items.size()) + "}";
  }
  std::size_t one(const std::string& item) {
    items_.push_back(item);
    return items_.size() - 1;
  }
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

std::string array(const std::string& type, const std::string& name,
                  const std::vector<std::string>& rows) {
  if (rows.empty()) return "constexpr std::span<const " + type + "> " + name + "{};\n";
  std::string out = "constexpr " + type + " " + name + "[] = {\n";
  for (const auto& row : rows) out += "    " + row + ",\n";
  return out + "};\n";
}

std::string generate_source(const std::map<std::string, Manifest>& manifests, const Table& table) {
  Pool pool;
  std::vector<std::string> manifest_rows, permission_rows, set_rows, grant_rows, scope_rows;
  for (const auto& [key, m] : manifests) {
    const std::size_t permissions_begin = permission_rows.size();
    for (const auto& [id, p] : m.permissions) {
      const std::size_t identifier = pool.one(id);
      permission_rows.push_back("{" + std::to_string(identifier) + ", " + pool.run(p.allow) + ", " +
                                pool.run(p.deny) + ", " + pool.run(p.scope_allow) + ", " +
                                pool.run(p.scope_deny) + "}");
    }
    const std::size_t sets_begin = set_rows.size();
    for (const auto& [id, s] : m.sets) {
      const std::size_t identifier = pool.one(id);
      set_rows.push_back("{" + std::to_string(identifier) + ", " + pool.run(s.members) + "}");
    }
    const std::size_t key_index = pool.one(key);
    manifest_rows.push_back(
        "{" + std::to_string(key_index) + ", " + std::to_string(permissions_begin) + ", " +
        std::to_string(m.permissions.size()) + ", " + std::to_string(sets_begin) + ", " +
        std::to_string(m.sets.size()) + ", " + pool.run(m.default_members) + "}");
  }
  for (const auto* grants : {&table.allowed, &table.denied}) {
    for (const auto& [key, list] : *grants) {
      const std::size_t key_index = pool.one(key);
      for (const auto& g : list) {
        const std::size_t remote = g.local ? 0 : pool.one(g.remote_pattern);
        grant_rows.push_back("{" + std::to_string(key_index) + ", " +
                             (grants == &table.denied ? "true" : "false") + ", " +
                             (g.local ? "true" : "false") + ", " + std::to_string(remote) + ", " +
                             pool.run(g.windows) + ", " + pool.run(g.webviews) + ", " +
                             std::to_string(g.scope_id) + "}");
      }
    }
  }
  for (const auto& [id, s] : table.scopes) {
    scope_rows.push_back("{" + std::to_string(id) + ", " + pool.run(s.allow) + ", " +
                         pool.run(s.deny) + "}");
  }
  std::vector<std::string> literals;
  for (const auto& item : pool.items()) literals.push_back(c_literal(item));

  std::string out =
      "// Generated by resolve_acl from the permission manifests and the capability\n"
      "// definitions. Do not edit.\n"
      "#include \"config/compiled_acl_data.hpp\"\n\n"
      "#include <span>\n#include <string_view>\n\n"
      "namespace quillmoor::config {\n"
      "namespace {\n\n"
      "// clang-format off\n";
  out += array("std::string_view", "kStrings", literals);
  out += array("casement::ManifestRow", "kManifests", manifest_rows);
  out += array("casement::PermissionRow", "kPermissions", permission_rows);
  out += array("casement::SetRow", "kSets", set_rows);
  out += array("casement::GrantRow", "kGrants", grant_rows);
  out += array("casement::ScopeRow", "kScopes", scope_rows);
  out +=
      "// clang-format on\n\n"
      "}  // namespace\n\n"
      "const casement::CompiledAcl& compiled_acl() {\n"
      "  static const casement::CompiledAcl acl{kStrings, kManifests, kPermissions,\n"
      "                                         kSets,    kGrants,    kScopes};\n"
      "  return acl;\n"
      "}\n\n"
      "}  // namespace quillmoor::config\n";
  return out;
}

const char* kHeader =
    "// Generated by resolve_acl. Do not edit.\n"
    "#pragma once\n\n"
    "#include \"casement/compiled_acl.hpp\"\n\n"
    "namespace quillmoor::config {\n\n"
    "// The program's permission manifests and its resolved capability table, as literal rows.\n"
    "const casement::CompiledAcl& compiled_acl();\n\n"
    "}  // namespace quillmoor::config\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: resolve_acl <manifests.json> <out.hpp> <out.cpp> <manifests_out.json> "
                 "<capabilities_out.json> <capability.json>...\n";
    return 1;
  }
  try {
    const Json spec = read_json(argv[1]);
    if (!spec.is_object()) throw Failure(std::string(argv[1]) + ": expected an object");
    std::map<std::string, Manifest> manifests;
    for (const auto& [key, manifest] : spec.items())
      manifests.emplace(key, read_manifest(key, manifest));
    check_manifests(manifests);

    Table table;
    for (int i = 6; i < argc; ++i) add_capability(manifests, read_json(argv[i]), argv[i], table);

    write_text(argv[2], kHeader);
    write_text(argv[3], generate_source(manifests, table));
    write_text(argv[4], manifests_json(manifests).dump(2) + "\n");
    write_text(argv[5], table_json(table).dump(2) + "\n");
  } catch (const std::exception& e) {
    std::cerr << "resolve_acl: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
