# trailstarter_library(NAME [DEPS ...] [EXCLUDE regex ...])
# A static library made of every .cpp below the current source folder, but for the sources
# whose paths match an EXCLUDE expression.
function(trailstarter_library NAME)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER _sources EXCLUDE REGEX "/main\\.cpp$")
  foreach(_regex ${ARG_EXCLUDE})
    list(FILTER _sources EXCLUDE REGEX "${_regex}")
  endforeach()
  # A subsystem that has no sources yet still yields a (empty) library to link against.
  set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_empty.cpp)
  file(WRITE ${_empty} "// generated\n")
  add_library(${NAME} STATIC ${_sources} ${_empty})
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME} PUBLIC ${ARG_DEPS})
endfunction()

# trailstarter_test(NAME LABEL label SOURCES ... [DEPS ...] [THREADING] [WIDGETS])
# One GoogleTest executable; its cases are registered with ctest under LABEL.
# THREADING tests are also built and run under ThreadSanitizer (label "threading").
function(trailstarter_test NAME)
  cmake_parse_arguments(ARG "THREADING" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(TRAILSTARTER_SANITIZE STREQUAL "thread" AND NOT ARG_THREADING)
    return()
  endif()
  add_executable(${NAME} ${ARG_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock test_support)
  # One label only: gtest_discover_tests flattens its PROPERTIES list, so a second label
  # would be lost. "ctest -L" takes a regular expression, so "-L threading" and "-L <folder>"
  # both select "<folder>-threading".
  set(_labels ${ARG_LABEL})
  if(ARG_THREADING)
    set(_labels ${ARG_LABEL}-threading)
  endif()
  gtest_discover_tests(${NAME}
    PROPERTIES LABELS "${_labels}"
               ENVIRONMENT "TRAILSTARTER_BUILD_DIR=${PROJECT_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# trailstarter_test_folder(LABEL [DEPS ...])
# Every *Test.cpp in the current folder and its subfolders becomes one test executable,
# registered under LABEL (the target is <LABEL>_<file name>), linked with DEPS (by default the
# libraries below the launcher).
# A source holding the line "// ctest: threading" also runs under ThreadSanitizer.
function(trailstarter_test_folder LABEL)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT ARG_DEPS)
    set(ARG_DEPS delivery foundation platform)
  endif()
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  foreach(_src ${_tests})
    get_filename_component(_stem ${_src} NAME_WE)
    file(STRINGS ${_src} _marks REGEX "^// ctest: threading")
    set(_threading)
    if(_marks)
      set(_threading THREADING)
    endif()
    trailstarter_test(${LABEL}_${_stem} LABEL ${LABEL} SOURCES ${_src}
                      DEPS ${ARG_DEPS} ${_threading})
  endforeach()
endfunction()

# trailstarter_export_symbols(TARGET)
# Puts exactly the symbols named in launcher/app/ExportedSymbols.list into the executable's
# dynamic symbol table (not every global, as -rdynamic would), and makes the linker take the
# objects that define them out of the static libraries even when the executable itself calls
# none of them.
function(trailstarter_export_symbols TARGET)
  set(_list ${PROJECT_SOURCE_DIR}/launcher/app/ExportedSymbols.list)
  file(READ ${_list} _text)
  string(REGEX MATCHALL "_Z[A-Za-z0-9_]+" _names "${_text}")
  foreach(_name ${_names})
    target_link_options(${TARGET} PRIVATE "LINKER:--undefined=${_name}")
  endforeach()
  target_link_options(${TARGET} PRIVATE "LINKER:--dynamic-list=${_list}")
  set_property(TARGET ${TARGET} APPEND PROPERTY LINK_DEPENDS ${_list})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_list})
endfunction()

# trailstarter_refuse_qt(FOLDERS folder ... [EXCEPT folder ...])
# Nothing below the launcher uses Qt: fails the configuration when a target made in one of the
# FOLDERS (source folders, with their subfolders, but for the EXCEPT ones) links a Qt target,
# directly or through the libraries it links. Call it once every target exists.
function(trailstarter_refuse_qt)
  cmake_parse_arguments(ARG "" "" "FOLDERS;EXCEPT" ${ARGN})
  set(_skip)
  foreach(_folder ${ARG_EXCEPT})
    get_filename_component(_folder ${_folder} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    list(APPEND _skip ${_folder})
  endforeach()
  set(_dirs)
  foreach(_folder ${ARG_FOLDERS})
    get_filename_component(_folder ${_folder} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    list(APPEND _dirs ${_folder})
  endforeach()
  set(_targets)
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    if(_dir IN_LIST _skip)
      continue()
    endif()
    get_property(_own DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(_below DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _targets ${_own})
    list(APPEND _dirs ${_below})
  endwhile()
  foreach(_target ${_targets})
    set(_seen)
    set(_todo ${_target})
    while(_todo)
      list(POP_FRONT _todo _item)
      # A dependency that applies to linking only still links.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _item "${_item}")
      if(_item IN_LIST _seen OR _item MATCHES "^\\$<")
        continue()
      endif()
      list(APPEND _seen ${_item})
      if(_item MATCHES "^Qt[0-9]*::")
        message(FATAL_ERROR "${_target} links ${_item}: nothing below launcher/ may link Qt")
      endif()
      if(NOT TARGET ${_item})
        continue()
      endif()
      get_target_property(_type ${_item} TYPE)
      if(NOT _type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(_libs ${_item} LINK_LIBRARIES)
        if(_libs)
          list(APPEND _todo ${_libs})
        endif()
      endif()
      get_target_property(_libs ${_item} INTERFACE_LINK_LIBRARIES)
      if(_libs)
        list(APPEND _todo ${_libs})
      endif()
    endwhile()
  endforeach()
endfunction()
