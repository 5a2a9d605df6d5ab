# Helpers shared by the build: one library per src/ folder, its sources found by glob
# so that adding a file never means editing a shared CMakeLists.

add_library(zub_all INTERFACE)

# The layer order, lowest first (comments and blank lines dropped).
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/layers.txt zub_layer_lines)
set(ZUB_LAYERS "")
foreach(line ${zub_layer_lines})
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line)
    list(APPEND ZUB_LAYERS ${line})
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/layers.txt)

# zub_library(name [FOLDER dir] [FILES f...] [EXCLUDE f...] DEPS ...): the library zub_<name>
# from every .cpp of src/<dir> (dir defaults to name), or only FILES, less EXCLUDE and main.cpp.
# Its zub_ DEPS must be layers below it in cmake/layers.txt.
function(zub_library name)
  cmake_parse_arguments(ARG "" "FOLDER" "DEPS;FILES;EXCLUDE" ${ARGN})
  list(FIND ZUB_LAYERS ${name} own_rank)
  if(own_rank LESS 0)
    message(FATAL_ERROR "zub_library(${name}): ${name} is not a layer of cmake/layers.txt")
  endif()
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^zub_(.+)$")
      list(FIND ZUB_LAYERS ${CMAKE_MATCH_1} dep_rank)
      if(dep_rank LESS 0 OR NOT dep_rank LESS own_rank)
        message(FATAL_ERROR "zub_library(${name}): ${dep} is not a layer below ${name} in cmake/layers.txt")
      endif()
    endif()
  endforeach()
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER ${name})
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/src/${ARG_FOLDER})
  if(ARG_FILES)
    list(TRANSFORM ARG_FILES PREPEND ${dir}/ OUTPUT_VARIABLE sources)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${dir}/${excluded})
  endforeach()
  if(NOT sources)
    # A folder with headers only so far still gets a target, so dependents link.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(zub_${name} STATIC ${sources})
  target_include_directories(zub_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(zub_${name} PUBLIC fmt::fmt nlohmann_json::nlohmann_json ${ARG_DEPS})
  target_link_libraries(zub_all INTERFACE zub_${name})
endfunction()

# One GoogleTest executable per tests/<dir>/ folder, linked with the libraries it tests.
# THREADED marks a suite whose code starts threads: its tests carry the label `threaded` and
# the target zub_threaded_tests builds it (the ThreadSanitizer run of .ci/run). PROPERTIES are
# added to every test of the suite.
function(zub_test_suite dir)
  cmake_parse_arguments(ARG "THREADED" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target zub_${dir}_tests)
  add_executable(${target} ${sources})
  # The suite's files are compiled in batches: most of a test file's compile time goes into
  # GoogleTest's, nlohmann/json's and fmt's templates, which a batch instantiates once.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZUB_TEST_BATCH_SIZE})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} zub_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    ZUB_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/data"
    ZUB_CLI_PATH="$<TARGET_FILE:zubra3-cli>")
  set(labels "")
  if(ARG_THREADED)
    set(labels LABELS threaded)
    add_dependencies(zub_threaded_tests ${target})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300 ${labels} ${ARG_PROPERTIES})
endfunction()
