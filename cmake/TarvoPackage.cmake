# The CMake package: `cmake --install <build> --prefix <dir>` puts the six deliverables in
# <dir>/lib (as an app's library folder holds them), the public headers in <dir>/include and
# lib/cmake/tarvo/ with the imported targets tarvo::vorlap (hook engine) and tarvo::wreckscan
# (crash report metadata, external_api_*). `cmake --install --strip` installs them stripped.
include(CMakePackageConfigHelpers)

set(TARVO_CMAKE_DIR lib/cmake/tarvo)
set_target_properties(vorlap_tarvo PROPERTIES EXPORT_NAME vorlap)
set_target_properties(wreckscan PROPERTIES EXPORT_NAME wreckscan)

install(TARGETS vorlap_tarvo wreckscan EXPORT tarvoTargets
  LIBRARY DESTINATION lib
  INCLUDES DESTINATION include)
# Installed, libwreckscan-anr.so still finds libvorlap-tarvo.so beside itself on Linux hosts.
if(NOT ANDROID)
  set_target_properties(wreckscan_anr PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
install(TARGETS wreckscan_anr tarvo_hprof_dump wreckscan_handler wreckscan_trampoline
  LIBRARY DESTINATION lib
  RUNTIME DESTINATION lib)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/vorlap" "${PROJECT_SOURCE_DIR}/include/wreckscan"
  DESTINATION include)

install(EXPORT tarvoTargets NAMESPACE tarvo:: DESTINATION ${TARVO_CMAKE_DIR})
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/tarvoConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/tarvoConfig.cmake" INSTALL_DESTINATION ${TARVO_CMAKE_DIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/tarvoConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/package/tarvoConfig.cmake" "${PROJECT_BINARY_DIR}/package/tarvoConfigVersion.cmake"
  DESTINATION ${TARVO_CMAKE_DIR})
