# Checks that no source above the file floor makes raw file calls: files are opened, read, listed,
# flushed and stat'ed through src/platform/ only, where links, FIFOs and modes are handled once. Two
# looks: an include of a raw file header, and a call of a raw file function by its global name
# ("::fsync(") in a source that has the header from elsewhere (<unistd.h>, or through another
# header). An unqualified call ("read(fd, ...)") escapes the second look.
#   cmake -DSOURCE_DIR=<repository> -P check_file_headers.cmake
cmake_policy(SET CMP0057 NEW)
set(file_headers fcntl.h dirent.h sys/stat.h)
set(file_calls
    open openat openat2 creat close read pread readv write pwrite writev fsync fdatasync sync_file_range
    stat lstat fstat fstatat statx copy_file_range sendfile splice mkdir mkdirat rmdir unlink unlinkat
    rename renameat renameat2 link linkat symlink symlinkat readlink readlinkat truncate ftruncate chmod
    fchmod fchmodat access faccessat mkfifo mknod opendir fdopendir readdir flock posix_fadvise fallocate)
list(JOIN file_calls "|" file_call_names)
# A global-scope call: "::name(" not preceded by a name or scope of ours ("platform::read_at(").
set(file_call_pattern "(^|[^A-Za-z0-9_:])::(${file_call_names})[ \t]*\\(")
set(folders_above_the_floor catalogue media vault archive backup commands app)

# Sources still allowed raw file calls, as paths below SOURCE_DIR (a trailing "/" takes a whole
# folder). Remove an entry once its file goes through the floor.
set(exceptions
    src/app/                     # the GTK shell
    src/media/playback.cpp)      # its sockets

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
    file(STRINGS "${SOURCE_DIR}/${relative}" calls REGEX "${file_call_pattern}")
    foreach(line IN LISTS calls)
      string(REGEX MATCH "${file_call_pattern}" call "${line}")
      string(REGEX REPLACE "^[^:]*::([a-z_0-9]+).*" "\\1" called "${call}")
      set(faults "${faults}\n  ${relative} calls ::${called}()")
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Raw file calls above the file floor (go through src/platform/ instead):${faults}")
endif()
message(STATUS "No source above the file floor includes a raw file header or calls a raw file function.")
