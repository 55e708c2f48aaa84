# Dependencies every module may use. Module-specific ones are found in the module's own CMakeLists.
find_package(fmt 9 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(Threads REQUIRED)
if(TOVANA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TOVANA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost 1.74's Asio looks for coroutine support only in GCC's way or through the old coroutines TS;
# clang 14 has the standard <coroutine>, so say so.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_definitions(BOOST_ASIO_HAS_STD_COROUTINE=1 BOOST_ASIO_HAS_CO_AWAIT=1)
endif()
