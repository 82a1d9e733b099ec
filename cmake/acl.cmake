# The permission manifests and the capability definitions, resolved at build time by a host
# tool into literal rows of generated C++ (config/compiled_acl_data.{hpp,cpp}); the resolved
# manifests and table are written beside them as JSON for review.

function(quillmoor_compile_acl target manifests)
  if(NOT TARGET resolve_acl)
    add_executable(resolve_acl ${PROJECT_SOURCE_DIR}/casement/tools/resolve_acl.cpp)
    target_link_libraries(resolve_acl PRIVATE nlohmann_json::nlohmann_json)
  endif()

  set(capabilities ${ARGN})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(out_hpp ${generated}/config/compiled_acl_data.hpp)
  set(out_cpp ${generated}/config/compiled_acl_data.cpp)
  set(out_manifests ${generated}/config/manifests.json)
  set(out_table ${generated}/config/capability_table.json)

  add_custom_command(
    OUTPUT ${out_hpp} ${out_cpp} ${out_manifests} ${out_table}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}/config
    COMMAND resolve_acl ${manifests} ${out_hpp} ${out_cpp} ${out_manifests} ${out_table}
            ${capabilities}
    DEPENDS resolve_acl ${manifests} ${capabilities}
    COMMENT "Resolving the permission manifests and the capability table"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp} ${out_hpp})
  target_include_directories(${target} PUBLIC ${generated})
endfunction()
