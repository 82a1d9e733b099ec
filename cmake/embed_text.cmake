# Writes each input file as a std::string_view constant named after the file
# (js_<stem>), plus a lookup by stem, in NAMESPACE (casement::embedded unless given).
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE "casement::embedded")
endif()
set(content "// Generated from page scripts. Do not edit.\n#include <string_view>\n#include <map>\n#include <string>\nnamespace ${NAMESPACE} {\n")
set(lookup "")
foreach(input IN LISTS INPUTS)
  get_filename_component(stem ${input} NAME_WE)
  string(MAKE_C_IDENTIFIER ${stem} ident)
  file(READ ${input} text)
  # Raw string literal; the delimiter does not occur in our scripts.
  string(APPEND content "extern const std::string_view js_${ident};\nconst std::string_view js_${ident} = R\"casement_js(${text})casement_js\";\n")
  string(APPEND lookup "    {\"${stem}\", js_${ident}},\n")
endforeach()
string(APPEND content "const std::map<std::string, std::string_view>& page_scripts() {\n  static const std::map<std::string, std::string_view> scripts{\n${lookup}  };\n  return scripts;\n}\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUT} "${content}")
