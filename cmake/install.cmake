# Installation and the Debian packages.
#   cmake --install build --prefix /usr/local
#   cpack --config build/CPackConfig.cmake       (the .deb files and CPack's work folder in build/)
# The six tools and ports are installed as ombrix-lightload, ombrix-backup, ombrix-ports and so
# on, with their manual pages to match: "backup" and "restore" are the names of other programs on
# most systems. build/bin keeps the plain names. handheld-sim, the test peer, goes into a package of its own.
# The Windows build has its own ZIP package (windows-package.cmake).
if(WIN32)
  return()
endif()
include(GNUInstallDirs)

set(OMBRIX_MAINTAINER "Ombrix tools developers <maintainers@users.noreply.c-seed-6bda933d.example>"
    CACHE STRING "The Maintainer of the Debian packages and the signer of their changelog")
option(OMBRIX_INSTALL_STRIP
       "Strip the programs as they are installed (off for a packager whose own tools strip)" ON)
set(OMBRIX_PROGRAM_PREFIX ombrix-)
set(OMBRIX_TOOLS_PACKAGE ombrix-tools)
set(OMBRIX_SIM_PACKAGE ombrix-handheld-sim)
set(OMBRIX_PROGRAMS ${OMBRIX_TOOLS} ports)

# GNU strip also drops the compiler's notes (.comment, .note), as Debian's own packages do.
set(ombrix_strip_flags)
if(CMAKE_STRIP)
  execute_process(COMMAND ${CMAKE_STRIP} --version OUTPUT_VARIABLE ombrix_strip_version
                  ERROR_QUIET)
  if(ombrix_strip_version MATCHES "GNU")
    set(ombrix_strip_flags --remove-section=.comment --remove-section=.note)
  endif()
endif()

# ombrix_install_program(TARGET NAME COMPONENT): the program under NAME, stripped unless asked not
# to be (OMBRIX_INSTALL_STRIP=OFF and no --strip).
function(ombrix_install_program target name component)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${name}
          COMPONENT ${component})
  if(NOT CMAKE_STRIP)
    return()
  endif()
  set(flags)
  foreach(flag IN LISTS ombrix_strip_flags)
    string(APPEND flags " ${flag}")
  endforeach()
  install(CODE "
    set(strip_on_install \"${OMBRIX_INSTALL_STRIP}\")
    if(strip_on_install OR CMAKE_INSTALL_DO_STRIP)
      set(path \"${CMAKE_INSTALL_BINDIR}/${name}\")
      if(NOT IS_ABSOLUTE \"\${path}\")
        set(path \"\${CMAKE_INSTALL_PREFIX}/\${path}\")
      endif()
      execute_process(COMMAND \"${CMAKE_STRIP}\"${flags} \"\$ENV{DESTDIR}\${path}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component})
endfunction()

# What the packages carry beside the programs, made in the build tree: the manual pages compressed
# (the tools' under their installed names), a Debian changelog and the copyright file from LICENSE.
set(files_dir ${CMAKE_BINARY_DIR}/package-files)
find_program(OMBRIX_GZIP gzip REQUIRED)
find_program(OMBRIX_SED sed REQUIRED)
set(rename_script ${CMAKE_SOURCE_DIR}/cmake/debian/installed-names.sed)
set(package_files)

# ombrix_page(SOURCE NAME): doc/man/SOURCE.1 as NAME.1.gz, the tools' names as installed.
function(ombrix_page source name)
  set(page ${CMAKE_SOURCE_DIR}/doc/man/${source}.1)
  set(output ${files_dir}/man/${name}.1.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${files_dir}/man
    COMMAND sh -c "'${OMBRIX_SED}' -E -f '${rename_script}' '${page}' | '${OMBRIX_GZIP}' -9n >'${output}'"
    DEPENDS ${page} ${rename_script}
    COMMENT "Manual page ${name}.1.gz"
    VERBATIM)
  set(package_files ${package_files} ${output} PARENT_SCOPE)
endfunction()

foreach(tool IN LISTS OMBRIX_PROGRAMS)
  ombrix_page(${tool} ${OMBRIX_PROGRAM_PREFIX}${tool})
endforeach()
if(TARGET handheld-sim)
  ombrix_page(handheld-sim handheld-sim)
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${files_dir}/changelog @ONLY)
add_custom_command(
  OUTPUT ${files_dir}/changelog.gz
  COMMAND sh -c "'${OMBRIX_GZIP}' -9n <'${files_dir}/changelog' >'${files_dir}/changelog.gz'"
  DEPENDS ${files_dir}/changelog
  COMMENT "Debian changelog"
  VERBATIM)
list(APPEND package_files ${files_dir}/changelog.gz)

# The licence's terms, in the copyright file's form: each line indented, an empty line as " .".
file(READ ${CMAKE_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^.*\n(Permission is hereby granted)" "\\1" license "${license}")
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " OMBRIX_LICENSE_TEXT " ${license}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/copyright.in ${files_dir}/copyright @ONLY)

add_custom_target(package_files ALL DEPENDS ${package_files})

# The tools' package.
foreach(tool IN LISTS OMBRIX_PROGRAMS)
  ombrix_install_program(${tool} ${OMBRIX_PROGRAM_PREFIX}${tool} tools)
  install(FILES ${files_dir}/man/${OMBRIX_PROGRAM_PREFIX}${tool}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${files_dir}/changelog.gz ${files_dir}/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${OMBRIX_TOOLS_PACKAGE} COMPONENT tools)
set(CPACK_COMPONENTS_ALL tools)

# The simulated handheld's package.
if(TARGET handheld-sim)
  ombrix_install_program(handheld-sim handheld-sim sim)
  install(FILES ${files_dir}/man/handheld-sim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT sim)
  install(FILES ${files_dir}/changelog.gz ${files_dir}/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${OMBRIX_SIM_PACKAGE} COMPONENT sim)
  list(APPEND CPACK_COMPONENTS_ALL sim)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${OMBRIX_TOOLS_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${OMBRIX_MAINTAINER})
# The packages and CPack's work folder go into the build tree, wherever cpack is run from.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${OMBRIX_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${OMBRIX_TOOLS_PACKAGE})
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
  "move data between a PC and an Ombrix handheld over a serial or infrared link\n"
  "Six command-line tools that send and receive light data, option data and the\n"
  "whole data area of an Ombrix handheld over an echoing infrared adapter or a\n"
  "serial cable: ombrix-lightload, ombrix-lightsave, ombrix-optionload,\n"
  "ombrix-optionsave, ombrix-backup and ombrix-restore; and ombrix-ports, which\n"
  "lists the serial ports and tests one for echo and latency.")
set(CPACK_DEBIAN_SIM_PACKAGE_NAME ${OMBRIX_SIM_PACKAGE})
string(CONCAT CPACK_DEBIAN_SIM_DESCRIPTION
  "simulated Ombrix handheld on a pseudo-terminal\n"
  "handheld-sim plays the handheld's side of every transfer of the Ombrix tools\n"
  "on a pseudo-terminal, with optional pacing at the line's speed, injected\n"
  "faults and a log of every frame, for trying and testing the tools without\n"
  "hardware.")
find_program(OMBRIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(OMBRIX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  if(OMBRIX_STATIC_RUNTIME AND NOT OMBRIX_SANITIZE)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6")
    set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "libc6, libstdc++6")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
  endif()
endif()
include(CPack)
