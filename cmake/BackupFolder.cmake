# One static library per folder under src/. Sources are globbed, sub-folders
# included, so that adding a file needs no edit of the build files.
function(backup_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_srcs)
    add_library(backup_${name} STATIC ${_srcs})
    target_include_directories(backup_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(backup_${name} PUBLIC ${ARG_DEPS})
  else()
    # A layer with no sources yet still passes its dependencies on.
    add_library(backup_${name} INTERFACE)
    target_include_directories(backup_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(backup_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One test program per folder under tests/ (sub-folders included), each case a
# CTest test labelled with the folder's name.
function(backup_folder_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(test_${name} ${_srcs})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE backup_testsupport ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  gtest_discover_tests(test_${name}
    PROPERTIES LABELS ${name}
    DISCOVERY_TIMEOUT 60)
endfunction()
