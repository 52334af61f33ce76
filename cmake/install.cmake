# What `make install` puts where: the program, both libraries with their CMake package and
# pkg-config file, the header, the manual page and the bash completion.
include(CMakePackageConfigHelpers)

set(VORL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorl)

install(TARGETS vorl_cli
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vorl_shared vorl_static EXPORT vorlTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/vorl/vorl.h include/vorl/vorl.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorl)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/vorl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# CMake package: find_package(vorl) gives vorl::vorl (shared) and vorl::vorl_static.
install(EXPORT vorlTargets NAMESPACE vorl:: DESTINATION ${VORL_PACKAGE_DIR})
configure_package_config_file(cmake/vorlConfig.cmake.in ${PROJECT_BINARY_DIR}/vorlConfig.cmake
  INSTALL_DESTINATION ${VORL_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorlConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorlConfig.cmake ${PROJECT_BINARY_DIR}/vorlConfigVersion.cmake
  DESTINATION ${VORL_PACKAGE_DIR})

# pkg-config: a static link adds the math library and the C++ runtime.
set(VORL_PC_PRIVATE_LIBRARIES m ${VORL_CXX_RUNTIME_LIBRARIES})
list(REMOVE_DUPLICATES VORL_PC_PRIVATE_LIBRARIES)
list(TRANSFORM VORL_PC_PRIVATE_LIBRARIES PREPEND -l)
list(JOIN VORL_PC_PRIVATE_LIBRARIES " " VORL_PC_LIBS_PRIVATE)
# The file finds its prefix from where it lies, so that an installed tree can be moved.
file(RELATIVE_PATH VORL_PC_PREFIX_FROM_PCFILEDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VORL_PC_PREFIX_FROM_PCFILEDIR "${VORL_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(cmake/vorl.pc.in ${PROJECT_BINARY_DIR}/vorl.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorl.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The bash completion, where bash-completion looks for it under the prefix.
install(FILES completions/vorl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME vorl)
