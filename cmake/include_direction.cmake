# Fails when a file of one src/ folder includes a header of a folder it may not use.
#   cmake -DFOLDER=src/http -DALLOWED=base,http -DROOT=<source dir> -DSTAMP=<file> -P include_direction.cmake
# ALLOWED (comma-separated) names the folders under src/ whose headers the folder's own files may
# include, itself among them; a subfolder is a folder of its own (api/isbn): "api" does not admit it.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" ALLOWED "${ALLOWED}")
file(GLOB files ${ROOT}/${FOLDER}/*.cpp ${ROOT}/${FOLDER}/*.hpp)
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
