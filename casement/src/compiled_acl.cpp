/*
 * Rebuilds the permission manifests and the command capability table from a CompiledAcl, whose
 * rows name strings by index into one shared string list and reach other rows or strings through
 * begin/count ranges. build_manifest_map turns each manifest row into a PermissionManifest holding
 * a default set, its permissions and its named sets, keyed by the row's key string.
 * build_capability_table files each grant row under its command key in either the allowed or the
 * denied list, then adds every scope row by id. The helpers return owned strings and JSON, so
 * neither result refers back into the acl.
 */
#include "casement/compiled_acl.hpp"

#include <string>
#include <utility>
#include <vector>

namespace casement {
namespace {

// An owned copy of one entry of the shared string list; every index passed in comes from a row.
std::string text(const CompiledAcl& acl, std::uint32_t index) {
  return std::string(acl.strings[index]);
}

// A run is `count` consecutive strings starting at `begin`: begin 4 and count 2 give strings 4 and
// 5, and count 0 gives an empty list.
std::vector<std::string> texts(const CompiledAcl& acl, StringRun run) {
  std::vector<std::string> out;
  out.reserve(run.count);
  for (std::uint32_t i = 0; i < run.count; ++i) out.push_back(text(acl, run.begin + i));
  return out;
}

// Each string of the run becomes a {"path": ...} object, the form that both permission scopes and
// command scopes take.
std::vector<Json> path_entries(const CompiledAcl& acl, StringRun run) {
  std::vector<Json> out;
  out.reserve(run.count);
  for (std::uint32_t i = 0; i < run.count; ++i) {
    out.push_back(Json{{"path", text(acl, run.begin + i)}});
  }
  return out;
}

}  // namespace

ManifestMap build_manifest_map(const CompiledAcl& acl) {
  ManifestMap map;
  for (const ManifestRow& row : acl.manifests) {
    PermissionManifest manifest;
    manifest.default_set = PermissionSet{"default", "", texts(acl, row.default_members)};
    for (std::uint32_t i = 0; i < row.permissions_count; ++i) {
      const PermissionRow& p = acl.permissions[row.permissions_begin + i];
      Permission permission;
      permission.identifier = text(acl, p.identifier);
      permission.allow_commands = texts(acl, p.allow);
      permission.deny_commands = texts(acl, p.deny);
      permission.allow_scope = path_entries(acl, p.scope_allow);
      permission.deny_scope = path_entries(acl, p.scope_deny);
      // The key is copied out first because `permission` is moved in the same call, and the order
      // in which arguments are evaluated is unspecified.
      std::string key = permission.identifier;
      manifest.permissions.emplace(std::move(key), std::move(permission));
    }
    for (std::uint32_t i = 0; i < row.sets_count; ++i) {
      const SetRow& s = acl.sets[row.sets_begin + i];
      PermissionSet set{text(acl, s.identifier), "", texts(acl, s.members)};
      std::string key = set.identifier;
      manifest.sets.emplace(std::move(key), std::move(set));
    }
    map.emplace(text(acl, row.key), std::move(manifest));
  }
  return map;
}

CapabilityTable build_capability_table(const CompiledAcl& acl) {
  CapabilityTable table;
  for (const GrantRow& row : acl.grants) {
    CommandGrant grant;
    grant.local = row.local;
    if (!row.local) grant.remote_pattern = text(acl, row.remote_pattern);
    grant.windows = texts(acl, row.windows);
    grant.webviews = texts(acl, row.webviews);
    // A scope id of 0 means the grant has no scope, so the field is left unset.
    if (row.scope_id != 0) grant.scope_id = row.scope_id;
    auto& grants = row.denied ? table.denied : table.allowed;
    // operator[] starts an empty list for a new command, and several rows for the same command add
    // to it in row order.
    grants[text(acl, row.key)].push_back(std::move(grant));
  }
  for (const ScopeRow& row : acl.scopes) {
    table.command_scopes.emplace(
        row.id, CommandScope{path_entries(acl, row.allow), path_entries(acl, row.deny)});
  }
  table.own_commands_covered = false;
  return table;
}

}  // namespace casement
