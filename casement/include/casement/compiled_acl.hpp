// Permission manifests and capability tables as compiled-in literal rows. A build-time tool
// (casement/tools/resolve_acl.cpp) resolves the manifests and the capability definitions into
// these rows; at start they are turned into the ManifestMap and CapabilityTable of the
// AppContext without reading a file or parsing anything.
//
// Every list is a run of `strings`: `begin` is the index of its first entry, `count` its
// length. Scope entries are path patterns, each standing for the JSON object {"path": pattern}.
#pragma once

#include "casement/context.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace casement {

struct StringRun {
  std::uint32_t begin = 0;
  std::uint32_t count = 0;
};

struct PermissionRow {
  std::uint32_t identifier = 0;
  StringRun allow, deny, scope_allow, scope_deny;
};

struct SetRow {
  std::uint32_t identifier = 0;
  StringRun members;
};

struct ManifestRow {
  std::uint32_t key = 0;
  std::uint32_t permissions_begin = 0, permissions_count = 0;  // rows of `permissions`
  std::uint32_t sets_begin = 0, sets_count = 0;                // rows of `sets`
  StringRun default_members;
};

struct GrantRow {
  std::uint32_t key = 0;
  bool denied = false;
  bool local = true;
  std::uint32_t remote_pattern = 0;  // used when not local
  StringRun windows, webviews;
  std::uint64_t scope_id = 0;  // 0: none
};

struct ScopeRow {
  std::uint64_t id = 0;
  StringRun allow, deny;
};

struct CompiledAcl {
  std::span<const std::string_view> strings;
  std::span<const ManifestRow> manifests;
  std::span<const PermissionRow> permissions;
  std::span<const SetRow> sets;
  std::span<const GrantRow> grants;  // in key order, a key's grants in resolution order
  std::span<const ScopeRow> scopes;
};

ManifestMap build_manifest_map(const CompiledAcl& acl);
CapabilityTable build_capability_table(const CompiledAcl& acl);

}  // namespace casement
