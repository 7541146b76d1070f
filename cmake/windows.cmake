# What the Windows build takes from the build machine's Debian packages: the
# header-only libraries (Boost, nlohmann-json) seen through a folder of their
# own, so that the host's C library headers stay out of sight; Boost.URL
# compiled from its sources; GoogleTest compiled from Debian's sources.
set(QV_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${QV_HOST_INCLUDE})
foreach(dir boost nlohmann)
  if(NOT EXISTS ${QV_HOST_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${QV_HOST_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()

enable_language(RC)

# Windows 10 and later; the wide (UTF-16) functions are called by name.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
# localtime_r and the other reentrant POSIX time functions.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS)
# One executable with nothing to install beside it; all in one folder.
add_link_options(-static)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# ctest in this build folder runs the tests under Wine too.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/windows/wine-run.sh)

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${QV_HOST_INCLUDE})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(qv_boost_url STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_url.cpp)
target_link_libraries(qv_boost_url PUBLIC Boost::headers)
target_compile_options(qv_boost_url PRIVATE -w)
add_library(Boost::url ALIAS qv_boost_url)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${QV_HOST_INCLUDE})

if(QV_TESTS)
  set(QV_GTEST_SRC /usr/src/googletest)
  add_library(qv_gtest STATIC
    ${QV_GTEST_SRC}/googletest/src/gtest-all.cc
    ${QV_GTEST_SRC}/googlemock/src/gmock-all.cc)
  target_include_directories(qv_gtest SYSTEM
    PUBLIC ${QV_GTEST_SRC}/googletest/include ${QV_GTEST_SRC}/googlemock/include
    PRIVATE ${QV_GTEST_SRC}/googletest ${QV_GTEST_SRC}/googlemock)
  target_compile_options(qv_gtest PRIVATE -w)
  add_library(qv_gtest_main STATIC ${QV_GTEST_SRC}/googletest/src/gtest_main.cc)
  target_link_libraries(qv_gtest_main PUBLIC qv_gtest)
  add_library(GTest::gtest ALIAS qv_gtest)
  add_library(GTest::gmock ALIAS qv_gtest)
  add_library(GTest::gtest_main ALIAS qv_gtest_main)
endif()
