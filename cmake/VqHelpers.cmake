# Adds every direct sub-folder of DIR that has a CMakeLists.txt, in name order.
function(vq_add_area_folders dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/${child} AND EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir}/${child} ${CMAKE_BINARY_DIR}/${dir}/${child})
    endif()
  endforeach()
endfunction()

# vq_core_library(NAME SOURCES ... [LIBS ...]): one static library per core area, named core_<area>,
# collected into the desktop_core aggregate.
function(vq_core_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VQ_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY VQ_CORE_LIBS ${name})
endfunction()

# vq_test(NAME SOURCES ... [LIBS ...] [LABEL label] [TIMEOUT seconds]): one GoogleTest executable, its cases
# registered with CTest (each case a test of its own, 120 s unless TIMEOUT says otherwise); LABEL names the group
# `ctest -L` selects.
function(vq_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VQ_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vq_test_support GTest::gmock GTest::gtest GTest::gmock_main)
  set(timeout 120)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set(properties TIMEOUT ${timeout})
  if(ARG_LABEL)
    list(APPEND properties LABELS ${ARG_LABEL})
  endif()
  # Rows of parameterised suites are named by their name generators; the value printed beside them stays out of
  # the test's name.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${properties})
endfunction()

# vq_core_area(AREA [LIBS ...]): the area's library core_<AREA> from every .cpp below its folder, but for the
# direct sub-folders that hold a CMakeLists.txt of their own: each of those is a library of its own, added here.
function(vq_core_area area)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB own_lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(own_folders "")
  foreach(list_file IN LISTS own_lists)
    get_filename_component(folder ${list_file} DIRECTORY)
    list(APPEND own_folders ${folder})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${folder}/")
  endforeach()
  if(NOT sources)
    # A header-only area still gets its library so that others can link it.
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/core_${area}_empty.cpp)
    file(WRITE ${empty} "")
    set(sources ${empty})
  endif()
  vq_core_library(core_${area} SOURCES ${sources} LIBS ${ARG_LIBS})
  list(SORT own_folders)
  foreach(folder IN LISTS own_folders)
    add_subdirectory(${folder})
  endforeach()
endfunction()

# vq_test_area(NAME [LIBS ...] [LABEL label] [TIMEOUT seconds]): one test executable from every .cpp below the
# calling test folder.
function(vq_test_area name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  vq_test(${name} SOURCES ${sources} LIBS ${ARG_LIBS} LABEL ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()
