// The run-time loader of libcurl: a library that cannot serve gives an error naming why, and
// no half-resolved record.
#include "curl_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CurlLibrary, ALibraryThatCannotServeGivesTheLoadersErrorAndNoFunctions) {
  struct Case {
    const char* name;
    const char* named_in_error;
  };
  for (const Case& c : {
           Case{"libcurl-quillmoor-absent.so.4", "libcurl-quillmoor-absent.so.4"},
           Case{"libc.so.6", "curl_global_init"},  // loads, but has none of the functions
       }) {
    SCOPED_TRACE(c.name);
    platform::CurlLoad load = platform::load_curl_library(c.name);
    EXPECT_FALSE(load.library.has_value());
    EXPECT_NE(load.error.find(c.named_in_error), std::string::npos) << load.error;
  }
}

}  // namespace
