# Installs what a host application needs: the module, its public header, a pkg-config file
# (QXZEPASMS.pc) and a CMake package (find_package(QXZEPASMS) gives the target QXZEPASMS::QXZEPASMS).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEPA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/QXZEPASMS)

install(TARGETS QXZEPASMS EXPORT QXZEPASMSTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/QXZEPASMS.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT QXZEPASMSTargets NAMESPACE QXZEPASMS:: DESTINATION ${ZEPA_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QXZEPASMSConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QXZEPASMSConfig.cmake
                              INSTALL_DESTINATION ${ZEPA_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QXZEPASMSConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QXZEPASMSConfig.cmake ${PROJECT_BINARY_DIR}/QXZEPASMSConfigVersion.cmake
        DESTINATION ${ZEPA_INSTALL_CMAKEDIR})

# The .pc file finds its prefix from where it lies, so that an install with --prefix works as well.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "ZepaInstall: give CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH ZEPA_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ZEPA_PC_TO_PREFIX "${ZEPA_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/QXZEPASMS.pc.in ${PROJECT_BINARY_DIR}/QXZEPASMS.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/QXZEPASMS.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
