// The capability check of the calls that the table covers ("plugin:" keys, and the
// application's own commands when the table says so), and how a plug-in reaches the scopes of
// the grants that admitted its call.
#pragma once

#include "casement/context.hpp"
#include "casement/ipc.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace casement {

// The allowed grants of `key` that match the calling page, in table order; none when the call
// is refused: a denied grant of the key matches, the key is not in the table, or none of its
// allowed grants matches. A grant matches when its execution context is the page's kind of
// origin (a remote grant also needs the page address to match its URL pattern) and one of its
// window patterns matches the calling window's label or one of its web-view patterns the
// calling web view's (each window has one web view, labelled like the window).
std::optional<std::vector<const CommandGrant*>> check_capabilities(const CapabilityTable& table,
                                                                   std::string_view key,
                                                                   const CallingPage& page);

// An admitted call carries its grants' scopes in CommandCall::matched_capabilities, as
// "scope:<id>" for each distinct command scope id of its matching grants, in grant order.
// call_scopes() gives the same as the table's own records: the command scopes named there,
// and the global scope of the call's module. A plug-in that guards paths or the like allows
// what some scope allows and no scope denies; a call that carries no scope reaches nothing.
struct CallScopes {
  std::vector<const CommandScope*> command;  // owned by the application's context
  const CommandScope* global = nullptr;      // none when the module has no global scope
};
CallScopes call_scopes(const CommandCall& call);

}  // namespace casement
