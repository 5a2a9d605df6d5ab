# Helpers shared by the build: one library per src/ folder, its sources found by glob
# so that adding a file never means editing a shared CMakeLists.

add_library(zub_all INTERFACE)

function(zub_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    # A folder with headers only so far still gets a target, so dependents link.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(zub_${name} STATIC ${sources})
  target_include_directories(zub_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(zub_${name} PUBLIC fmt::fmt nlohmann_json::nlohmann_json ${ARG_DEPS})
  target_compile_definitions(zub_${name} PUBLIC ZUB_VERSION="${PROJECT_VERSION}")
  target_link_libraries(zub_all INTERFACE zub_${name})
endfunction()

# One GoogleTest executable per tests/<module>/ folder.
function(zub_test_suite dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target zub_${dir}_tests)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE zub_all zub_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    ZUB_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/${dir}/data"
    ZUB_CLI_PATH="$<TARGET_FILE:zubra3-cli>")
  add_dependencies(${target} zubra3-cli)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
endfunction()
