# Modules of the system: each source is compiled once, into an object library;
# the deliverable (a shared library or a program) is those objects plus its
# load hooks, and <name>_internal, a static library of the very same objects,
# is what the tests and benchmarks link to reach the routines inside (with
# the layer's internal build, w31_internal, for the layer's test calls).

# The version node every export of a library carries (W31_1, TWINMIX_1,
# RUNGAUGE_1): a host linked to it records the node beside each symbol, so
# an interface that changes incompatibly gets a new node (and a new soname)
# on purpose, and abi/ holds the interface each node stands for.
function(w31_version_node name out)
  string(TOUPPER "${name}_1" node)
  set(${out} ${node} PARENT_SCOPE)
endfunction()

# A linker version script that exports exactly the symbols of a checked-in
# list (one a line, as nm -D --defined-only names them; # starts a comment),
# each in version node NODE.
function(w31_export_script list script node)
  file(STRINGS ${list} lines)
  set(names)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line AND NOT line MATCHES "^#")
      list(APPEND names "${line}")
    endif()
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "${list}: no symbols listed")
  endif()
  list(JOIN names ";\n    " global)
  file(CONFIGURE OUTPUT ${script} CONTENT "${node} {\n  global:\n    ${global};\n  local: *;\n};\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
endfunction()

# The names of a module's export table, read from the source that holds it:
# one row a line, {ordinal, "NAME", ...}.
function(w31_export_names source out)
  file(STRINGS ${source} rows REGEX "^ *\\{[0-9]+, \"[A-Za-z_0-9]+\",")
  set(names)
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^ *\\{[0-9]+, \"([A-Za-z_0-9]+)\",.*" "\\1" name "${row}")
    list(APPEND names ${name})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "${source}: no export table rows found")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Adds the load and unload hooks of module MODULE (declared with W31_MODULE)
# to target: only the deliverable gets them.
function(w31_module_hooks target module)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_module_hooks.cpp)
  file(CONFIGURE OUTPUT ${file} CONTENT
    "// Made by the build: the load and unload hooks of module @module@.\n#include \"w31/kernel.h\"\n\nW31_MODULE_HOOKS(@module@)\n"
    @ONLY)
  target_sources(${target} PRIVATE ${file})
endfunction()

function(w31_module_objects name)
  add_library(${name}_objects OBJECT ${ARGN})
  target_include_directories(${name}_objects PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(${name}_objects PUBLIC w31)
  set_target_properties(${name}_objects PROPERTIES CXX_VISIBILITY_PRESET hidden)
  add_library(${name}_internal STATIC $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name}_internal PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(${name}_internal PUBLIC w31_internal)
endfunction()

# A deliverable library: a shared object whose dynamic symbols are exactly
# its export table (a version script made from the table), bound to its own
# definitions; its public header is include/<name>/, installed with the rest
# of include/.
function(w31_deliverable_library name)
  cmake_parse_arguments(ARG "" "MODULE;TABLE" "SOURCES" ${ARGN})
  w31_module_objects(${name} ${ARG_SOURCES})
  w31_export_names(${ARG_TABLE} exports)
  list(JOIN exports "; " global)
  w31_version_node(${name} node)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  file(CONFIGURE OUTPUT ${script} CONTENT "${node} {\n  global: ${global};\n  local: *;\n};\n")
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
  w31_module_hooks(${name} ${ARG_MODULE})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC w31)
  target_link_options(${name} PRIVATE -Wl,--version-script=${script} -Wl,-Bsymbolic)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden LINK_DEPENDS ${script})
  set_target_properties(${name} PROPERTIES VERSION ${W31_LIBRARY_VERSION} SOVERSION ${W31_SOVERSION})
  install(TARGETS ${name} EXPORT w31Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libraries NAMELINK_COMPONENT development)
endfunction()

# A deliverable program: its exports (the table's names) are the program's
# dynamic symbols, for the layer to find by name.
function(w31_deliverable_program name)
  cmake_parse_arguments(ARG "" "MODULE;TABLE" "SOURCES" ${ARGN})
  w31_module_objects(${name} ${ARG_SOURCES})
  w31_export_names(${ARG_TABLE} exports)
  list(JOIN exports "; " names)
  set(list ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
  file(CONFIGURE OUTPUT ${list} CONTENT "{ ${names}; };\n")
  add_executable(${name} $<TARGET_OBJECTS:${name}_objects>)
  w31_module_hooks(${name} ${ARG_MODULE})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE w31main -Wl,--dynamic-list=${list})
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${list})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
endfunction()
