# Install folders that the build needs to know before the install rules are read: the tables'
# folder, and its path relative to the installed bin/ folder, so that an installed tool finds
# its tables wherever the tree was copied to.
include(GNUInstallDirs)
set(UPPERLIM_INSTALL_TABLES_DIR "${CMAKE_INSTALL_DATADIR}/upperlim/tables")
file(RELATIVE_PATH UPPERLIM_BIN_TO_TABLES "/_root_/${CMAKE_INSTALL_BINDIR}" "/_root_/${UPPERLIM_INSTALL_TABLES_DIR}")
# The seven table files that an installation carries (here and inside the Python package).
include(${CMAKE_CURRENT_LIST_DIR}/table_names.cmake)
# What an installation carries: the seven, and the two critical-value tables that the general
# interface's level lookups read, in deficit/ (tables/table_set.h, kDeficitTableFileNames).
set(UPPERLIM_INSTALLED_TABLE_FILES ${UPPERLIM_TABLE_FILES} deficit/CMaxfLow.txt deficit/CMaxflowNew.txt)
