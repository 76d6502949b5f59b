# Fails when a file of one src/ folder includes a header of a folder it may not use.
#   cmake -DFOLDER=src/http -DALLOWED=base,http -DROOT=<source dir> -DSTAMP=<file> -P include_direction.cmake
# ALLOWED (comma-separated) names the folders under src/ whose headers the folder's own files may
# include, itself among them; a subfolder is a folder of its own (api/isbn): "api" does not admit it.
# MOVED_IN and MOVED_OUT (comma-separated paths) name files that sit in another folder and are
# checked with this one's rule, or sit here and are checked with another's.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" ALLOWED "${ALLOWED}")
string(REPLACE "," ";" MOVED_IN "${MOVED_IN}")
string(REPLACE "," ";" MOVED_OUT "${MOVED_OUT}")
file(GLOB files ${ROOT}/${FOLDER}/*.cpp ${ROOT}/${FOLDER}/*.hpp)
list(APPEND files ${MOVED_IN})
if(MOVED_OUT)
  list(REMOVE_ITEM files ${MOVED_OUT})
endif()
set(wrong "")
foreach(file IN LISTS files)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    get_filename_component(folder ${header} DIRECTORY)
    # Includes without a folder (the fuzz harness's own, say) and those outside src/ are not ours.
    if(folder STREQUAL "" OR NOT EXISTS ${ROOT}/src/${header})
      continue()
    endif()
    if(NOT folder IN_LIST ALLOWED)
      file(RELATIVE_PATH shown ${ROOT} ${file})
      string(APPEND wrong "  ${shown} includes \"${header}\"\n")
    endif()
  endforeach()
endforeach()
if(wrong)
  string(REPLACE ";" ", " allowed "${ALLOWED}")
  message(FATAL_ERROR "${FOLDER} may include only from ${allowed}:\n${wrong}")
endif()
file(TOUCH ${STAMP})
