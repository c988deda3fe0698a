# UPPERLIM_TABLE_FILES: the seven table file names, read from tables/table_names.h (the one list
# of them). Usable from the build and from cmake -P scripts.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../tables/table_names.h" _upperlim_table_lines
     REGEX "\"[A-Za-z_]+\\.txt\"")
string(REGEX MATCHALL "[A-Za-z_]+\\.txt" UPPERLIM_TABLE_FILES "${_upperlim_table_lines}")
list(LENGTH UPPERLIM_TABLE_FILES _upperlim_table_count)
if(_upperlim_table_count LESS 7)
  message(FATAL_ERROR "tables/table_names.h: ${_upperlim_table_count} table names read, not seven")
endif()
