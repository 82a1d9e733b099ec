// The shell's page scripts (casement/js/*.js), compiled in; looked up by file stem.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace casement::embedded {

const std::map<std::string, std::string_view>& page_scripts();

}  // namespace casement::embedded

namespace casement {

// The published page scripts carried as the context's global page scripts: the shell's own
// script interface first, then those of the twelve plug-ins that have one.
std::vector<std::string_view> global_page_scripts();

}  // namespace casement
