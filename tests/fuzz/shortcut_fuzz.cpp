// The shortcut text parser on any bytes: it ends in an accelerator or in a rejection text,
// never in a crash, and what it accepts never grabs a typing key on its own.
#include <casement/plugins/global_shortcut.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = casement::plugins::parse_accelerator(text);
  if (!parsed) {
    if (!parsed.error().starts_with("invalid shortcut")) std::abort();
    return 0;
  }
  const std::string& accelerator = *parsed;
  if (text.size() > 256 || accelerator.empty()) std::abort();
  if (!std::all_of(accelerator.begin(), accelerator.end(),
                   [](char c) { return c > 0x20 && c < 0x7f; })) {
    std::abort();
  }
  // Without a modifier the key must be a function key or a media key.
  const bool held = accelerator.starts_with('<');
  const std::size_t last = accelerator.rfind('>');
  const std::string_view key =
      std::string_view(accelerator).substr(last == std::string::npos ? 0 : last + 1);
  if (key.empty()) std::abort();
  const bool stands_alone = key.starts_with("XF86Audio") ||
                            (key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9');
  if (!held && !stands_alone) std::abort();
  // The same text always reads the same.
  auto again = casement::plugins::parse_accelerator(text);
  if (!again || *again != accelerator) std::abort();
  return 0;
}
