// Shortcut texts as the page writes them ("CommandOrControl+Shift+K"), read into the
// accelerator form the key grabber takes. Page text reaches this unfiltered, so nothing here
// throws on any input and every byte is treated as ASCII, whatever the locale.
#include "casement/plugins/global_shortcut.hpp"

#include <algorithm>
#include <charconv>
#include <map>

namespace casement::plugins {
namespace {

// Checked before the text is split, so the work done on any page text stays bounded.
constexpr std::size_t kMaxShortcutText = 256;
// Highest function key accepted; F25 and above are refused, and looks_like_function_key adds a
// hint to that error.
constexpr unsigned kLastFunctionKey = 24;

char ascii_lower(char c) {
  // Only A to Z are changed, so bytes outside ASCII pass through unchanged and no locale is
  // consulted.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Modifier names, as written in shortcut texts, and their accelerator form.
std::optional<std::string_view> modifier(std::string_view name) {
  // Lookup is on the lowered name, so "Shift", "SHIFT" and "shift" all give "<Shift>". Several
  // names share one form, which lets the duplicate check in parse_accelerator catch
  // "Ctrl+Control+K".
  static const std::map<std::string, std::string_view, std::less<>> kModifiers = {
      {"commandorcontrol", "<Control>"},
      {"commandorctrl", "<Control>"},
      {"cmdorctrl", "<Control>"},
      {"cmdorcontrol", "<Control>"},
      {"control", "<Control>"},
      {"ctrl", "<Control>"},
      {"command", "<Super>"},
      {"cmd", "<Super>"},
      {"super", "<Super>"},
      {"meta", "<Super>"},
      {"alt", "<Alt>"},
      {"option", "<Alt>"},
      {"shift", "<Shift>"},
  };
  auto it = kModifiers.find(lower(name));
  if (it == kModifiers.end()) return std::nullopt;
  return it->second;
}

struct Key {
  std::string symbol;
  // Function and media keys type nothing, so grabbing one alone takes no typing from others.
  bool may_stand_alone = false;
};

// "f1" .. "f24", written without leading zeros; nullopt for anything else.
std::optional<unsigned> function_key_number(std::string_view lowered) {
  // A leading zero is refused here, so "f07" is not read as F7. "f1" gives 1 and "f24" gives 24.
  if (lowered.size() < 2 || lowered[0] != 'f' || lowered[1] == '0') return std::nullopt;
  const std::string_view digits = lowered.substr(1);
  // Every byte after the f must be a digit, so "f1x" fails. from_chars then reports a number too
  // large for unsigned, such as a long run of nines, as an error.
  if (!std::all_of(digits.begin(), digits.end(), ascii_digit)) return std::nullopt;
  unsigned number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (number < 1 || number > kLastFunctionKey) return std::nullopt;
  return number;
}

// Used only for the error hint: it matches any f followed by digits that function_key_number
// refused, such as "f25", "f0" or "f07".
bool looks_like_function_key(std::string_view lowered) {
  return lowered.size() >= 2 && lowered[0] == 'f' &&
         std::all_of(lowered.begin() + 1, lowered.end(), ascii_digit);
}

// Key names and their key symbol names.
std::optional<Key> key(std::string_view name) {
  // A single character is handled before lowering. A letter gives its lowercase symbol, so "K" and
  // "k" both give "k". A digit stays as it is, and the listed punctuation marks map to their
  // symbol names.
  if (name.size() == 1) {
    const char c = name[0];
    if (ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z')) {
      return Key{std::string(1, ascii_lower(c))};
    }
    // The plus sign never arrives here, because parse_accelerator splits on it; it is written as
    // "Plus" instead.
    static const std::map<char, std::string> kPunctuation = {
        {',', "comma"},       {'.', "period"},      {'/', "slash"},        {';', "semicolon"},
        {'\'', "apostrophe"}, {'[', "bracketleft"}, {']', "bracketright"}, {'\\', "backslash"},
        {'`', "grave"},       {'=', "equal"},       {'-', "minus"},
    };
    auto it = kPunctuation.find(c);
    if (it == kPunctuation.end()) return std::nullopt;
    return Key{it->second};
  }
  // Longer names are lowered, so "PageUp" and "pageup" both give "Page_Up". An empty name falls
  // through every table and yields nullopt.
  const std::string n = lower(name);
  if (auto number = function_key_number(n)) return Key{"F" + std::to_string(*number), true};
  static const std::map<std::string, std::string, std::less<>> kNamed = {
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"del", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"arrowup", "Up"},
      {"arrowdown", "Down"},
      {"arrowleft", "Left"},
      {"arrowright", "Right"},
      {"plus", "plus"},
      {"minus", "minus"},
      {"printscreen", "Print"},
      {"pause", "Pause"},
  };
  if (auto it = kNamed.find(n); it != kNamed.end()) return Key{it->second};
  static const std::map<std::string, std::string, std::less<>> kMedia = {
      {"mediaplaypause", "XF86AudioPlay"},     {"mediaplay", "XF86AudioPlay"},
      {"mediapause", "XF86AudioPause"},        {"mediastop", "XF86AudioStop"},
      {"medianexttrack", "XF86AudioNext"},     {"mediatracknext", "XF86AudioNext"},
      {"mediaprevioustrack", "XF86AudioPrev"}, {"mediatrackprevious", "XF86AudioPrev"},
      {"volumeup", "XF86AudioRaiseVolume"},    {"audiovolumeup", "XF86AudioRaiseVolume"},
      {"volumedown", "XF86AudioLowerVolume"},  {"audiovolumedown", "XF86AudioLowerVolume"},
      {"volumemute", "XF86AudioMute"},         {"audiovolumemute", "XF86AudioMute"},
  };
  // Media keys, like function keys, are marked as allowed to stand alone.
  if (auto it = kMedia.find(n); it != kMedia.end()) return Key{it->second, true};
  return std::nullopt;
}

}  // namespace

Expected<std::string> parse_accelerator(std::string_view text) {
  // Only wholly empty text is refused here. A text such as "Shift+" still reaches key with an
  // empty last part and fails there as unknown key "".
  if (text.empty()) return Error{"invalid shortcut \"\": it names no key"};
  if (text.size() > kMaxShortcutText) return Error{"invalid shortcut: too long"};
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits on every plus sign and keeps empty parts: "Ctrl++" gives "Ctrl", "", "", so the empty
  // middle part fails as an unknown modifier.
  while (true) {
    const std::size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::string modifiers;
  bool holds_modifier = false;
  // Every part but the last is a modifier; a text with no plus sign has one part and so no
  // modifiers.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifier(parts[i]);
    if (!m)
      return Error{"invalid shortcut " + quoted + ": unknown modifier \"" + std::string(parts[i]) +
                   "\""};
    // Substring search works because each form is a distinct bracketed tag. Modifiers keep the
    // order written, so "Shift+Ctrl+K" gives "<Shift><Control>k", not "<Control><Shift>k".
    if (modifiers.find(*m) != std::string::npos) {
      return Error{"invalid shortcut " + quoted + ": modifier given twice"};
    }
    modifiers += *m;
    holds_modifier = true;
  }
  const std::string_view last = parts.back();
  auto k = key(last);
  if (!k) {
    std::string reason = "unknown key \"" + std::string(last) + "\"";
    if (looks_like_function_key(lower(last))) reason += " (function keys are F1 to F24)";
    return Error{"invalid shortcut " + quoted + ": " + reason};
  }
  // The grab covers the whole desktop: a typing key with no modifier would be taken from
  // every other program.
  if (!holds_modifier && !k->may_stand_alone) {
    return Error{"invalid shortcut " + quoted +
                 ": a key without a modifier would be taken from every other program; only "
                 "function keys and media keys may stand alone"};
  }
  // Example: "CommandOrControl+Shift+K" gives "<Control><Shift>k", and "F5" alone gives "F5".
  return modifiers + k->symbol;
}

}  // namespace casement::plugins
