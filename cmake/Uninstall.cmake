# The folders of the install, so that the uninstall removes those the install made and no other.
# Run as a script, with LL_FOLDERS_STEP and LL_BUILD_DIR set:
#
#   before     by the first install rule: which of the install's folders are missing (the
#              destinations the build's install scripts name, the folders above them and the
#              prefix)
#   after      by the last install rule: the folders it made (missing before, there now, and
#              every folder below one of them that holds an installed file), added to those an
#              earlier install into the same prefix made; in LL_BUILD_DIR/install_folders.txt
#   uninstall  `cmake --build BUILD --target uninstall`: removes every file of the last
#              install's manifest, then each folder the installs made once it is empty (the
#              deepest first); a folder that was there before, or holds other files, stays
#
# Each file of the record begins with the prefix it is for.

cmake_policy(VERSION 3.25)

set(missing_file "${LL_BUILD_DIR}/install_folders_missing.txt")
set(record_file "${LL_BUILD_DIR}/install_folders.txt")
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# The folders from prefix down to path (a folder below it or prefix itself), each as a path of
# its own; none for a path outside prefix.
function(ll_folders_down_to path out)
  set(folders "${prefix}")
  file(RELATIVE_PATH relative "${prefix}" "${path}")
  if(relative MATCHES "^\\.\\.")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "/" ";" parts "${relative}")
  set(folder "${prefix}")
  foreach(part IN LISTS parts)
    string(APPEND folder "/${part}")
    list(APPEND folders "${folder}")
  endforeach()
  set(${out} "${folders}" PARENT_SCOPE)
endfunction()

# The folders of a record written for this prefix; empty for another prefix or none.
function(ll_read_record file out)
  set(${out} "" PARENT_SCOPE)
  if(NOT EXISTS "${file}")
    return()
  endif()
  file(STRINGS "${file}" lines)
  list(POP_FRONT lines for_prefix)
  if(for_prefix STREQUAL prefix)
    set(${out} "${lines}" PARENT_SCOPE)
  endif()
endfunction()

function(ll_write_record file folders)
  list(REMOVE_DUPLICATES folders)
  list(SORT folders)
  list(PREPEND folders "${prefix}")
  list(JOIN folders "\n" text)
  file(WRITE "${file}" "${text}\n")
endfunction()

if(LL_FOLDERS_STEP STREQUAL "before")
  file(GLOB_RECURSE scripts "${LL_BUILD_DIR}/cmake_install.cmake")
  set(missing "")
  foreach(script IN LISTS scripts)
    file(STRINGS "${script}" destinations REGEX "DESTINATION \"\\\${CMAKE_INSTALL_PREFIX}/")
    foreach(line IN LISTS destinations)
      string(REGEX MATCH "DESTINATION \"\\\${CMAKE_INSTALL_PREFIX}/([^\"]*)\"" found "${line}")
      ll_folders_down_to("${prefix}/${CMAKE_MATCH_1}" folders)
      foreach(folder IN LISTS folders)
        if(NOT IS_DIRECTORY "${folder}")
          list(APPEND missing "${folder}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  ll_write_record("${missing_file}" "${missing}")

elseif(LL_FOLDERS_STEP STREQUAL "after")
  ll_read_record("${missing_file}" missing)
  ll_read_record("${record_file}" made)
  foreach(folder IN LISTS missing)
    if(IS_DIRECTORY "${folder}")
      list(APPEND made "${folder}")
    endif()
  endforeach()
  # A folder below one the install made is the install's too.
  foreach(installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    get_filename_component(parent "${installed}" DIRECTORY)
    ll_folders_down_to("${parent}" folders)
    set(below_made FALSE)
    foreach(folder IN LISTS folders)
      if(NOT below_made AND folder IN_LIST made)
        set(below_made TRUE)
      endif()
      if(below_made)
        list(APPEND made "${folder}")
      endif()
    endforeach()
  endforeach()
  ll_write_record("${record_file}" "${made}")
  file(REMOVE "${missing_file}")

elseif(LL_FOLDERS_STEP STREQUAL "uninstall")
  set(manifest "${LL_BUILD_DIR}/install_manifest.txt")
  if(NOT EXISTS "${manifest}")
    message(FATAL_ERROR "nothing to uninstall: no ${manifest}")
  endif()
  file(STRINGS "${manifest}" files)
  foreach(installed IN LISTS files)
    if(EXISTS "${installed}" OR IS_SYMLINK "${installed}")
      message(STATUS "Removing: ${installed}")
      file(REMOVE "${installed}")
    endif()
  endforeach()
  # The record is read for the prefix the manifest's files are under.
  if(EXISTS "${record_file}")
    file(STRINGS "${record_file}" lines)
    list(POP_FRONT lines prefix)
    # The deepest first: a folder is empty once those below it are gone.
    list(SORT lines ORDER DESCENDING)
    set(kept "")
    foreach(folder IN LISTS lines)
      if(NOT IS_DIRECTORY "${folder}" OR IS_SYMLINK "${folder}")
        continue()
      endif()
      file(GLOB entries LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
      list(FILTER entries EXCLUDE REGEX "/\\.\\.?$")
      if(entries)
        list(APPEND kept "${folder}")
      else()
        message(STATUS "Removing: ${folder}/")
        file(REMOVE_RECURSE "${folder}")
      endif()
    endforeach()
    if(kept)
      ll_write_record("${record_file}" "${kept}")
    else()
      file(REMOVE "${record_file}")
    endif()
  endif()

else()
  message(FATAL_ERROR "LL_FOLDERS_STEP is before, after or uninstall, not '${LL_FOLDERS_STEP}'")
endif()
