include(CMakePackageConfigHelpers)

install(TARGETS varIrUZU EXPORT varIrUZUTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT varIrUZUTargets NAMESPACE varIrUZU::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varIrUZU)
configure_package_config_file(cmake/varIrUZUConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/varIrUZUConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varIrUZU)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/varIrUZUConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varIrUZUConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/varIrUZUConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varIrUZU)

# The .pc file names its prefix relative to its own folder, so the installed tree can move.
file(RELATIVE_PATH LU_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
configure_file(cmake/varIrUZU.pc.in ${CMAKE_CURRENT_BINARY_DIR}/varIrUZU.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varIrUZU.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Our WebRTC engine goes next to the SDK, where the loader's search list finds it ("../lib", or
# "../lib/<multiarch tuple>" with a Debian-style libdir).
# It is built for Linux only.
if(NOT WIN32)
  install(FILES $<TARGET_FILE:lu_webrtc_engine> DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
