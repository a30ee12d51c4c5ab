# pkg-config files, written at install time for the prefix installed to (a
# build may be installed elsewhere than it was configured for: cmake --install
# --prefix). A system prefix (/usr, /usr/local) is named outright, as
# pkg-config's system folders and PKG_CONFIG_SYSROOT_DIR (a tree unpacked
# from the packages) expect; any other is found from the file's own place,
# ${pcfiledir} and as many folders up as the libdir has, so an /opt tree may
# be moved whole.
function(w31_install_pc template)
  get_filename_component(name ${template} NAME_WLE)
  set(stage ${PROJECT_BINARY_DIR}/pkgconfig/${name}.in)
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(W31_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(W31_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  # The build's own values now; the prefix is filled in by the install.
  set(W31_PC_PREFIX "@W31_PC_PREFIX@")
  configure_file(${template} ${stage} @ONLY)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(dest "${CMAKE_INSTALL_LIBDIR}/pkgconfig/${name}")
  else()
    set(dest "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${name}")
  endif()
  file(RELATIVE_PATH up /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
  string(REGEX REPLACE "/+$" "" up "${up}")
  set(script ${PROJECT_BINARY_DIR}/pkgconfig/install-${name}.cmake)
  file(CONFIGURE OUTPUT ${script} @ONLY CONTENT [=[
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/*$")
  string(REGEX REPLACE "/+$" "" W31_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(W31_PC_PREFIX "\${pcfiledir}/@up@")
endif()
set(w31_pc_file "$ENV{DESTDIR}@dest@")
message(STATUS "Installing: ${w31_pc_file}")
configure_file("@stage@" "${w31_pc_file}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${w31_pc_file}")
]=])
  install(SCRIPT ${script} COMPONENT development)
endfunction()
