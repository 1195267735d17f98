# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 The ZPK developers
# What `cmake --install` puts under the prefix: the library with its header,
# pkg-config file and CMake package; the collection library likewise; with
# the tool zpk, its man page and bash completion.  The collection generator
# (tools/gen-collection) serves the tests and benchmarks of the build tree
# alone and is not installed.
include(CMakePackageConfigHelpers)

install(TARGETS ZPKDLL EXPORT ZPKDLLTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/zpkdll.h include/zpk.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# ZPKDLL.pc and zpkcollection.pc find their prefix from their own place, so
# an install moved elsewhere (cmake --install --prefix, DESTDIR) still
# points at itself.
function(zpk_pc_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(zpk_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH zpk_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" zpk_pc_up "${zpk_pc_up}")
  set(zpk_pc_prefix "\${pcfiledir}/${zpk_pc_up}")
endif()
zpk_pc_dir(zpk_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
zpk_pc_dir(zpk_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
configure_file(cmake/ZPKDLL.pc.in ZPKDLL.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ZPKDLL.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(zpk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ZPKDLL)
install(EXPORT ZPKDLLTargets NAMESPACE ZPKDLL:: DESTINATION ${zpk_cmake_dir})
configure_package_config_file(cmake/ZPKDLLConfig.cmake.in ZPKDLLConfig.cmake
  INSTALL_DESTINATION ${zpk_cmake_dir})
# Hosts of 1.x keep working with any later 1.y.
write_basic_package_version_file(ZPKDLLConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZPKDLLConfig.cmake ${PROJECT_BINARY_DIR}/ZPKDLLConfigVersion.cmake
  DESTINATION ${zpk_cmake_dir})

# The Python module zpk over libZPKDLL (ctypes: nothing to compile), where
# Debian's python3 finds it for the prefix /usr; it finds the library by
# its path from its own folder, so that the install may move as a whole.
if(NOT WIN32)
  set(ZPK_PYTHON_DIR "lib/python3/dist-packages" CACHE STRING
      "Where the Python module zpk is installed (relative: to the prefix)")
  function(zpk_installed_path var dir)
    if(IS_ABSOLUTE "${dir}")
      set(${var} "${dir}" PARENT_SCOPE)
    else()
      set(${var} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
    endif()
  endfunction()
  zpk_installed_path(zpk_python_module_dir "${ZPK_PYTHON_DIR}/zpk")
  zpk_installed_path(zpk_python_library_dir "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH zpk_python_library "${zpk_python_module_dir}"
       "${zpk_python_library_dir}/libZPKDLL.so.${PROJECT_VERSION_MAJOR}")
  configure_file(python/zpk/_installed.py.in python/zpk/_installed.py @ONLY)
  install(FILES python/zpk/__init__.py ${PROJECT_BINARY_DIR}/python/zpk/_installed.py
          DESTINATION ${ZPK_PYTHON_DIR}/zpk)
endif()

# The collection library for C++ programs, where it is built: its own
# pkg-config file and CMake package, zpkcollection.
if(TARGET zpkcollection)
  install(TARGETS zpkcollection EXPORT zpkcollectionTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES include/zpk/collection.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zpk)
  configure_file(cmake/zpkcollection.pc.in zpkcollection.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/zpkcollection.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  set(zpk_collection_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zpkcollection)
  install(EXPORT zpkcollectionTargets NAMESPACE zpkcollection:: DESTINATION ${zpk_collection_cmake_dir})
  configure_package_config_file(cmake/zpkcollectionConfig.cmake.in zpkcollectionConfig.cmake
    INSTALL_DESTINATION ${zpk_collection_cmake_dir})
  write_basic_package_version_file(zpkcollectionConfigVersion.cmake COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/zpkcollectionConfig.cmake
                ${PROJECT_BINARY_DIR}/zpkcollectionConfigVersion.cmake
    DESTINATION ${zpk_collection_cmake_dir})
endif()

if(ZPK_BUILD_TOOLS)
  install(TARGETS zpk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES tools/zpk/zpk-completion.bash RENAME zpk
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

  # zpk.1 from the tool's own --help and --version, and each command's --help.
  find_program(ZPK_HELP2MAN help2man)
  if(ZPK_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
    add_custom_command(OUTPUT zpk.1
      COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/make-man-page.sh ${ZPK_HELP2MAN}
              $<TARGET_FILE:zpk> ${PROJECT_BINARY_DIR}/zpk.1
      DEPENDS zpk ${PROJECT_SOURCE_DIR}/cmake/make-man-page.sh
      COMMENT "Writing the man page zpk.1")
    add_custom_target(zpk_man_page ALL DEPENDS zpk.1)
    install(FILES ${PROJECT_BINARY_DIR}/zpk.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(STATUS "help2man not found: no man page")
  endif()
endif()

if(ZPK_BUILD_TESTS AND ZPK_BUILD_TOOLS AND NOT CMAKE_CROSSCOMPILING)
  # Installs into a temporary prefix and builds a C host and the example
  # against it, with this build's compilers and flags (a sanitizer build's
  # libraries need them).
  add_test(NAME install
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/run.sh
            ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/tests/install $<CONFIG>
            ${CMAKE_C_COMPILER} "${CMAKE_C_FLAGS}" ${CMAKE_CXX_COMPILER} "${CMAKE_CXX_FLAGS}"
            ${PROJECT_SOURCE_DIR}/examples $<TARGET_FILE:zpk-gen-collection>)
  set_tests_properties(install PROPERTIES TIMEOUT 300)
endif()
