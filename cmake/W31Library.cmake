# A deliverable library: a shared object whose dynamic symbols are exactly its
# exports (the version script), bound to its own definitions, with its public
# header installed under include/<name>/; and a static copy of the same
# sources (<name>_internal, with <NAME>_INTERNAL defined) for the tests that
# call its internal routines.
function(w31_deliverable_library name)
  cmake_parse_arguments(ARG "" "EXPORTS;HEADER" "SOURCES" ${ARGN})
  string(TOUPPER ${name} upper)
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC w31)
  target_link_options(${name} PRIVATE -Wl,--version-script=${ARG_EXPORTS} -Wl,-Bsymbolic)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden LINK_DEPENDS ${ARG_EXPORTS})
  install(TARGETS ${name} EXPORT w31Targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${ARG_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${name})

  add_library(${name}_internal STATIC ${ARG_SOURCES})
  target_include_directories(${name}_internal PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name}_internal PUBLIC ${upper}_INTERNAL)
  target_link_libraries(${name}_internal PUBLIC w31)
endfunction()
