# Checks that no source above the file floor includes the system headers of raw file calls: files
# are opened, listed and stat'ed through src/platform/ only, where links, FIFOs and modes are handled
# once.
#   cmake -DSOURCE_DIR=<repository> -P check_file_headers.cmake
cmake_policy(SET CMP0057 NEW)
set(file_headers fcntl.h dirent.h sys/stat.h)
set(folders_above_the_floor catalogue media vault archive backup commands app)

# Sources still allowed these headers, as paths below SOURCE_DIR (a trailing "/" takes a whole
# folder). Remove an entry once its file goes through the floor.
set(exceptions
    src/app/                     # the GTK shell
    src/media/playback.cpp       # its sockets
    src/media/media_info.cpp     # the original's size and time by path
    src/vault/original.cpp
    src/backup/backup_entry.cpp
    src/backup/restore.cpp
    src/backup/browser_import.cpp
    src/backup/phone_import.cpp)

function(is_exception relative result)
  foreach(exception IN LISTS exceptions)
    if(exception MATCHES "/$")
      string(FIND "${relative}" "${exception}" at)
      if(at EQUAL 0)
        set(${result} TRUE PARENT_SCOPE)
        return()
      endif()
    elseif(relative STREQUAL exception)
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} FALSE PARENT_SCOPE)
endfunction()

set(faults "")
foreach(folder IN LISTS folders_above_the_floor)
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/src/${folder}/*.h" "${SOURCE_DIR}/src/${folder}/*.cpp")
  foreach(relative IN LISTS sources)
    is_exception("${relative}" excepted)
    if(excepted)
      continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${relative}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*" "\\1" included "${line}")
      if(included IN_LIST file_headers)
        set(faults "${faults}\n  ${relative} includes <${included}>")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Raw file calls above the file floor (go through src/platform/ instead):${faults}")
endif()
message(STATUS "No source above the file floor includes a raw file header.")
