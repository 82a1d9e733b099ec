// The real windowing system: GTK 3 windows with WebKitGTK 4.1 web views.
#pragma once

#include "casement/backend.hpp"

#include <memory>

namespace casement {

std::unique_ptr<Backend> make_gtk_backend();

}  // namespace casement
