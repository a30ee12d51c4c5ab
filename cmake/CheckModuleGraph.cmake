# The platform layer's module graph: the modules never include a backend's
# header (backends register on the modules, not the other way round), and
# GDI never includes USER (USER hands GDI what it draws into). The layer is
# its sources in platform/ and its public headers in include/w31/ (GDI's is
# w31/gdi.h, USER's w31/user.h).
# Run at configure time, and as a test: cmake -DPLATFORM_DIR=... -P this file.
function(w31_check_module_graph dir)
  get_filename_component(public ${dir}/../include/w31 ABSOLUTE)
  file(GLOB_RECURSE sources RELATIVE ${dir} ${dir}/*.h ${dir}/*.cpp)
  list(TRANSFORM sources PREPEND platform/)
  file(GLOB headers RELATIVE ${public} ${public}/*.h)
  list(TRANSFORM headers PREPEND include/w31/)
  get_filename_component(root ${dir}/.. ABSOLUTE)
  set(faults)
  foreach(f IN LISTS sources headers)
    if(f MATCHES "^platform/backends/")
      continue()
    endif()
    file(STRINGS ${root}/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      if(line MATCHES "[\"<]backends/")
        list(APPEND faults "${f} includes a backend's header: ${line}")
      endif()
      if(f MATCHES "^(platform/gdi/|include/w31/gdi\\.h$)" AND line MATCHES "[\"<](user/|w31/user\\.h)")
        list(APPEND faults "${f} (GDI) includes a USER header: ${line}")
      endif()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n" text)
    message(FATAL_ERROR "module graph:\n${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND PLATFORM_DIR)
  w31_check_module_graph(${PLATFORM_DIR})
  message(STATUS "module graph: no backend header in the modules, no USER header in GDI")
endif()
