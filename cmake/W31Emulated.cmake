# A cross build's programs run on the emulator (CMAKE_CROSSCOMPILING_EMULATOR,
# set by the toolchain file). CMake starts each test's own program through it;
# a program that a test or a script starts is reached through a wrapper of
# the same name in <build>/emulated/, which starts it on the emulator.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(W31_EMULATED_BINDIR ${PROJECT_BINARY_DIR}/emulated)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " W31_EMULATOR_COMMAND)
endif()

# The directory a script finds every program of the build in by its name:
# bin/, or in a cross build the wrappers (one for each program, fixtures
# included).
if(W31_EMULATED_BINDIR)
  set(W31_COMMAND_BINDIR ${W31_EMULATED_BINDIR})
else()
  set(W31_COMMAND_BINDIR ${PROJECT_BINARY_DIR}/bin)
endif()

# The path a script runs the program target by.
function(w31_command_of target out)
  if(W31_EMULATED_BINDIR)
    set(${out} ${W31_EMULATED_BINDIR}/${target} PARENT_SCOPE)
  else()
    set(${out} $<TARGET_FILE:${target}> PARENT_SCOPE)
  endif()
endfunction()

function(w31_executables dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(found)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  foreach(sub ${subdirs})
    w31_executables(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# One wrapper for every program of the build; called once all are defined.
function(w31_emulated_wrappers)
  if(NOT W31_EMULATED_BINDIR)
    return()
  endif()
  w31_executables(${PROJECT_SOURCE_DIR} programs)
  foreach(p ${programs})
    file(GENERATE OUTPUT ${W31_EMULATED_BINDIR}/${p}
      CONTENT "#!/bin/sh\nexec ${W31_EMULATOR_COMMAND} '$<TARGET_FILE:${p}>' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()
