# The Windows distribution: a ZIP of the six tools and ports, the README, the licence and the
# manual pages.
#   cmake --build build-win --target package
install(TARGETS ${OMBRIX_TOOLS} ports RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION .)
if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/doc)
  # The simulated handheld is not part of the Windows build, nor its page.
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/doc/ DESTINATION doc PATTERN "handheld-sim*" EXCLUDE)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ombrix-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)  # the debugging information stays in build-win/bin
include(CPack)
