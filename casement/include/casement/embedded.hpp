// The shell's page scripts (casement/js/*.js), compiled in; looked up by file stem.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace casement::embedded {

const std::map<std::string, std::string_view>& page_scripts();

}  // namespace casement::embedded
