# Installation and the Debian package.
#   cmake --install build --prefix /usr/local
#   cpack --config build/CPackConfig.cmake -G DEB
# The Windows build has its own ZIP package (windows-package.cmake).
if(NOT WIN32)
  include(GNUInstallDirs)

  set(OMBRIX_PROGRAMS ${OMBRIX_TOOLS})
  if(TARGET handheld-sim)
    list(APPEND OMBRIX_PROGRAMS handheld-sim)
  endif()
  install(TARGETS ${OMBRIX_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  set(OMBRIX_MAN_PAGES)
  foreach(program IN LISTS OMBRIX_PROGRAMS)
    list(APPEND OMBRIX_MAN_PAGES ${CMAKE_SOURCE_DIR}/doc/man/${program}.1)
  endforeach()
  install(FILES ${OMBRIX_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ombrix-tools)

  set(CPACK_PACKAGE_NAME ombrix-tools)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT "Ombrix tools developers <maintainers@users.noreply.example>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "move data between a PC and an Ombrix handheld over a serial or infrared link")
  string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Six command-line tools (lightload, lightsave, optionload, optionsave, backup,\n"
    "restore) that send and receive light data, option data and the whole data area\n"
    "of an Ombrix handheld over an echoing infrared adapter or a serial cable, and\n"
    "handheld-sim, a simulated handheld on a pseudo-terminal for trying them without\n"
    "hardware.")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ombrix tools developers <maintainers@users.noreply.example>")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  find_program(OMBRIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(OMBRIX_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
  endif()
  include(CPack)
endif()
