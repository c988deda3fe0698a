# Installation of the whole package: the two programs, the seven tables, the engine's headers
# and static libraries with a CMake package configuration (find_package(upperlim) ->
# upperlim::upperlim). Included by the top-level CMakeLists.txt once every target is defined;
# the folders themselves hold no install rules (python/ installs its own package).
include(CMakePackageConfigHelpers)

# Collects the project's own targets reachable from `tgt` through its link libraries.
function(_upl_link_closure tgt out_var)
  set(seen "")
  set(queue "${tgt}")
  while(queue)
    list(POP_FRONT queue item)
    if(NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    get_target_property(imported "${item}" IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(aliased "${item}" ALIASED_TARGET)
    if(aliased)
      list(APPEND queue "${aliased}")
      continue()
    endif()
    list(APPEND seen "${item}")
    get_target_property(type "${item}" TYPE)
    set(libs "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(l1 "${item}" LINK_LIBRARIES)
      if(l1)
        list(APPEND libs ${l1})
      endif()
    endif()
    get_target_property(l2 "${item}" INTERFACE_LINK_LIBRARIES)
    if(l2)
      list(APPEND libs ${l2})
    endif()
    foreach(lib IN LISTS libs)
      # Unwrap the simple generator expressions CMake writes itself ($<LINK_ONLY:x>).
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      string(REGEX REPLACE "^\\$<BUILD_INTERFACE:(.*)>$" "\\1" lib "${lib}")
      if(TARGET "${lib}")
        list(APPEND queue "${lib}")
      endif()
    endforeach()
  endwhile()
  set(${out_var} "${seen}" PARENT_SCOPE)
endfunction()

set(_upl_include_dest "${CMAKE_INSTALL_INCLUDEDIR}/upperlim")

_upl_link_closure(upperlim _upl_export_targets)

# Usage requirements that name folders of this tree are build-tree only; the installed targets
# get the installed header root instead. (Only the properties are rewritten: the build tree
# sees the same folders as before.)
foreach(t IN LISTS _upl_export_targets)
  get_target_property(dirs "${t}" INTERFACE_INCLUDE_DIRECTORIES)
  if(dirs)
    set(new_dirs "")
    foreach(d IN LISTS dirs)
      if(d MATCHES "^\\$<")
        list(APPEND new_dirs "${d}")
      else()
        list(APPEND new_dirs "$<BUILD_INTERFACE:${d}>")
      endif()
    endforeach()
    list(APPEND new_dirs "$<INSTALL_INTERFACE:${_upl_include_dest}>")
    list(REMOVE_DUPLICATES new_dirs)
    set_property(TARGET "${t}" PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${new_dirs}")
  endif()
endforeach()

install(TARGETS ${_upl_export_targets}
        EXPORT upperlimTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT upperlimTargets
        NAMESPACE upperlim::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/upperlim)

configure_package_config_file(
  ${UPPERLIM_SOURCE_ROOT}/cmake/upperlimConfig.cmake.in
  ${PROJECT_BINARY_DIR}/upperlimConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/upperlim
  PATH_VARS UPPERLIM_INSTALL_TABLES_DIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/upperlimConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/upperlimConfig.cmake
              ${PROJECT_BINARY_DIR}/upperlimConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/upperlim)

install(TARGETS upperlim_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(TARGETS VORAXUpper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The engine's public headers, under include/upperlim/ with the tree's own folder names so that
# their includes of one another resolve unchanged.
foreach(h upperlim/upperlim.h upperlim/engine.h upperlim/upperlim_c.h upperlim/rzero.h upperlim/rzero_impl.h tables/tables.h
          tables/table_set.h tables/table_names.h tables/lookups.h special/special.h records/records.h)
  get_filename_component(hdir "${h}" DIRECTORY)
  install(FILES ${UPPERLIM_SOURCE_ROOT}/${h} DESTINATION ${_upl_include_dest}/${hdir})
endforeach()

# The tables (deficit/ files into the subfolder of the same name).
foreach(f IN LISTS UPPERLIM_INSTALLED_TABLE_FILES)
  get_filename_component(_sub "${f}" DIRECTORY)
  install(FILES ${UPPERLIM_SOURCE_ROOT}/data/tables/${f} DESTINATION ${UPPERLIM_INSTALL_TABLES_DIR}/${_sub})
endforeach()
