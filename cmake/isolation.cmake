# The isolation page, compiled in: a host tool puts the shell's head script into the page,
# hashes its inline scripts and the frame's style rule, Brotli-compresses it and writes it
# out as C++ together with the two UUIDs of this build tree.

function(quillmoor_embed_isolation target dir)
  if(NOT TARGET embed_isolation)
    add_executable(embed_isolation ${PROJECT_SOURCE_DIR}/casement/tools/embed_isolation.cpp)
    target_include_directories(embed_isolation PRIVATE ${PROJECT_SOURCE_DIR}/casement/include)
    target_link_libraries(embed_isolation PRIVATE platform nlohmann_json::nlohmann_json
                                                  OpenSSL::Crypto PkgConfig::BROTLI)
  endif()

  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(out_hpp ${generated}/config/isolation_assets.hpp)
  set(out_cpp ${generated}/config/isolation_assets.cpp)
  set(head_script ${PROJECT_SOURCE_DIR}/casement/js/isolation_head.js)
  # Drawn on the first build of a tree and kept, so rebuilds serve the same origin.
  set(uuid_file ${CMAKE_BINARY_DIR}/isolation_uuids.txt)

  add_custom_command(
    OUTPUT ${out_hpp} ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}/config
    COMMAND embed_isolation ${dir}/index.html ${head_script} ${uuid_file} ${out_hpp} ${out_cpp}
    DEPENDS embed_isolation ${dir}/index.html ${head_script}
    COMMENT "Embedding the isolation page"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp} ${out_hpp})
  target_include_directories(${target} PUBLIC ${generated})
endfunction()
