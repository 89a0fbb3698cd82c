# What `cmake --install` puts where: the player and its manual page (when
# built), and the decoder library with its header, its pkg-config file and
# its CMake package (find_package(sorvan), the target sorvan::sorvan).
include(CMakePackageConfigHelpers)

if(TARGET sorvan)
  install(TARGETS sorvan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/sorvan.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(TARGETS sorvan_static sorvan_shared EXPORT sorvanTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/sorvan/decoder.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sorvan)

# What a program that links libsorvan.a needs besides (the shared library
# names them itself): the decoder is C++ inside, and its tables are built
# once with std::call_once (pthread_once, in libc itself since glibc 2.34).
set(PC_LIBS_PRIVATE "-lstdc++ -lm -lpthread")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# The prefix is known only when installing (`cmake --install --prefix`):
# everything else is filled in now, the prefix then.
set(PC_PREFIX "@PC_PREFIX@")
set(SORVAN_PC ${PROJECT_BINARY_DIR}/pkgconfig/sorvan.pc)
configure_file(${PROJECT_SOURCE_DIR}/sorvan.pc.in ${SORVAN_PC}.in @ONLY)
install(CODE "
  set(PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${SORVAN_PC}.in\" \"${SORVAN_PC}\" @ONLY)")
install(FILES ${SORVAN_PC} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The CMake package: the targets sorvan::sorvan_static and
# sorvan::sorvan_shared, and sorvan::sorvan, which is the shared library
# unless the program sets SORVAN_USE_STATIC_LIBS. Relocatable: the files
# find the prefix from where they lie.
set(SORVAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sorvan)
install(EXPORT sorvanTargets NAMESPACE sorvan:: DESTINATION ${SORVAN_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/sorvanConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/sorvanConfig.cmake INSTALL_DESTINATION ${SORVAN_CMAKE_DIR})
# The library's version; versions of one major number keep the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/sorvanConfigVersion.cmake
  VERSION ${SORVAN_LIBRARY_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/sorvanConfig.cmake ${PROJECT_BINARY_DIR}/cmake/sorvanConfigVersion.cmake
  DESTINATION ${SORVAN_CMAKE_DIR})

# Everything `cmake --install` takes, built by one target: a build of the
# player alone (tools/play-demo) can then be installed too.
add_custom_target(installable)
foreach(target sorvan sorvan_static sorvan_shared)
  if(TARGET ${target})
    add_dependencies(installable ${target})
  endif()
endforeach()
