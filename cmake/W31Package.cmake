# Debian packages of a build configured for /usr (./run package, which
# configures with -DW31_PACKAGE=ON): cpack -G DEB makes
#   libw31-1    libw31.so.1, libtwinmix.so.1 and librungauge.so.1
#   libw31-dev  their plain-name links, headers, pkg-config and CMake files,
#               libw31main.a, the example hosts under /usr/share/doc
#   w31         the programs, their manual pages and BOSS.BMP
# and for each package with programs or libraries a -dbgsym .ddeb holding
# their debug information (the packages' own copies are stripped).
#
# The three libraries are one package: they share one soname version and
# change their interface together (the layer loads the other two by name,
# LoadLibrary("TWINMIX"), so a host that links libw31 alone needs them
# beside it, and a dependency on libw31-1 brings them).
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "W31_PACKAGE: the packages install to /usr; configure with -DCMAKE_INSTALL_PREFIX=/usr")
endif()

set(w31_deb_release 1)
set(w31_deb_version ${PROJECT_VERSION}-${w31_deb_release})
# The changelog's latest entry is the packages' version: one moves with the other.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog top LIMIT_COUNT 1)
if(NOT top MATCHES "^w31 \\(${w31_deb_version}\\) ")
  message(FATAL_ERROR "packaging/changelog: its latest entry (${top}) is not version ${w31_deb_version}; add one")
endif()

set(w31_maintainer "w31 maintainers <maintainers@users.noreply.c-seed-6632b877.example>")
set(w31_packages libraries:libw31-1 development:libw31-dev programs:w31)

# Each package's copyright (machine-readable) and changelog, gzipped as
# Debian has it; only in the packages (EXCLUDE_FROM_ALL), not a plain install.
set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9nc \"$0\" >\"$1.new\" && mv \"$1.new\" \"$1\"" ${PROJECT_SOURCE_DIR}/packaging/changelog ${changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${changelog_gz})
foreach(entry ${w31_packages})
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 name)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component} EXCLUDE_FROM_ALL)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name})
endforeach()
# The example hosts, as the development package's documentation: their
# sources and build files (not a program the README's make step left there).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libw31-dev/examples COMPONENT development EXCLUDE_FROM_ALL
  FILES_MATCHING PATTERN "*.c" PATTERN "*.cpp" PATTERN "*.h" PATTERN "CMakeLists.txt" PATTERN "Makefile" PATTERN "README*")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME w31)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${w31_maintainer})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL libraries development programs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${w31_deb_release})
set(CPACK_DEBIAN_PACKAGE_SOURCE w31)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies from the ELF files (dpkg-shlibdeps); ours, which
# no installed package provides yet, are named below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
# Stripped files in the packages, their debug information in -dbgsym.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(CPACK_DEBIAN_LIBRARIES_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)   # only libw31-1 has shared objects
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ldconfig runs once per dpkg run, after every package that asked for it.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/triggers)
set(CPACK_COMPONENT_LIBRARIES_DESCRIPTION "platform layer, mixer and profiler libraries of w31
w31 rebuilds three run-time companions of a 16-bit Windows game host on
Linux. This package holds the shared libraries: libw31, the platform layer
(its kernel, multimedia, window, drawing and WinG calls, over SDL), and the
two libraries a host loads through it, TWINMIX (a two-channel wave mixer)
and RUNGAUGE (a code-region profiler).")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libw31-1 (= ${w31_deb_version})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "development files of the w31 platform layer, mixer and profiler
The headers a host of TWINMIX and RUNGAUGE includes (the platform layer's,
TWINMIX's mixer record and RUNGAUGE's calls), the pkg-config files (w31,
twinmix, rungauge), the CMake package (find_package(w31)), the static
library with the programs' entry (libw31main.a), and the example hosts
under /usr/share/doc/libw31-dev/examples.")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "libw31-1 (= ${w31_deb_version})")
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION "cover screen, mixer player and profiler tools of w31
The programs of w31: w31-host (a small game-like scene, profiled and with
mixed sound), boss (the cover screen, with its picture BOSS.BMP),
twinmix-play (two channels mixed onto the sound card or into a WAV file),
rungauge-demo and rungauge-report (a profiled frame loop, and its logs as
charts), and w31-selfcheck (the platform layer's self-check), each with
its manual page.")

set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/finish-debs.cmake)
include(CPack)
